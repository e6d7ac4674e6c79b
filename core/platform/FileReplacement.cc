#include "core/platform/FileReplacement.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

/// Creates a new, empty file beside target ("<target>.<pid>-<n>.tmp", or a shorter name in
/// target's directory when that one is too long) and returns its descriptor open for
/// writing, -1 (errno set) on failure. It gets the permissions of the regular file target
/// when that exists.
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
    errno = EEXIST;
    return -1;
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
FileReplacement::create()
{
    if (mTarget.empty()) return fail("cannot write a file without a name", "", 0);
    if (mCreated) return true;
    mFd = createTemporaryBeside(mTarget, mTempPath);
    if (mFd < 0) return fail("cannot create a temporary file beside", mTarget, errno);
    mCreated = true;
    return true;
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

bool
FileReplacement::close()
{
    bool ok = true;
    if (mStream != nullptr) {
        errno = 0;
        if (std::fflush(mStream) != 0 || std::ferror(mStream) != 0) ok = fail("cannot write", mTarget, errno);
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
    if (std::rename(mTempPath.c_str(), mTarget.c_str()) != 0) {
        const int error = errno;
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
