/*
 * Locks a cache file in two stages: a process-wide set of path-buffer addresses serialises use
 * within this process, then flock on the file's descriptor holds off other processes.
 * lockCacheFile enters the key before trying flock, and unlockCacheFile or closeCacheFile undoes
 * both stages.
 */
#include "core/platform/FileLock.h"

#include <chrono>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <thread>

namespace nex {
namespace platform {
namespace {

struct OpenCacheFiles
{
    std::mutex mutex;
    // Compared by address, not by text: two buffers holding the same path are different keys.
    std::set<const char*> keys;
};

OpenCacheFiles&
openCacheFiles()
{
    static OpenCacheFiles* files = new OpenCacheFiles; // never destroyed: used at exit too
    return *files;
}

bool
enterKey(const char* path)
{
    OpenCacheFiles& files = openCacheFiles();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(files.mutex);
            if (files.keys.insert(path).second) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    return false;
}

bool
leaveKey(const char* path)
{
    OpenCacheFiles& files = openCacheFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.keys.erase(path) == 1;
}

} // namespace

bool
lockCacheFile(FILE* file, const char* path, bool exclusive)
{
    if (file == nullptr || !enterKey(path)) return false;
    const int fd = fileno(file);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    // The key entered above is taken out again, so a failed lock leaves the set as it was.
    leaveKey(path);
    return false;
}

bool
unlockCacheFile(FILE* file, const char* path)
{
    const bool ok = file != nullptr && ::flock(fileno(file), LOCK_UN) == 0;
    // The key is removed even when the flock unlock fails; false too when path was not in the set.
    return leaveKey(path) && ok;
}

bool
closeCacheFile(FILE* file, const char* path)
{
    const bool ok = unlockCacheFile(file, path);
    // The file is closed even when unlocking failed.
    return (file == nullptr || std::fclose(file) == 0) && ok;
}

} // namespace platform
} // namespace nex
