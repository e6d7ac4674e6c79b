// The file-system calls of the core library: directory listing, wildcard matching,
// directory creation, modification times and opening files.
//
// Paths are UTF-8 bytes and are handed to the POSIX calls unchanged.
#ifndef NEX_CORE_PLATFORM_FILESYSTEM_H
#define NEX_CORE_PLATFORM_FILESYSTEM_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nex {
namespace platform {

/// Longest path (in bytes, without the terminator) that the file-system calls accept.
constexpr int kMaxPathLength = 4095;

/// Appends the names of the entries of directory dir ("." when dir is null or empty) to
/// names, in the order the system returns them, without "." and "..". False when the
/// directory cannot be opened; names is then unchanged.
bool listDirectory(const char* dir, std::vector<std::string>& names);

/// True when name matches pattern, where "*" stands for any run of characters (also
/// none) and "?" for exactly one character. Case-sensitive; a null argument matches
/// nothing.
bool wildcardMatch(const char* pattern, const char* name);

/// Outcome of createDirectory.
enum class CreateDirectoryResult {
    Created,       ///< the directory was made
    AlreadyExists, ///< something of that name exists already (not necessarily a directory)
    InvalidName,   ///< the name cannot be a directory name (too long, empty, rejected)
    Failed,        ///< any other failure (no permission, missing parent, ...)
};

/// mkdir(path, 0777) of one directory; a trailing "/" is allowed.
CreateDirectoryResult createDirectory(const char* path);

/// True when path names an existing directory.
bool isDirectory(const char* path);

/// Last modification time of a file in seconds since the epoch, 0 when it cannot be
/// queried.
int64_t modificationTime(const char* path);

/// fopen of a UTF-8 path with mode ("rb", "wb", ...); null when either is null or the file
/// cannot be opened.
FILE* openFile(const char* path, const char* mode);

/// Where a write that replaces path should finally land: path itself, or for a symbolic
/// link the file it points to (a plain write would have gone there too).
std::string replacementTarget(const char* path);

/// Creates a new, empty file beside target ("<target>.<pid>-<n>.tmp", or a shorter name in
/// target's directory when that one is too long) and returns its descriptor open for
/// writing, -1 on failure. It gets the permissions a plain create would give (the umask
/// applies), or those of the regular file target when that exists. Written completely, it
/// is renamed over target, so a failed write never destroys the file it was to replace.
int createTemporaryBeside(const std::string& target, std::string& tempPath);

} // namespace platform
} // namespace nex

#endif
