#include "core/platform/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace nex {
namespace platform {

bool
listDirectory(const char* dir, std::vector<std::string>& names)
{
    const char* where = (dir != nullptr && *dir != '\0') ? dir : ".";
    DIR* d = ::opendir(where);
    if (d == nullptr) return false;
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
    if (std::strlen(path) > static_cast<size_t>(kMaxPathLength)) {
        return CreateDirectoryResult::InvalidName;
    }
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

FILE*
openFile(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

std::string
replacementTarget(const char* path)
{
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path, nullptr)) {
            std::string target(resolved);
            std::free(resolved);
            return target;
        }
    }
    return path;
}

int
createTemporaryBeside(const std::string& target, std::string& tempPath)
{
    static std::atomic<uint32_t> serial{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    struct stat existing;
    const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    bool shortName = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof(suffix), ".%ld-%u.tmp", static_cast<long>(::getpid()),
                      serial.fetch_add(1, std::memory_order_relaxed));
        // A name near the file system's limit has no room for the suffix.
        tempPath = shortName ? dir + ".nexwrite" + suffix : target + suffix;
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            if (errno == ENAMETOOLONG && !shortName) {
                shortName = true;
                continue;
            }
            return -1;
        }
        if (replacing) (void)::fchmod(fd, existing.st_mode & 07777);
        return fd;
    }
    return -1;
}

} // namespace platform
} // namespace nex
