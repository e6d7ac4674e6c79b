// Shared helpers of the nex file tests: reading a file into a fresh frame while recording
// the messages, and checking that nothing keeps the file locked.
#ifndef NEX_TESTS_NEXFILE_NEXTESTSUPPORT_H
#define NEX_TESTS_NEXFILE_NEXTESTSUPPORT_H

#include "core/frame/CirrexFrameData.h"
#include "core/platform/FileLock.h"
#include "tests/nexfile/NexFixtures.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace nextest {

struct ReadOutcome
{
    int result = -1;
    std::unique_ptr<CirrexFrameData> frame;
    std::vector<std::string> messages; ///< diagnostics and debug output, in order per sink
};

inline ReadOutcome
readNex(const std::string& path, bool headerOnly = false)
{
    ReadOutcome out;
    out.frame = std::make_unique<CirrexFrameData>();
    OutputCapture capture;
    out.result = out.frame->ImportNex(path.c_str(), true, headerOnly);
    out.messages = capture.diagnostics();
    for (const std::string& m : capture.debug()) out.messages.push_back(m);
    return out;
}

inline bool
hasMessage(const ReadOutcome& r, const std::string& text)
{
    for (const std::string& m : r.messages) {
        if (m == text) return true;
    }
    return false;
}

/// True when another open file description can take an exclusive lock at once, and the
/// process-wide entry for this path buffer is free (a leaked entry would make the call wait
/// its full retry time and fail).
inline bool
fileIsUnlocked(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) return false;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    if (!nex::platform::lockCacheFile(f, path, true)) {
        std::fclose(f);
        return false;
    }
    return nex::platform::closeCacheFile(f, path);
}

} // namespace nextest

#endif
