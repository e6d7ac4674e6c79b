// Replacing a file safely: what the destination looks like after a commit, a discard and a
// failed write; destinations that are not regular files; temporary files of this host's
// writers that died.
#include "core/platform/FileReplacement.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nex::platform::FileReplacement;

namespace {

using nextest::hostName;
using nextest::listDir;

// Whole file as a string, for checking the destination's contents after each step.
std::string
readText(const std::string& path)
{
    const std::vector<unsigned char> bytes = nextest::readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// ASSERT_TRUE in a helper returning void only leaves the helper, so the calling test goes on after
// a failed write.
void
writeText(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(nextest::writeFileBytes(path, std::vector<unsigned char>(text.begin(), text.end())));
}

// Writes through the stream that create opened; false when there is no stream or fewer bytes were
// taken, and with buffering true does not mean the bytes reached the file.
bool
writeAll(FileReplacement& r, const std::string& text)
{
    FILE* f = r.stream();
    return f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

/// The id of a process that has ended and been reaped.
pid_t
deadProcessId()
{
    // The child exits at once and is reaped, so its id names no running process unless the system
    // reuses it.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

/// Runs f in a child process and returns its exit code; -1 when it did not end within the
/// time (it is then killed) or did not exit normally.
template <class F>
int
inChild(F f, int seconds = 60)
{
    const pid_t child = ::fork();
    // _exit ends the child without the parent's exit handlers or test teardown and passes f's
    // result as the exit code.
    if (child == 0) ::_exit(f());
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Polls every 10 ms without blocking, so a hung child is killed at the deadline and reaped
    // before -1 is returned.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileReplacement, commitReplacesTheFileWholeAndKeepsItsPermissions)
{
    nextest::TempDir dir;
    const std::string path = dir.file("frame.nex");
    writeText(path, "old contents");
    // The mode 0640 must carry over to the new file after the commit.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    FileReplacement r(path.c_str());
    ASSERT_TRUE(r.create()) << r.error();
    // The new contents stay beside the file until they are complete.
    EXPECT_EQ(r.temporaryPath().rfind(path + "." + hostName() + "." + std::to_string(::getpid()) + "-", 0), 0u)
        << r.temporaryPath();
    // The temporary name is the destination path, a dot, the host name, a dot, the process id, a
    // dash, a number and .tmp, the form the leftover test builds by hand.
    EXPECT_EQ(r.temporaryPath().substr(r.temporaryPath().size() - 4), ".tmp");
    ASSERT_TRUE(writeAll(r, "new"));
    // Before the commit the old contents are still whole at the destination.
    EXPECT_EQ(readText(path), "old contents");
    ASSERT_TRUE(r.commit()) << r.error();

    EXPECT_EQ(readText(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // After the commit the temporary is gone and only the destination remains.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"frame.nex"});
}

TEST(FileReplacement, discardingLeavesTheOldFileAndNoTemporary)
{
    nextest::TempDir dir;
    const std::string path = dir.file("frame.nex");
    writeText(path, "old contents");
    {
        // Destroyed without a commit, the replacement discards its temporary, so the half-written
        // text never reaches the destination.
        FileReplacement r(path.c_str());
        ASSERT_TRUE(r.create());
        ASSERT_TRUE(writeAll(r, "half a fr"));
        // Not committed: the destructor discards.
    }
    EXPECT_EQ(readText(path), "old contents");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"frame.nex"});
}

TEST(FileReplacement, aWriteBeyondTheFileSizeLimitFailsAndKeepsTheOldFile)
{
    nextest::TempDir dir;
    const std::string path = dir.file("frame.vdb");
    writeText(path, "old contents");
    // In a child process: the limit and the ignored signal are the child's alone.
    const int result = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 16 KiB limit, soft and hard; with SIGXFSZ ignored, going past it makes the write fail
        // with an error instead of ending the process.
        rlimit limit{16 * 1024, 16 * 1024};
        // Exit codes tell the steps apart: 3 and 4 for setup failures, 0 for a commit that
        // succeeded, 5 for a failure with another reason, 10 for the expected failure.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        FileReplacement r(path.c_str());
        if (!r.create()) return 4;
        const std::string big(256 * 1024, 'x');
        writeAll(r, big); // buffered: the failure may only show when the file is closed
        if (r.commit()) return 0;
        return r.error().find("File too large") != std::string::npos ? 10 : 5;
    });
    EXPECT_EQ(result, 10) << "the commit fails with the system's reason";
    // Outside the child, the destination still holds the old contents and no temporary is left
    // beside it.
    EXPECT_EQ(readText(path), "old contents");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"frame.vdb"});
}

TEST(FileReplacement, aPipeGetsTheCompleteFileInOrderAndStaysAPipe)
{
    nextest::TempDir dir;
    const std::string path = dir.file("stream.vdb");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string text;
    // 288890 bytes in all.
    for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\n"; // more than a pipe holds

    // The reader opens without waiting and gives up after a while, so nothing here can hang:
    // a writer left blocked on a full pipe gets EPIPE once the reader goes.
    const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    std::string received;
    // The reader runs on its own thread because the writer blocks whenever the pipe is full.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        for (;;) {
            pollfd p{in, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) break;
            // Waits at most 100 ms per round, so the deadline is checked even when nothing
            // arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            // Zero bytes with POLLHUP means the writer closed; zero bytes without it are ignored
            // and polling goes on.
            const ssize_t n = ::read(in, buffer, sizeof(buffer));
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 && (p.revents & POLLHUP) != 0) {
                break; // the writer came and went
            }
        }
        ::close(in);
    });

    FileReplacement r(path.c_str());
    ASSERT_TRUE(r.create()) << r.error();
    // For a pipe the temporary is made away from the destination's directory, and the test expects
    // the commit to send its contents through the pipe.
    EXPECT_EQ(r.temporaryPath().find(dir.path()), std::string::npos) << "not beside a pipe";
    const std::string temporary = r.temporaryPath();
    ASSERT_TRUE(writeAll(r, text));
    EXPECT_TRUE(r.commit()) << r.error();
    reader.join();

    EXPECT_EQ(received, text);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The destination is still a FIFO, not replaced by a regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // access failing means the temporary path no longer exists.
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0) << "the temporary file is gone";
}

TEST(FileReplacement, directoriesAndSocketsAreNeverReplaced)
{
    nextest::TempDir dir;
    // The names look like frame files, yet a directory and a bound socket sit at them.
    const std::string directory = dir.file("frames.nex");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string socketPath = dir.file("frames.vdb");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    // Binding creates the socket node at socketPath.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Case
    {
        std::string path;
        const char* word;
        bool (*kind)(mode_t);
    };
    // Each case carries the word the error must contain and a check that the node keeps its type.
    const Case cases[] = {{directory, "directory", [](mode_t m) { return S_ISDIR(m); }},
                          {socketPath, "socket", [](mode_t m) { return S_ISSOCK(m); }}};
    for (const Case& c : cases) {
        FileReplacement r(c.path.c_str());
        EXPECT_FALSE(r.create()) << c.path;
        EXPECT_NE(r.error().find(c.word), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.path), std::string::npos) << r.error();
        // A commit after a failed create also fails.
        EXPECT_FALSE(r.commit());
        struct stat st;
        // lstat checks the node itself rather than anything it might point to.
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_TRUE(c.kind(st.st_mode)) << c.path;
    }
    ::close(s);
    // Nothing was added beside the two nodes.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"frames.nex", "frames.vdb"}));
}

TEST(FileReplacement, removesOnlyTheLeftoversOfItsDestinationByDeadWritersOfThisHost)
{
    nextest::TempDir dir;
    const std::string host = hostName();
    const std::string dead = std::to_string(deadProcessId());
    const std::string alive = std::to_string(::getpid());
    struct Leftover
    {
        std::string name;
        bool removed;
    };
    // Only names of the form destination.host.pid-number.tmp with a dead pid are removed; each
    // other row changes one part: a live pid (this process), another host part, another
    // destination, an extra suffix, a non-numeric pid, and the destination itself.
    const Leftover leftovers[] = {
        {"a_0001.vdb." + host + "." + dead + "-0.tmp", true},
        {"a_0001.vdb." + host + "." + dead + "-17.tmp", true},
        {"a_0001.vdb." + host + "." + alive + "-0.tmp", false},           // its writer runs
        {"a_0001.vdb.elsewhere-" + host + "." + dead + "-0.tmp", false},  // another host's
        {"a_0002.vdb." + host + "." + dead + "-0.tmp", false},            // another destination
        {"a_0001.vdb." + host + "." + dead + "-0.tmp.keep", false},       // not a temporary
        {"a_0001.vdb." + host + ".x" + dead + "-0.tmp", false},
        {"a_0001.vdb", false},
    };
    for (const Leftover& l : leftovers) writeText(dir.file(l.name), "x");

    FileReplacement r(dir.file("a_0001.vdb").c_str());
    ASSERT_TRUE(r.create()) << r.error();
    // Discard removes this replacement's own temporary, so only the rows not marked removed should
    // remain.
    r.discard();

    std::vector<std::string> expected;
    for (const Leftover& l : leftovers) {
        if (!l.removed) expected.push_back(l.name);
    }
    // Sorted to match the order listDir gives.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDir(dir.path()), expected);
}

} // namespace
