// nexconvert end to end: the built program run in a temporary directory on caches made by
// the sample generator.
#include "core/blend/Smoothing.h"
#include "core/blend/TransformMath.h"
#include "core/frame/CirrexFrameData.h"
#include "tests/converter/ConverterRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using nextest::countOf;
using nextest::RunResult;

// The first line of output before the help screen; the tests compare it byte for byte.
const char* const kBanner = "Cache conversion tool (Cirrex SDK version 0x31400)\n";
// The help screen, compared verbatim, including the spaces before the newlines after
// "(inclusive)", "progress" and "command line:".
const char* const kHelp =
    "-help :           Shows the help screen\n"
    "-credits :        Shows copyright notices for the cache converter and used libraries.\n"
    "-srcfile :        Input file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-dstfile :        Output file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-start/end :      Export range (inclusive) \n"
    "-silent :         Hide progress \n"
    "Example command line: \n"
    "nexconvert.exe -srcfile ND2_CirrexFire001_####.nex -dstfile outFile_####.vdb -start 0 -end 10\n";
// Printed when -srcfile or -dstfile is missing; it is also all that appears when only unknown
// options are given.
const char* const kNotSet =
    "Source and destination files have not been set. Use \"-srcfile\" and \"-dstfile\" arguments\n";

/// Compares two nex files by their decoded contents.
void
expectSameFrames(const std::string& a, const std::string& b)
{
    // Decodes both files fully, then compares the frame number, channel tag, resolution and
    // transform. It compares every present voxel channel bytewise over the voxel count and every
    // particle group by name, count and decoded particle channels. memcmp compares bits, so values
    // count as equal only if their bit patterns match exactly.
    CirrexFrameData fa, fb;
    ASSERT_EQ(fa.ImportNex(a.c_str(), true, false), 0) << a;
    ASSERT_EQ(fb.ImportNex(b.c_str(), true, false), 0) << b;
    EXPECT_EQ(fa.frameNumber, fb.frameNumber);
    EXPECT_EQ(fa.frameTag, fb.frameTag) << "the output declares the input's channels";
    EXPECT_EQ(std::memcmp(fa.resolution, fb.resolution, sizeof(fa.resolution)), 0);
    EXPECT_EQ(std::memcmp(fa.transform, fb.transform, sizeof(fa.transform)), 0);
    // The voxel count of the first file serves both, since their resolutions were compared just
    // above.
    const int64_t n = fa.voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        ASSERT_EQ(fa.hasChannel(ch), fb.hasChannel(ch)) << "channel " << ch;
        if (!fa.hasChannel(ch)) continue;
        const float* va = fa.getChannelData(ch);
        const float* vb = fb.getChannelData(ch);
        ASSERT_NE(va, nullptr) << ch;
        ASSERT_NE(vb, nullptr) << ch;
        // Each voxel value is a 4-byte float, so a channel spans n * 4 bytes.
        EXPECT_EQ(std::memcmp(va, vb, static_cast<size_t>(n) * 4), 0) << "channel " << ch;
    }
    // ASSERT here keeps the group loop from indexing past the shorter group list.
    ASSERT_EQ(fa.groups.count, fb.groups.count);
    for (int g = 0; g < fa.groups.count; ++g) {
        CirrexFrameData::PGroup& ga = fa.groups[g];
        CirrexFrameData::PGroup& gb = fb.groups[g];
        EXPECT_STREQ(ga.getGroupName(), gb.getGroupName());
        EXPECT_EQ(ga.count, gb.count);
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            ASSERT_EQ(ga.channelHasData(ch), gb.channelHasData(ch)) << "particle channel " << ch;
            if (!ga.channelHasData(ch)) continue;
            const CIRUtils::ByteArray* da = ga.decodedData(ch, false);
            const CIRUtils::ByteArray* db = gb.decodedData(ch, false);
            ASSERT_NE(da, nullptr);
            ASSERT_NE(db, nullptr);
            // Byte counts are compared first, so the memcmp below reads the same length from both
            // buffers.
            ASSERT_EQ(da->count, db->count);
            EXPECT_EQ(std::memcmp(da->data, db->data, static_cast<size_t>(da->count)), 0) << "particle channel " << ch;
        }
    }
}

// Inherits the temporary directory, makeCache, convert and the suite-wide thread manager that
// ImportNex decoding in these tests relies on.
class ConverterTest : public nextest::ConverterFixture
{
};

TEST_F(ConverterTest, withoutArgumentsPrintsBannerHelpAndTheMissingNames)
{
    // With no arguments at all, the program still exits with 0.
    const RunResult r = convert({});
    EXPECT_EQ(r.exitCode, 0);
    // Exactly these three texts: scripts compare the help screen.
    EXPECT_EQ(r.out, std::string(kBanner) + kHelp + kNotSet);
    // No conversion starts without both names.
    EXPECT_EQ(countOf(r.out, "Converting"), 0);
}

// The counter after each frame counts positions within this run (1/3 to 3/3), not frame numbers,
// while the file names keep the frame numbers 3 to 5.
TEST_F(ConverterTest, convertsARangeWithCountersAndKeepsEveryChannel)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "3", "-end", "5"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0003.nex to b_0003.nex | 0......50......100 | 1/3\n"
                     "Converting a_0004.nex to b_0004.nex | 0......50......100 | 2/3\n"
                     "Converting a_0005.nex to b_0005.nex | 0......50......100 | 3/3\n");
    // Frames below -start are not written even though their sources exist.
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0002.nex")));
    for (int i = 3; i <= 5; ++i) {
        char a[64], b[64];
        std::snprintf(a, sizeof(a), "a_%04d.nex", i);
        std::snprintf(b, sizeof(b), "b_%04d.nex", i);
        expectSameFrames(dir.file(a), dir.file(b));
    }
}

// Without -start and -end, the named file is converted once and the counter's total prints as 0,
// which gives "1/0".
TEST_F(ConverterTest, singleFileModeConvertsTheNamedFile)
{
    makeCache();
    RunResult r = convert({"-srcfile", "a_0002.nex", "-dstfile", "single.nex"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0002.nex to single.nex | 0......50......100 | 1/0\n");
    expectSameFrames(dir.file("a_0002.nex"), dir.file("single.nex"));

    // A placeholder in the destination takes the frame's own number.
    r = convert({"-srcfile", "a_0004.nex", "-dstfile", "c_####.nex"});
    EXPECT_EQ(r.exitCode, 0);
    // a_0004.nex fills the four-digit placeholder with 0004, which gives c_0004.nex.
    EXPECT_TRUE(nextest::fileExists(dir.file("c_0004.nex")));
}

// Every bad value ends the run with exit code 1 and only its message on standard output. -bits
// takes 1 to 32, -threads 1 to 1024 and -chunk a strict I/N. 2147483648 is INT_MAX + 1 and
// -2147483649 is INT_MIN - 1, so both fall just outside the int range.
TEST_F(ConverterTest, aMissingNumberEndsTheProgram)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "x"}, "A number expected after -start.\n"},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start"}, "A number expected after -start.\n"},
        {{"-end", "-", "-srcfile", "a.nex"}, "A number expected after -end.\n"},
        {{"-bits", "0"}, "A number from 1 to 32 expected after -bits.\n"},
        {{"-threads", "many"}, "A number from 1 to 1024 expected after -threads.\n"},
        // Beyond the int range: refused, not wrapped into another frame.
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "99999999999"},
         "A number expected after -start.\n"},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "2147483648"},
         "A number expected after -end.\n"},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "-2147483649"},
         "A number expected after -start.\n"},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "0", "-end", "2", "-chunk", "0/4"},
         "A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n"},
        {{"-chunk", "5/4"}, "A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n"},
        {{"-chunk", "1/0"}, "A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n"},
        {{"-chunk", "2"}, "A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n"},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-chunk"},
         "A part I/N (whole numbers, 1 <= I <= N) expected after -chunk.\n"},
    };
    // The cache exists, so a bad option that let the run continue would show up as written files.
    makeCache();
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_EQ(r.out, c.message);
    }
    // No refused number falls back to frame 0 and converts it.
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0000.nex")));
}

// -start and -end are parsed leniently: " 4x" reads as 4 because leading space is skipped and
// trailing text ignored, and "+4" reads as 4. The range is therefore 4 to 4, with one frame
// counted 1/1. -chunk is stricter and refuses such text.
TEST_F(ConverterTest, numbersAreReadLikeScanf)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", " 4x", "-end", "+4"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0004.nex to b_0004.nex | 0......50......100 | 1/1\n");
}

// A failed frame replaces the rest of its progress line with the error. Frame 3 still prints 3/3,
// because the counter counts positions and not successes. The error text keeps the space before
// its newline.
TEST_F(ConverterTest, missingFrameIsReportedAndTheNextOneConverts)
{
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3"});
    EXPECT_EQ(r.exitCode, 0) << "failed frames do not change the exit code";
    EXPECT_EQ(r.out, "Converting a_0001.nex to b_0001.nex | 0......50......100 | 1/3\n"
                     "Converting a_0002.nex to b_0002.nex | 0...An error has been encountered while converting "
                     "frame 2: Unable to load source cache \n"
                     "Converting a_0003.nex to b_0003.nex | 0......50......100 | 3/3\n");
    EXPECT_TRUE(nextest::fileExists(dir.file("b_0003.nex")));
}

// With -silent, the "Converting" prefix and the progress disappear entirely, while each error line
// stays whole.
TEST_F(ConverterTest, silentKeepsOnlyErrorLines)
{
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    const RunResult r =
        convert({"-silent", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "An error has been encountered while converting frame 2: Unable to load source cache \n");
    EXPECT_TRUE(nextest::fileExists(dir.file("b_0001.nex")));
    EXPECT_TRUE(nextest::fileExists(dir.file("b_0003.nex")));
}

// "blocked" is a regular file, so nothing can be created under blocked/. Progress reaches 50
// before the error because the source loads first and only the write fails.
TEST_F(ConverterTest, unwritableDestinationIsReported)
{
    makeCache();
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "blocked/b_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0001.nex to blocked/b_0001.nex | 0......50...An error has been encountered while "
                     "converting frame 1: Unable to write to destination file\n");
}

// -Help, -help2 and -silentx match no option, so all three are skipped: no banner or help, only
// the missing-names text.
TEST_F(ConverterTest, optionsAreMatchedWholeAndCaseSensitively)
{
    const RunResult r = convert({"-Help", "-help2", "-silentx"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kNotSet);
}

// -help and -credits act as the arguments are read; the output starts with the banner and help,
// and the credits carry the licence notices of the libraries used.
TEST_F(ConverterTest, helpAndCreditsWhileParsing)
{
    const RunResult r = convert({"-help", "-credits"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(std::string(kBanner) + kHelp, 0), 0u);
    for (const char* notice : {"zlib", "Boost Software License", "OpenVDB", "Mozilla Public License",
                               "Threading Building Blocks", "Apache License"}) {
        EXPECT_NE(r.out.find(notice), std::string::npos) << notice;
    }
}

TEST_F(ConverterTest, verboseSendsDiagnosticsToStandardError)
{
    makeCache();
    // Without -verbose, standard error holds exactly one line.
    RunResult quiet = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "1"});
    // Without -verbose no diagnostic reaches standard error: only the run's summary line.
    EXPECT_EQ(quiet.err.rfind("nexconvert: 1 frame converted, 0 failed, in ", 0), 0u) << quiet.err;
    EXPECT_EQ(countOf(quiet.err, "\n"), 1) << quiet.err;
    // -threads 2 together with -verbose makes the thread manager's construction visible on
    // standard error.
    const RunResult r =
        convert({"-verbose", "-threads", "2", "-srcfile", "a_####.nex", "-dstfile", "v_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Save Frame Result 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[WinThreadManager] Constructor.\n"), std::string::npos);
    EXPECT_EQ(r.err.find("[WinThreadManager] Destructor."), std::string::npos) << "the manager is never destroyed";
}

/// Sets a file's modification time to seconds + nanoseconds since the epoch.
void
setModificationTime(const std::string& path, int64_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value, and flag 0 follows symbolic links. Nanoseconds matter, since the skip test separates
    // stale from current by one nanosecond.
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// Keeps the first half of a file, as a writer stopped half-way would have.
void
truncateToHalf(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Halves the byte size with integer division, so a 1-byte file becomes empty.
    ASSERT_EQ(::truncate(path.c_str(), st.st_size / 2), 0) << path;
}

std::string
frameName(const char* prefix, int frame, const char* extension)
{
    // Pads to four digits like the #### placeholder, e.g. ("b", 3, "vdb") gives b_0003.vdb.
    char name[64];
    std::snprintf(name, sizeof(name), "%s_%04d.%s", prefix, frame, extension);
    return name;
}

// Five frames in three parts: 5 / 3 = 1 frame each, with 5 % 3 = 2 extra for parts 1 and 2. That
// gives 2, 2 and 1 frames, so part 2 is frames 3 and 4 and part 3 is frame 5. Counters and the
// summary count only the part's own frames, and 1/1 is the whole range.
TEST_F(ConverterTest, chunkConvertsOnlyItsPartAndCountsWithinIt)
{
    makeCache();
    // Five frames in three parts: 1-2, 3-4, 5.
    struct Case
    {
        const char* chunk;
        const char* prefix;
        std::string out;
        const char* summary;
    };
    const Case cases[] = {
        {"2/3", "p", "Converting a_0003.nex to p_0003.nex | 0......50......100 | 1/2\n"
                     "Converting a_0004.nex to p_0004.nex | 0......50......100 | 2/2\n",
         "nexconvert: 2 frames converted, 0 failed, in "},
        {"3/3", "q", "Converting a_0005.nex to q_0005.nex | 0......50......100 | 1/1\n",
         "nexconvert: 1 frame converted, 0 failed, in "},
        {"1/1", "r", "Converting a_0001.nex to r_0001.nex | 0......50......100 | 1/5\n"
                     "Converting a_0002.nex to r_0002.nex | 0......50......100 | 2/5\n"
                     "Converting a_0003.nex to r_0003.nex | 0......50......100 | 3/5\n"
                     "Converting a_0004.nex to r_0004.nex | 0......50......100 | 4/5\n"
                     "Converting a_0005.nex to r_0005.nex | 0......50......100 | 5/5\n",
         "nexconvert: 5 frames converted, 0 failed, in "},
    };
    for (const Case& c : cases) {
        const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", std::string(c.prefix) + "_####.nex",
                                     "-start", "1", "-end", "5", "-chunk", c.chunk});
        EXPECT_EQ(r.exitCode, 0) << c.chunk;
        EXPECT_EQ(r.out, c.out) << c.chunk;
        EXPECT_EQ(r.err.rfind(c.summary, 0), 0u) << r.err;
        EXPECT_EQ(countOf(r.err, "\n"), 1) << r.err;
        for (int i = 1; i <= 5; ++i) {
            // A file should exist exactly when the expected output names it, so the table drives
            // the file check too.
            const bool written = c.out.find(frameName(c.prefix, i, "nex")) != std::string::npos;
            EXPECT_EQ(nextest::fileExists(dir.file(frameName(c.prefix, i, "nex"))), written) << c.chunk << " " << i;
        }
    }
}

// Two frames in four parts give 2 / 4 = 0 each and 2 % 4 = 2 extra, so parts 1 and 2 hold one
// frame and parts 3 and 4 none. An empty part prints nothing on standard output, writes no file
// and exits with 0 even under -strict.
TEST_F(ConverterTest, emptyChunkConvertsNothingAndSaysSoOnStandardError)
{
    makeCache();
    const RunResult r = convert(
        {"-strict", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "2", "-chunk", "3/4"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nexconvert: part 3 of 4 is empty"), std::string::npos) << r.err;
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(nextest::fileExists(dir.file(frameName("b", i, "nex"))));
}

// -strict turns any failed frame into exit code 2, while without it failures still exit with 0.
// With -start 1 -end 4 in two parts, part 1 is frames 1 and 2 and holds the missing frame 2, so
// only that part fails. -silent does not hide a failure from the exit code, and single-file mode
// follows the same rule.
TEST_F(ConverterTest, strictExitsWithTwoWhenAFrameFailed)
{
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{"-strict", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3"}, 2},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3"}, 0},
        {{"-strict", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "3", "-end", "5"}, 0},
        // Only the part without the missing frame runs.
        {{"-strict", "-chunk", "2/2", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "4"},
         0},
        {{"-strict", "-chunk", "1/2", "-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "4"},
         2},
        {{"-strict", "-silent", "-srcfile", "a_####.nex", "-dstfile", "blocked/b_####.nex", "-start", "1", "-end", "1"},
         2},
        {{"-strict", "-srcfile", "a_0001.nex", "-dstfile", "single.nex"}, 0},
        {{"-strict", "-srcfile", "a_0002.nex", "-dstfile", "single.nex"}, 2},
    };
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        std::string line;
        // Rebuilds the command line for the failure message, so a mismatch names its case.
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.out;
    }
}

// Runs the same skip scenario once per destination extension given by the instantiation below.
class SkipExistingTest : public ConverterTest, public ::testing::WithParamInterface<const char*>
{
};

// After a first full run, each destination is placed relative to its source. A destination is kept
// only when it is complete and its time is not older than its source's: frame 1 is older by 1 ns
// and frame 2 is cut short, so both convert again. Frame 3 has an equal time and frame 4 is a
// minute newer, so both are kept, and frame 5 is missing, so it converts. That makes 3 converted
// and 2 kept.
TEST_P(SkipExistingTest, convertsAgainOnlyStaleOrDamagedDestinations)
{
    const char* const ext = GetParam();
    makeCache();
    const std::vector<std::string> args = {"-skipexisting", "-strict", "-srcfile", "a_####.nex", "-dstfile",
                                           std::string("b_####.") + ext, "-start", "1", "-end", "5"};
    RunResult r = convert(args);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(countOf(r.out, "Converting"), 5) << r.out;

    // Sources at a fixed time; each destination placed relative to its source.
    const int64_t t = 1700000000;
    for (int i = 1; i <= 5; ++i) setModificationTime(dir.file(frameName("a", i, "nex")), t, 500);
    setModificationTime(dir.file(frameName("b", 1, ext)), t, 499);      // one nanosecond older: stale
    // truncate also sets the modification time to now, later than t, so only the incompleteness
    // can make this frame convert again.
    truncateToHalf(dir.file(frameName("b", 2, ext)));                     // partial, but newer
    setModificationTime(dir.file(frameName("b", 3, ext)), t, 500);      // same time: current
    setModificationTime(dir.file(frameName("b", 4, ext)), t + 60, 0);   // newer and complete
    ASSERT_EQ(std::remove(dir.file(frameName("b", 5, ext)).c_str()), 0); // never written

    r = convert(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err.rfind("nexconvert: 3 frames converted, 2 kept, 0 failed, in ", 0), 0u) << r.err;
    for (int i = 1; i <= 5; ++i) {
        const std::string destination = frameName("b", i, ext);
        const bool kept = i == 3 || i == 4;
        // A kept frame still prints its position counter, e.g. 3/5 for frame 3.
        EXPECT_EQ(r.out.find("Keeping " + destination + ": complete and not older than " + frameName("a", i, "nex") +
                             " | " + std::to_string(i) + "/5\n") != std::string::npos,
                  kept)
            << r.out;
        EXPECT_EQ(r.out.find("Converting " + frameName("a", i, "nex") + " to " + destination) != std::string::npos,
                  !kept)
            << r.out;
    }
    // Everything is complete now: a third run converts nothing.
    r = convert(args);
    // The destinations converted in the second run are now newer than the fixed source times, so
    // all five are kept.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(countOf(r.out, "Converting"), 0) << r.out;
    EXPECT_EQ(countOf(r.out, "Keeping"), 5) << r.out;
    // expectSameFrames reads nex files only, so the decoded comparison runs for the nex instance.
    if (std::string(ext) == "nex") {
        for (int i = 1; i <= 5; ++i) expectSameFrames(dir.file(frameName("a", i, "nex")), dir.file(frameName("b", i, ext)));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SkipExistingTest, ::testing::Values("nex", "vdb"));

// A complete destination is not kept when its source is gone. Frame 1 then fails to load and
// -strict exits with 2, while frame 2 with its source is still kept.
TEST_F(ConverterTest, skipExistingKeepsNoDestinationWhoseSourceIsMissing)
{
    makeCache();
    const std::vector<std::string> args = {"-skipexisting", "-strict", "-srcfile", "a_####.nex", "-dstfile",
                                           "b_####.nex", "-start", "1", "-end", "2"};
    RunResult r = convert(args);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(std::remove(dir.file("a_0001.nex").c_str()), 0);
    r = convert(args);
    EXPECT_EQ(r.exitCode, 2) << "a destination without its source is no proof of a converted frame";
    EXPECT_EQ(r.out.find("Keeping b_0001.nex"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Keeping b_0002.nex"), std::string::npos) << r.out;
}

/// Channel ch of a nex file, decoded.
std::vector<float>
channelOf(const std::string& path, int ch)
{
    // Returns an empty vector when the file cannot be decoded or lacks the channel.
    CirrexFrameData f;
    if (f.ImportNex(path.c_str(), true, false) != 0) return {};
    const float* v = f.getChannelData(ch);
    return v != nullptr ? std::vector<float>(v, v + f.voxelCount()) : std::vector<float>{};
}

// Step 0.5 over frames 1 to 5 gives positions 1, 1.5 and so on up to 5, which is (5 - 1) / 0.5 + 1
// = 9 outputs. They are numbered start + k, from b_0001 to b_0009, and b_0010 must not appear. The
// source prints as the pattern and each counter carries its position, e.g. "2/9 at 1.5".
TEST_F(ConverterTest, stepWritesFramesBetweenFramesAsTheBlendsOfTheirNeighbours)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "5",
                                 "-step", "0.5", "-bits", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, "Converting a_####.nex to b_"), 9) << r.out;
    EXPECT_NE(r.out.find("Converting a_####.nex to b_0002.nex | 0......50......100 | 2/9 at 1.5\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("| 9/9 at 5\n"), std::string::npos) << r.out;
    EXPECT_EQ(countOf(r.out, "error"), 0) << r.out;
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0010.nex")));

    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        // Output k lies at position 1 + k / 2, so n is its lower neighbour: k = 3 is position 2.5
        // between a_0002 and a_0003, written as b_0004.
        const int n = 1 + k / 2;
        char out[32], a[32], b[32];
        std::snprintf(out, sizeof(out), "b_%04d.nex", 1 + k);
        std::snprintf(a, sizeof(a), "a_%04d.nex", n);
        std::snprintf(b, sizeof(b), "a_%04d.nex", n + 1);
        CirrexFrameData written;
        ASSERT_EQ(written.ImportNex(dir.file(out).c_str(), true, false), 0);
        EXPECT_EQ(written.frameNumber, 1 + k) << "output k carries frame number start + k";
        const std::vector<float> smoke = channelOf(dir.file(out), kChannelSmoke);
        const std::vector<float> smokeA = channelOf(dir.file(a), kChannelSmoke);
        ASSERT_EQ(smoke.size(), smokeA.size());
        if (k % 2 == 0) {
            EXPECT_EQ(smoke, smokeA) << "a whole position is the stored frame";
            continue;
        }
        const std::vector<float> smokeB = channelOf(dir.file(b), kChannelSmoke);
        // Compared with ==, so the expected value is formed with this exact expression and term
        // order.
        for (size_t i = 0; i < smoke.size(); ++i) ASSERT_EQ(smoke[i], 0.5f * smokeB[i] + 0.5f * smokeA[i]) << i;
        // Colour: packed words in odd frames, three channels in even ones; the blend holds
        // it either way, weighted by smoke.
        const std::vector<float> red = channelOf(dir.file(out), kChannelColorR);
        const std::vector<float> redA = channelOf(dir.file(a), kChannelColorR);
        const std::vector<float> redB = channelOf(dir.file(b), kChannelColorR);
        ASSERT_EQ(red.size(), smoke.size());
        for (size_t i = 0; i < red.size(); ++i) {
            // Colour is weighted by each neighbour's share of smoke. With smokeA 0.2 and smokeB
            // 0.6, wA = 0.1 and wB = 0.3, which normalise to 0.25 and 0.75. When the sum is 1e-4
            // or less, both weights become 0 and the expected red is 0.
            float wA = 0.5f * smokeA[i], wB = 0.5f * smokeB[i];
            const float sum = wA + wB;
            wA = sum > 1e-4f ? wA / sum : 0.0f;
            wB = sum > 1e-4f ? wB / sum : 0.0f;
            ASSERT_EQ(red[i], wB * redB[i] + wA * redA[i]) << i;
        }
        // The blended output still carries one particle group, named sparks.
        ASSERT_EQ(written.groups.count, 1);
        EXPECT_STREQ(written.groups[0].getGroupName(), "sparks");
    }
}

// Positions 2, 2.5, 3, 3.5 and 4 go to b_0002 to b_0006. The whole position 3 only says frame 3
// could not be loaded, while the positions between frames add that both neighbours are needed. The
// result is 2 converted and 3 failed, with exit code 0 since -strict is absent.
TEST_F(ConverterTest, stepPositionsThatCannotBeBlendedFailWithAReason)
{
    makeCache();
    ASSERT_EQ(std::remove(dir.file("a_0003.nex").c_str()), 0);
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "2", "-end", "4",
                                 "-step", "0.5"});
    EXPECT_EQ(r.exitCode, 0);
    // 2 and 4 convert; 2.5, 3 and 3.5 need frame 3.
    for (const char* written : {"b_0002.nex", "b_0006.nex"}) EXPECT_TRUE(nextest::fileExists(dir.file(written)));
    for (const char* missing : {"b_0003.nex", "b_0004.nex", "b_0005.nex"}) {
        EXPECT_FALSE(nextest::fileExists(dir.file(missing))) << missing;
    }
    EXPECT_EQ(countOf(r.out, "An error has been encountered while converting frame"), 3) << r.out;
    EXPECT_NE(r.err.find("frame 2 at 2.5: a_0003.nex could not be loaded; a position between frames needs both "
                         "neighbours\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("frame 3 at 3: a_0003.nex could not be loaded\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame 4 at 3.5: a_0003.nex could not be loaded; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nexconvert: 2 frames converted, 3 failed, in "), std::string::npos) << r.err;
}

// Each case exits with 1 and prints only its message. Unlike -start, -step refuses trailing text
// and nan. -blend takes G from 0 to 2, optionally followed by ,P with P 0 or 1. -step needs both a
// frame-number pattern and a range, so single-file mode fails even when -start and -end are given.
// End 700000 lies outside the range the message states.
TEST_F(ConverterTest, badStepAndBlendValuesEndTheProgram)
{
    const char* const stepMessage = "A positive number expected after -step.\n";
    const char* const blendMessage = "-blend expects G or G,P: grid method G 0 (linear), 1 (velocity morph) or 2 "
                                     "(precise tracing), particle method P 0 (by identifier) or 1 (dissolve).\n";
    const char* const needsRange =
        "-step needs a source pattern with a frame number and a frame range (-start and -end).\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<std::string> range = {"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1",
                                            "-end", "3"};
    // base is taken by value, so the shared range list is never changed; the extra arguments go
    // after it.
    auto with = [&](std::vector<std::string> extra, std::vector<std::string> base) {
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };
    const Case cases[] = {
        {with({"-step", "0"}, range), stepMessage},
        {with({"-step", "-0.5"}, range), stepMessage},
        {with({"-step", "half"}, range), stepMessage},
        {with({"-step", "0.5x"}, range), stepMessage},
        {with({"-step", "nan"}, range), stepMessage},
        {with({"-step"}, range), stepMessage},
        {with({"-blend", "3"}, range), blendMessage},
        {with({"-blend", "0,2"}, range), blendMessage},
        {with({"-blend", "1,"}, range), blendMessage},
        {with({"-blend", ""}, range), blendMessage},
        {{"-srcfile", "a_0001.nex", "-dstfile", "b.nex", "-step", "0.5"}, needsRange},
        {{"-srcfile", "a_0001.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "3", "-step", "0.5"}, needsRange},
        {{"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "700000", "-step", "1"},
         "-step works on frames from -596523 to 596523; -start or -end lies outside.\n"},
    };
    makeCache();
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_EQ(r.out, c.message);
    }
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0001.nex")));
}

// Lists channels 2 and 10, which the check below pairs with smoke and fuel. The expected values
// come from smoothing the decoded source with smoothChannel. Temperature, which is not listed,
// must stay identical, and smoke must differ, which proves smoothing took place.
TEST_F(ConverterTest, smoothListedChannelsWithoutNoise)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "2", "-end", "2",
                                 "-smooth", "2,10", "-bits", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The same smoothing of the decoded source: three passes, threshold 0, noise 0.
    CirrexFrameData source;
    ASSERT_EQ(source.ImportNex(dir.file("a_0002.nex").c_str(), true, false), 0);
    float voxelToWorld[12];
    // The test requires the inversion of the frame's transform to succeed before smoothing.
    ASSERT_TRUE(nexblend::invertTransform(source.transform, voxelToWorld));
    for (int ch : {kChannelSmoke, kChannelFuel}) {
        ASSERT_TRUE(smoothChannel(*source.getChannel(ch), source.resolution, voxelToWorld, 3, {0.0f, 0.5f, 0.0f}));
        const float* expected = source.channelSlots[ch].dense();
        EXPECT_EQ(channelOf(dir.file("b_0002.nex"), ch), std::vector<float>(expected, expected + source.voxelCount()))
            << ch;
    }
    EXPECT_EQ(channelOf(dir.file("b_0002.nex"), kChannelTemperature), channelOf(dir.file("a_0002.nex"), kChannelTemperature));
    EXPECT_NE(channelOf(dir.file("b_0002.nex"), kChannelSmoke), channelOf(dir.file("a_0002.nex"), kChannelSmoke));

    // Retimed, with a velocity method: no fall-back to report.
    const RunResult step = convert({"-srcfile", "a_####.nex", "-dstfile", "c_####.nex", "-start", "1", "-end", "2",
                                    "-step", "0.5", "-blend", "1,1", "-smooth", "2"});
    // Frames 1 to 2 at step 0.5 give three outputs, and the middle one, at 1.5, is counted 2/3.
    ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
    EXPECT_NE(step.out.find("| 2/3 at 1.5\n"), std::string::npos) << step.out;
    EXPECT_TRUE(nextest::fileExists(dir.file("c_0003.nex")));
}

// Channel identifiers run from 0 to 22. 23, a word, a trailing comma, an empty list, a double
// comma, a negative number and a space all end the run with exit code 1.
TEST_F(ConverterTest, badSmoothListsEndTheProgram)
{
    for (const char* list : {"23", "x", "1,", "", "2,,3", "-1", "2 3"}) {
        const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-smooth", list});
        EXPECT_EQ(r.exitCode, 1) << list;
        EXPECT_EQ(r.out, "-smooth expects channel identifiers from 0 to 22, separated by commas.\n") << list;
    }
}

TEST_F(ConverterTest, vdbOutputOptionsSelectChannelsAndGroups)
{
    makeCache();
    // Channels can be named or numbered in one list; here the three numbered ones come out, with
    // -vectorvel, as the single vec3s grid vel.
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "v_####.vdb", "-start", "2", "-end", "3",
                                 "-channels", "Smoke_cir,sparks,4,5,6", "-sparse", "-half", "-vectorvel"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Read by OpenVDB's own tools: the grids with their value types, and the file metadata.
    const RunResult list = nextest::run(dir.path(), "/usr/bin/vdb_print", {"v_0002.vdb"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> grids;
    std::istringstream lines(list.out);
    // Keeps the first two words of each vdb_print line, the grid name and its type.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, type;
        words >> name >> type;
        grids.push_back(name + " " + type);
    }
    // Sorted, so the check does not depend on the order in which grids are stored.
    std::sort(grids.begin(), grids.end());
    EXPECT_EQ(grids, (std::vector<std::string>{"Smoke_cir float", "sparks ptdataidx32", "vel vec3s"})) << list.out;
    const RunResult meta = nextest::run(
        dir.path(), "/usr/bin/python3",
        {"-c", "import pyopenvdb as v\n"
               "m = v.readMetadata(\"v_0002.vdb\"); print(m[\"CirrexResolution\"], m[\"CirrexFrameTag\"])\n"});
    ASSERT_EQ(meta.exitCode, 0) << meta.err;
    // The resolution matches the three numbers after 5 in makeCache's call, and the tag is (1 <<
    // 2) | (7 << 4) = 4 | 112 = 116.
    EXPECT_EQ(meta.out, "(12, 10, 16) " + std::to_string((1 << 2) | (7 << 4)) + "\n");
}

// An unknown name is quoted, a number that is not a channel is named as such, and an empty entry
// or a missing list gives the comma-separated message. Every case exits with 1 before any file is
// written.
TEST_F(ConverterTest, unknownChannelListEntriesEndTheProgram)
{
    makeCache();
    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"-channels", "Smoke_cir,embers"}, "'embers'"},
        {{"-channels", "11"}, "channel 11"},
        {{"-channels", "2,,4"}, "comma-separated"},
        {{"-channels"}, "comma-separated"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-srcfile", "a_####.nex", "-dstfile", "v_####.vdb", "-start", "1", "-end", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = convert(args);
        EXPECT_EQ(r.exitCode, 1) << c.says;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_FALSE(nextest::fileExists(dir.file("v_0001.vdb"))) << c.says;
    }
}

// Five outputs in two parts: 5 / 2 = 2 each, with 5 % 2 = 1 extra for part 1. Part 1 is therefore
// 1, 1.5 and 2, and part 2 is 2.5 and 3, written as b_0004 and b_0005 and counted within the part.
TEST_F(ConverterTest, chunkSplitsTheOutputPositionsOfAStepRunAndSkipExistingKeepsCurrentOnes)
{
    makeCache();
    // Frames 1..3 at step 0.5: five outputs 1, 1.5, 2, 2.5, 3; part 2 of 2 is 2.5 and 3.
    const std::vector<std::string> args = {"-strict", "-skipexisting", "-srcfile", "a_####.nex", "-dstfile",
                                           "b_####.nex", "-start", "1", "-end", "3", "-step", "0.5", "-chunk",
                                           "2/2"};
    RunResult r = convert(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, "Converting"), 2) << r.out;
    EXPECT_NE(r.out.find("b_0004.nex | 0......50......100 | 1/2 at 2.5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b_0005.nex | 0......50......100 | 2/2 at 3\n"), std::string::npos) << r.out;
    for (const char* absent : {"b_0001.nex", "b_0002.nex", "b_0003.nex"}) {
        EXPECT_FALSE(nextest::fileExists(dir.file(absent))) << absent;
    }
    // Again: both outputs are complete and newer than their source frames.
    r = convert(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(countOf(r.out, "Converting"), 0) << r.out;
    EXPECT_EQ(countOf(r.out, "Keeping"), 2) << r.out;
    EXPECT_NE(r.err.find("0 frames converted, 2 kept, 0 failed"), std::string::npos) << r.err;
    // A missing neighbour makes -strict fail the part that needs it.
    ASSERT_EQ(std::remove(dir.file("a_0002.nex").c_str()), 0);
    // Part 1 covers positions 1, 1.5 and 2, all of which need the removed frame 2, so -strict
    // exits with 2.
    r = convert({"-strict", "-srcfile", "a_####.nex", "-dstfile", "c_####.nex", "-start", "1", "-end", "3", "-step",
                 "0.5", "-chunk", "1/2"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

} // namespace
