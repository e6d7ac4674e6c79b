#include "core/platform/FileReplacement.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nex {
namespace platform {
namespace {

/// The destination itself, or for a symbolic link the file it points to (a plain write would
/// have gone there too).
std::string
resolveTarget(const char* path)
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

/// The directory part of path with its slash ("" for a bare name) and the name after it.
void
splitTarget(const std::string& path, std::string& dir, std::string& name)
{
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The part of a temporary file's name that a destination too long for the suffix takes
/// instead of its own name: short, and still the destination's alone.
std::string
shortStem(const std::string& name)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char stem[32];
    std::snprintf(stem, sizeof(stem), ".nexwrite-%016llx", static_cast<unsigned long long>(h));
    return stem;
}

bool
allDigits(const std::string& s)
{
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

/// True when a process of that id runs on this machine (or may: one of another user).
bool
processAlive(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

/// Where the temporary files of destinations that are devices or pipes go.
std::string
temporaryDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    std::string d = dir != nullptr && *dir == '/' ? dir : "/tmp";
    if (d.back() != '/') d += '/';
    return d;
}

/// The temporary files of this host whose writers have died, by the directory they lie in
/// and the stem they carry (a destination's name or its short stem). Each directory is
/// listed once per process: a run writing thousands of frames into one directory does not
/// list it thousands of times.
struct StaleTemporaries
{
    std::mutex mutex;
    std::set<std::string> listed;
    std::map<std::string, std::vector<std::string>> byStem; ///< key: dir + '\n' + stem
};

StaleTemporaries&
staleTemporaries()
{
    static StaleTemporaries* stale = new StaleTemporaries;
    return *stale;
}

/// Copies the file at from into the device or pipe at to, from its first byte to its last.
/// Opening a pipe waits for its reader. A reader that goes away ends the copy with EPIPE
/// instead of the signal that would end the process.
bool
copyInto(const std::string& from, const std::string& to, int& error)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = errno;
        return false;
    }
    int out;
    do out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    while (out < 0 && errno == EINTR);
    if (out < 0) {
        error = errno;
        ::close(in);
        return false;
    }
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    bool ok = true;
    error = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && ok;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = w < 0 ? errno : EIO;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (::close(out) != 0 && ok) {
        error = errno;
        ok = false;
    }
    ::close(in);
    if (error == EPIPE && !wasPending) {
        // The signal the failed write raised for this thread is taken back.
        const timespec none = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

/// This machine's name as temporary files carry it.
const std::string&
hostName()
{
    static const std::string* host = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
        // A slash would make the name a path.
        for (char* c = name; *c != '\0'; ++c) {
            if (*c == '/') *c = '_';
        }
        return new std::string(name);
    }();
    return *host;
}

/// Reads "<stem>.<host>.<pid>-<n>.tmp" for the given host: the stem (a destination's name or
/// its short stem) and the process id. False for any other name.
bool
parseTemporaryName(const std::string& name, const std::string& host, std::string& stem, long& pid)
{
    static const std::string kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    const std::string s = name.substr(0, name.size() - kSuffix.size());
    const size_t dash = s.rfind('-');
    if (dash == std::string::npos || !allDigits(s.substr(dash + 1))) return false;
    const size_t dot = s.rfind('.', dash);
    if (dot == std::string::npos || !allDigits(s.substr(dot + 1, dash - dot - 1))) return false;
    const std::string hostPart = "." + host;
    if (dot < hostPart.size() + 1 || s.compare(dot - hostPart.size(), hostPart.size(), hostPart) != 0) return false;
    stem = s.substr(0, dot - hostPart.size());
    const std::string digits = s.substr(dot + 1, dash - dot - 1);
    if (digits.size() > 9) return false;
    pid = std::strtol(digits.c_str(), nullptr, 10);
    return true;
}

/// Removes the temporary files of target that writers on this host left when they died
/// (killed runs), and no others: another host's writer on shared storage may still be at
/// work, and so may a live process of this host.
void
removeStaleTemporaries(const std::string& target)
{
    std::string dir, name;
    splitTarget(target, dir, name);
    if (name.empty()) return;
    const std::string& host = hostName();
    StaleTemporaries& stale = staleTemporaries();
    std::lock_guard<std::mutex> lock(stale.mutex);
    if (stale.listed.insert(dir).second) {
        if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                std::string stem;
                long pid = 0;
                if (!parseTemporaryName(e->d_name, host, stem, pid) || processAlive(pid)) continue;
                stale.byStem[dir + '\n' + stem].push_back(e->d_name);
            }
            ::closedir(d);
        }
    }
    for (const std::string& stem : {name, shortStem(name)}) {
        const auto found = stale.byStem.find(dir + '\n' + stem);
        if (found == stale.byStem.end()) continue;
        for (const std::string& leftover : found->second) {
            std::string ignored;
            long pid = 0;
            // Looked at again: the process id may have been given to a new process since.
            if (parseTemporaryName(leftover, host, ignored, pid) && !processAlive(pid)) {
                ::unlink((dir + leftover).c_str());
            }
        }
        stale.byStem.erase(found);
    }
}

} // namespace

FileReplacement::FileReplacement(const char* destination)
    : mTarget(destination != nullptr ? resolveTarget(destination) : std::string())
{
}

FileReplacement::~FileReplacement()
{
    if (!mCommitted) discard();
}

bool
FileReplacement::fail(const std::string& what, const std::string& path, int error)
{
    mErrno = error;
    mError = path.empty() ? what : what + " " + path;
    if (error != 0) mError += ": " + std::string(std::strerror(error));
    return false;
}

bool
FileReplacement::createTemporary(const std::string& dir, const std::string& name, const struct stat* existing)
{
    static std::atomic<uint32_t> serial{0};
    bool shortName = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), ".%ld-%u.tmp", static_cast<long>(::getpid()),
                      serial.fetch_add(1, std::memory_order_relaxed));
        // A name near the file system's limit has no room for the suffix.
        mTempPath = dir + (shortName ? shortStem(name) : name) + "." + hostName() + suffix;
        mFd = ::open(mTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (mFd >= 0) break;
        if (errno == EEXIST) continue;
        if (errno == ENAMETOOLONG && !shortName) {
            shortName = true;
            continue;
        }
        return fail("cannot create a temporary file for", mTarget, errno);
    }
    if (mFd < 0) return fail("cannot create a temporary file for", mTarget, EEXIST);
    if (existing != nullptr) (void)::fchmod(mFd, existing->st_mode & 07777);
    mCreated = true;
    return true;
}

bool
FileReplacement::create()
{
    if (mTarget.empty()) return fail("cannot write a file without a name", "", 0);
    if (mCreated) return true;
    std::string dir, name;
    splitTarget(mTarget, dir, name);
    struct stat existing;
    if (::stat(mTarget.c_str(), &existing) != 0) {
        removeStaleTemporaries(mTarget);
        return createTemporary(dir, name, nullptr);
    }
    if (S_ISREG(existing.st_mode)) {
        removeStaleTemporaries(mTarget);
        return createTemporary(dir, name, &existing);
    }
    if (S_ISDIR(existing.st_mode)) return fail("cannot replace the directory", mTarget, 0);
    if (S_ISSOCK(existing.st_mode)) return fail("cannot write to the socket", mTarget, 0);
    // A device or a pipe is never replaced by a file: the complete file is copied into it.
    // Its directory (/dev) is no place for the temporary file.
    mSpecial = true;
    return createTemporary(temporaryDirectory(), name, nullptr);
}

FILE*
FileReplacement::stream()
{
    if (mStream != nullptr) return mStream;
    if (mFd < 0) {
        fail("no temporary file open for", mTarget, 0);
        return nullptr;
    }
    mStream = ::fdopen(mFd, "wb");
    if (mStream == nullptr) fail("cannot open a stream on", mTempPath, errno);
    return mStream;
}

FILE*
FileReplacement::open()
{
    return create() ? stream() : nullptr;
}

bool
FileReplacement::close()
{
    bool ok = true;
    if (mStream != nullptr) {
        // A write that failed before (and was not checked) left the stream's error flag; its
        // error number is the last one set unless the flush fails for a reason of its own.
        const int earlier = std::ferror(mStream) != 0 ? errno : 0;
        errno = 0;
        if (std::fflush(mStream) != 0 || std::ferror(mStream) != 0) {
            ok = fail("cannot write", mTarget, errno != 0 ? errno : earlier);
        }
        errno = 0;
        if (std::fclose(mStream) != 0 && ok) ok = fail("cannot write", mTarget, errno);
        mStream = nullptr;
        mFd = -1;
    } else if (mFd >= 0) {
        if (::close(mFd) != 0) ok = fail("cannot write", mTarget, errno);
        mFd = -1;
    }
    return ok;
}

bool
FileReplacement::commit()
{
    if (!mCreated) return fail("no temporary file was made for", mTarget, 0);
    if (!close()) {
        discard();
        return false;
    }
    int error = 0;
    if (mSpecial) {
        const bool copied = copyInto(mTempPath, mTarget, error);
        discard();
        if (!copied) return fail("cannot write", mTarget, error);
        mCommitted = true;
        return true;
    }
    if (std::rename(mTempPath.c_str(), mTarget.c_str()) != 0) {
        error = errno;
        discard();
        return fail("cannot move the new file into place at", mTarget, error);
    }
    mCommitted = true;
    return true;
}

void
FileReplacement::discard()
{
    if (mStream != nullptr) {
        std::fclose(mStream);
        mStream = nullptr;
        mFd = -1;
    } else if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (mCreated) {
        ::unlink(mTempPath.c_str());
        mCreated = false;
    }
}

} // namespace platform
} // namespace nex
