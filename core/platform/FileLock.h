// Whole-file locks on open cache files, plus the process-wide set of files being locked.
//
// Readers take a shared lock and writers an exclusive one, so a file is never read while it
// is written, in this process or another. The set of open cache files is keyed by the
// caller's path buffer: it serialises uses of one path buffer within the process.
#ifndef NEX_CORE_PLATFORM_FILELOCK_H
#define NEX_CORE_PLATFORM_FILELOCK_H

#include <cstdio>

namespace nex {
namespace platform {

/// Attempts and spacing of both waits in lockCacheFile.
constexpr int kLockAttempts = 30;
constexpr int kLockRetryMs = 200;

/// Enters path's key into the set of open cache files (waiting up to 30 x 200 ms while it is
/// there) and locks the whole file (up to 30 attempts, 200 ms apart). False when either wait
/// runs out; the key is then not left in the set.
bool lockCacheFile(FILE* file, const char* path, bool exclusive);

/// Unlocks the file and removes path's key from the set; true when both succeed. The file
/// stays open.
bool unlockCacheFile(FILE* file, const char* path);

/// Unlocks the file, closes it and removes path's key from the set; true when all three
/// succeed. The file is closed in every case.
bool closeCacheFile(FILE* file, const char* path);

} // namespace platform
} // namespace nex

#endif
