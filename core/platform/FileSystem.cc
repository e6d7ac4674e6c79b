/*
 * Wraps the POSIX directory, stat, mkdir and fopen calls behind functions that check for null and
 * empty paths before calling the system. Failures come back as false, 0, null or a
 * CreateDirectoryResult rather than as errno. wildcardMatch needs no file system: it only compares
 * a pattern with a name.
 */
#include "core/platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace nex {
namespace platform {

bool
listDirectory(const char* dir, std::vector<std::string>& names)
{
    // A null or empty dir lists the current working directory.
    const char* where = (dir != nullptr && *dir != '\0') ? dir : ".";
    DIR* d = ::opendir(where);
    if (d == nullptr) return false;
    // Entries are collected here and appended only after the directory is closed, so names gains
    // the whole listing at once.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        found.emplace_back(e->d_name);
    }
    ::closedir(d);
    names.insert(names.end(), found.begin(), found.end());
    return true;
}

bool
wildcardMatch(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr) return false;
    // Greedy scan that, on a mismatch, lets the most recent "*" swallow one more character.
    // Each "*" only ever moves forward, so the work is bounded by the product of the lengths
    // and is linear for the usual single-star names.
    const char* p = pattern;
    const char* n = name;
    const char* starP = nullptr;
    const char* starN = nullptr;
    while (*n != '\0') {
        if (*p == '*') {
            starP = ++p;
            starN = n;
        } else if (*p != '\0' && (*p == '?' || *p == *n)) {
            ++p;
            ++n;
        } else if (starP != nullptr) {
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

CreateDirectoryResult
createDirectory(const char* path)
{
    if (path == nullptr || *path == '\0') return CreateDirectoryResult::InvalidName;
    // An over-long path is refused here without calling mkdir.
    if (std::strlen(path) > static_cast<size_t>(kMaxPathLength)) {
        return CreateDirectoryResult::InvalidName;
    }
    // The process umask still removes bits from 0777.
    if (::mkdir(path, 0777) == 0) return CreateDirectoryResult::Created;
    switch (errno) {
    case EEXIST:
        return CreateDirectoryResult::AlreadyExists;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
        // A component longer than the file system allows, or characters it refuses.
        return CreateDirectoryResult::InvalidName;
    default:
        return CreateDirectoryResult::Failed;
    }
}

bool
isDirectory(const char* path)
{
    if (path == nullptr || *path == '\0') return false;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t
modificationTime(const char* path)
{
    if (path == nullptr || *path == '\0') return 0;
    struct stat st;
    if (::stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

bool
modificationTimeNs(const char* path, int64_t& time)
{
    if (path == nullptr || *path == '\0') return false;
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
    time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

FILE*
openFile(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

} // namespace platform
} // namespace nex
