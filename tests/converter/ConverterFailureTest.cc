// nexconvert when things go wrong: a full disk, a damaged channel, the end of the frame
// range, mistyped options, leftovers of killed runs. Standard output keeps its lines; every
// failed frame says why on standard error.
#include "tests/converter/ConverterRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nextest::hostName;
using nextest::listDir;

using nextest::countOf;
using nextest::RunResult;

/// The byte offset of the payload of channel ch's record in a nex file as the writer lays it
/// out (tag 1, tag 2, then tag 3 with the records); 0 when there is none.
size_t
recordPayload(const std::vector<unsigned char>& file, int32_t ch)
{
    auto word = [&](size_t at) {
        int32_t v = 0;
        if (at + 4 <= file.size()) std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    size_t at = 4;
    if (word(at) != 1 || word(at + 8) != 2 || word(at + 60) != 3) return 0;
    const size_t payload = at + 60 + 4 + 12 + 4;
    const size_t end = payload + static_cast<size_t>(word(at + 60 + 16)) * 4;
    for (size_t r = payload; r + 8 <= end;) {
        const int32_t words = word(r + 4);
        if (word(r) == ch) return r + 8;
        if (words <= 0) return 0;
        r += 8 + static_cast<size_t>(words) * 4;
    }
    return 0;
}

class ConverterFailure : public nextest::ConverterFixture
{
};

TEST_F(ConverterFailure, aFullDiskFailsTheFrameAndKeepsTheOldFile)
{
    makeCache();
    const std::vector<unsigned char> old(200, 'o');
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("b_0001.vdb"), old));
    // A file-size limit stands in for a full disk; with the signal ignored, a write beyond it
    // fails as one on a full disk does.
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.vdb", "-start", "1", "-end", "1"},
                                "trap '' XFSZ; ulimit -f 4; exec ");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0001.nex to b_0001.vdb | 0......50...An error has been encountered while "
                     "converting frame 1: Unable to write to destination file\n");
    EXPECT_NE(r.err.find("nexconvert: frame 1: cannot write "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b_0001.vdb: File too large\n"), std::string::npos) << r.err;
    EXPECT_EQ(nextest::readFileBytes(dir.file("b_0001.vdb")), old) << "the old file stays as it was";
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a_0001.nex", "a_0002.nex", "a_0003.nex", "a_0004.nex",
                                                             "a_0005.nex", "b_0001.vdb", "stderr.txt"}));
}

TEST_F(ConverterFailure, aDamagedChannelFailsTheFrameAndIsNamed)
{
    makeCache();
    std::vector<unsigned char> file = nextest::readFileBytes(dir.file("a_0001.nex"));
    const size_t smoke = recordPayload(file, 2);
    ASSERT_NE(smoke, 0u);
    file[smoke] = file[smoke + 1] = 0x77; // no channel stream starts so
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("a_0001.nex"), file));

    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.vdb", "-start", "1", "-end", "2"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0001.nex to b_0001.vdb | 0......50...An error has been encountered while "
                     "converting frame 1: Unknown error\n"
                     "Converting a_0002.nex to b_0002.vdb | 0......50......100 | 2/2\n");
    EXPECT_NE(r.err.find("nexconvert: frame 1: damaged channel stream in channel Smoke_cir\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nexconvert: 1 frame converted, 1 failed, in "), std::string::npos) << r.err;
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0001.vdb"))) << "no file that looks complete";
    EXPECT_TRUE(nextest::fileExists(dir.file("b_0002.vdb")));

    // A copy to nex carries the stored record as it is: nothing is lost.
    const RunResult copy = convert({"-srcfile", "a_####.nex", "-dstfile", "c_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(countOf(copy.out, "...100 | 1/1"), 1) << copy.out;
}

TEST_F(ConverterFailure, framesBuiltWhileTheLastFileIsEndedAreToldInOrder)
{
    // A VDB file is still being ended while the next frame is built: every frame is told in
    // its order and only once its file is in place, failures included.
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("b_0004.vdb").c_str(), 0755), 0);
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.vdb", "-start", "1", "-end", "5"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0001.nex to b_0001.vdb | 0......50......100 | 1/5\n"
                     "Converting a_0002.nex to b_0002.vdb | 0...An error has been encountered while converting "
                     "frame 2: Unable to load source cache \n"
                     "Converting a_0003.nex to b_0003.vdb | 0......50......100 | 3/5\n"
                     "Converting a_0004.nex to b_0004.vdb | 0......50...An error has been encountered while "
                     "converting frame 4: Unable to write to destination file\n"
                     "Converting a_0005.nex to b_0005.vdb | 0......50......100 | 5/5\n")
        << r.out;
    EXPECT_NE(r.err.find("nexconvert: 3 frames converted, 2 failed, in "), std::string::npos) << r.err;
    for (const char* name : {"b_0001.vdb", "b_0003.vdb", "b_0005.vdb"}) {
        EXPECT_TRUE(nextest::fileExists(dir.file(name))) << name;
    }

    // One destination for every frame: each frame waits for the one before, so the file
    // ends up holding the last frame.
    const RunResult same = convert({"-srcfile", "a_####.nex", "-dstfile", "same.vdb", "-start", "3", "-end", "5"});
    EXPECT_EQ(countOf(same.out, "...100 | "), 3) << same.out;
    std::vector<unsigned char> a = nextest::readFileBytes(dir.file("same.vdb"));
    std::vector<unsigned char> b = nextest::readFileBytes(dir.file("b_0005.vdb"));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 57u);
    // Bytes 21 to 56 are the file's unique identifier.
    std::fill(a.begin() + 21, a.begin() + 57, 0);
    std::fill(b.begin() + 21, b.begin() + 57, 0);
    EXPECT_TRUE(a == b) << "same.vdb holds frame 5";
}

TEST_F(ConverterFailure, theLastFramesOfTheIntRangeEndTheLoop)
{
    // Bounded: a loop that wraps around would run until the timeout ends it.
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "2147483646", "-end",
                                 "2147483647"},
                                "exec timeout 30 ");
    EXPECT_EQ(r.exitCode, 0) << "124: the loop did not end";
    EXPECT_EQ(countOf(r.out, "Converting "), 2) << r.out;
    EXPECT_NE(r.out.find("converting frame 2: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("nexconvert: 0 frames converted, 2 failed, in "), std::string::npos) << r.err;
}

TEST_F(ConverterFailure, everyFailedFrameSaysWhyOnStandardError)
{
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("a_0003.nex"), std::vector<unsigned char>(40, 0)));
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> reasons;
        bool summary;
    };
    const Case cases[] = {
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3"},
         {"nexconvert: frame 2: cannot open a_0002.nex: No such file or directory\n",
          "nexconvert: frame 3: a_0003.nex has no nex footer: it is damaged, incomplete or of an older format\n"},
         true},
        {{"-srcfile", "a_####.nex", "-dstfile", "blocked/b_####.nex", "-start", "1", "-end", "1"},
         {"nexconvert: frame 1: cannot create a temporary file for blocked/b_0001.nex: Not a directory\n"},
         true},
        {{"-silent", "-srcfile", "a_####.nex", "-dstfile", "blocked/b_####.vdb", "-start", "4", "-end", "4"},
         {"nexconvert: frame 4: cannot create a temporary file for blocked/b_0004.vdb: Not a directory\n"},
         false},
    };
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        EXPECT_EQ(r.exitCode, 0);
        for (const std::string& reason : c.reasons) EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(countOf(r.err, "\n"), static_cast<int>(c.reasons.size()) + (c.summary ? 1 : 0)) << r.err;
        EXPECT_EQ(countOf(r.err, " converted, "), c.summary ? 1 : 0) << r.err;
        // Standard output is what it always was: one error line per failed frame.
        EXPECT_EQ(countOf(r.out, "An error has been encountered"), static_cast<int>(c.reasons.size())) << r.out;
    }
}

TEST_F(ConverterFailure, unknownArgumentsAreNamedAndStillSkipped)
{
    const RunResult r = convert({"-strat", "5", "-Silent"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Source and destination files have not been set. Use \"-srcfile\" and \"-dstfile\" "
                     "arguments\n");
    for (const char* name : {"'-strat'", "'5'", "'-Silent'"}) {
        EXPECT_NE(r.err.find(std::string("nexconvert: ignoring the unknown argument ") + name + "\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(r.err.find(NEXCONVERT), std::string::npos) << "the program's own name is no argument";
}

TEST_F(ConverterFailure, aDestinationWithoutPlaceholderWarnsWhenSeveralFramesWriteIt)
{
    makeCache();
    const std::string warning = "has no frame number placeholder: every frame writes the same file\n";
    const RunResult several =
        convert({"-srcfile", "a_####.nex", "-dstfile", "same.nex", "-start", "1", "-end", "2", "-silent"});
    EXPECT_EQ(countOf(several.err, warning), 1) << several.err;
    const RunResult one = convert({"-srcfile", "a_####.nex", "-dstfile", "same.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(countOf(one.err, warning), 0) << one.err;
}

TEST_F(ConverterFailure, aRunRemovesTheLeftoversOfKilledRunsOfItsOwnDestinationsOnly)
{
    makeCache();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string mine = "b_0001.nex." + hostName() + "." + dead + "-3.tmp";
    const std::string otherFrame = "b_0009.nex." + hostName() + "." + dead + "-3.tmp";
    const std::string otherHost = "b_0001.nex.another-host." + dead + "-3.tmp";
    for (const std::string& name : {mine, otherFrame, otherHost}) {
        ASSERT_TRUE(nextest::writeFileBytes(dir.file(name), {'x'}));
    }
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(nextest::fileExists(dir.file(mine)));
    EXPECT_TRUE(nextest::fileExists(dir.file(otherFrame))) << "not a destination of this run";
    EXPECT_TRUE(nextest::fileExists(dir.file(otherHost))) << "its writer may live on the other host";
}

TEST_F(ConverterFailure, aPipeOrADeviceDestinationGetsTheFrameWrittenIntoIt)
{
    makeCache();
    ASSERT_EQ(convert({"-srcfile", "a_0001.nex", "-dstfile", "reference.nex"}).exitCode, 0);
    const std::vector<unsigned char> reference = nextest::readFileBytes(dir.file("reference.nex"));
    ASSERT_FALSE(reference.empty());
    // The temporary file of a pipe or device lies in the temporary directory: one of the
    // test's own, to see that it goes too.
    ASSERT_EQ(::mkdir(dir.file("tmp").c_str(), 0700), 0);
    const std::string prefix = "TMPDIR='" + dir.file("tmp") + "' exec timeout 60 ";

    // A pipe: its reader gets the complete file. The reader opens without waiting and gives
    // up after a while, so a writer that never comes cannot hang the test.
    ASSERT_EQ(::mkfifo(dir.file("pipe.nex").c_str(), 0600), 0);
    const int in = ::open(dir.file("pipe.nex").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    std::vector<unsigned char> received;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        unsigned char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(in, buffer, sizeof(buffer));
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
            } else if (n == 0 && (p.revents & POLLHUP) != 0) {
                break; // the writer came and went
            }
        }
        ::close(in);
    });
    const RunResult piped = convert({"-srcfile", "a_0001.nex", "-dstfile", "pipe.nex"}, prefix);
    reader.join();
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_NE(piped.out.find("...100 | "), std::string::npos) << piped.out << piped.err;
    EXPECT_EQ(received, reference) << "the whole file, in order";

    // A device (made here, as only root may): written into, never replaced by a file.
    const bool device = ::mknod(dir.file("null.vdb").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                        ::access(dir.file("null.vdb").c_str(), W_OK) == 0;
    if (device) {
        const RunResult r = convert({"-srcfile", "a_0001.nex", "-dstfile", "null.vdb"}, prefix);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("...100 | "), std::string::npos) << r.out << r.err;
    }

    struct stat st;
    ASSERT_EQ(::lstat(dir.file("pipe.nex").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (device) {
        ASSERT_EQ(::lstat(dir.file("null.vdb").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still a device";
    }
    EXPECT_EQ(listDir(dir.file("tmp")), std::vector<std::string>{}) << "no temporary file left";
}

TEST_F(ConverterFailure, theSampleWriterFillsNoNameThatIsNoDirectory)
{
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("plain"), {'x'}));
    struct Case
    {
        const char* arg;
        const char* message;
    };
    const Case cases[] = {
        {"--help", "usage: nexsample DIR"},
        {"-h", "usage: nexsample DIR"},
        {"plain", "nexsample: plain exists and is not a directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = nextest::run(dir.path(), NEXSAMPLE, {c.arg});
        EXPECT_EQ(r.exitCode, 2) << c.arg;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.arg;
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"plain", "stderr.txt"})) << "nothing written";
    EXPECT_EQ(nextest::readFileBytes(dir.file("plain")), std::vector<unsigned char>{'x'});
}

} // namespace
