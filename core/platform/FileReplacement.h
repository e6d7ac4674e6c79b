// Replacing a file safely: the new contents go to a temporary file beside the destination,
// which takes the destination's place only once it is complete.
//
// A failed write, a full disk, a killed process or a failed close therefore never leave a
// damaged destination: the old file stays as it was and the temporary file is removed on
// every failure path. A symbolic link is followed (the file it points to is replaced, as a
// plain write would have done), and a replaced regular file keeps its permissions; a new
// file gets those a plain create gives (the umask applies).
//
// Temporary files are named "<destination>.<host>.<pid>-<n>.tmp". Before a destination is
// written, the temporary files of that destination that writers of this host left when they
// died are removed; those of other hosts (shared storage) and of live processes stay.
//
// A destination that exists and is not a regular file is never replaced: a device or a pipe
// gets the complete file copied into it once it is written (the temporary file then lies in
// the temporary directory; opening a pipe waits for its reader); a directory or a socket is
// refused.
#ifndef NEX_CORE_PLATFORM_FILEREPLACEMENT_H
#define NEX_CORE_PLATFORM_FILEREPLACEMENT_H

#include <cstdio>
#include <string>

struct stat;

namespace nex {
namespace platform {

class FileReplacement
{
public:
    /// Prepares the replacement of destination (nothing is created yet).
    explicit FileReplacement(const char* destination);
    /// Discards the temporary file unless it was committed.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    /// Creates the temporary file. False, with error() set, when it cannot be made (a
    /// missing directory, no permission, ...); it may be called again after the cause is
    /// mended.
    bool create();
    /// The temporary file as a stdio stream, opened on the first call and owned by this
    /// object; null (error() set) before create or when it cannot be opened.
    FILE* stream();
    /// create, then stream: the stream to write, or null with error() set.
    FILE* open();
    /// Closes the temporary file, checking that every byte written reached it, and moves it
    /// over the destination (or copies it into a device or pipe). False, with error() set,
    /// when anything failed: the temporary file is then removed and a regular destination is
    /// as it was.
    bool commit();
    /// Closes and removes the temporary file; the destination is untouched.
    void discard();

    /// Where the new file lands: the destination, or the file a symbolic link points to.
    const std::string& target() const { return mTarget; }
    const std::string& temporaryPath() const { return mTempPath; }
    /// Why the last failed step failed, with the path and the system's error text.
    const std::string& error() const { return mError; }
    /// The system's error number of that failure (0 when it has none).
    int errorNumber() const { return mErrno; }

private:
    bool fail(const std::string& what, const std::string& path, int error);
    /// Creates the temporary file in dir for the destination's name, with the permissions of
    /// existing when given.
    bool createTemporary(const std::string& dir, const std::string& name, const struct stat* existing);
    /// Closes the stream or descriptor; false (error set) when the close or the flush
    /// before it failed.
    bool close();

    std::string mTarget;
    std::string mTempPath;
    std::string mError;
    int mErrno = 0;
    int mFd = -1;
    FILE* mStream = nullptr;
    bool mCreated = false;
    bool mCommitted = false;
    bool mSpecial = false; ///< the destination is a device or a pipe
};

} // namespace platform
} // namespace nex

#endif
