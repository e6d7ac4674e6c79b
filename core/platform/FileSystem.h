// The file-system calls of the core library: directory listing, wildcard matching,
// directory creation, modification times and opening files (replacing a file safely is
// FileReplacement).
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

/// Last modification time of a regular file in nanoseconds since the epoch; false when path
/// is not a regular file or cannot be queried (time is then unchanged).
bool modificationTimeNs(const char* path, int64_t& time);

/// fopen of a UTF-8 path with mode ("rb", "wb", ...); null when either is null or the file
/// cannot be opened.
FILE* openFile(const char* path, const char* mode);

} // namespace platform
} // namespace nex

#endif
