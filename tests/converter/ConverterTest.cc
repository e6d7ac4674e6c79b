// nexconvert end to end: the built program run in a temporary directory on caches made by
// the sample generator.
#include "core/frame/CirrexFrameData.h"
#include "tests/converter/ConverterRun.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using nextest::countOf;
using nextest::RunResult;

const char* const kBanner = "Cache conversion tool (Cirrex SDK version 0x31400)\n";
const char* const kHelp =
    "-help :           Shows the help screen\n"
    "-credits :        Shows copyright notices for the cache converter and used libraries.\n"
    "-srcfile :        Input file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-dstfile :        Output file(s) name or pattern. Use '##...#' as a frame number.\n"
    "-start/end :      Export range (inclusive) \n"
    "-silent :         Hide progress \n"
    "Example command line: \n"
    "nexconvert.exe -srcfile ND2_CirrexFire001_####.nex -dstfile outFile_####.vdb -start 0 -end 10\n";
const char* const kNotSet =
    "Source and destination files have not been set. Use \"-srcfile\" and \"-dstfile\" arguments\n";

/// Compares two nex files by their decoded contents.
void
expectSameFrames(const std::string& a, const std::string& b)
{
    CirrexFrameData fa, fb;
    ASSERT_EQ(fa.ImportNex(a.c_str(), true, false), 0) << a;
    ASSERT_EQ(fb.ImportNex(b.c_str(), true, false), 0) << b;
    EXPECT_EQ(fa.frameNumber, fb.frameNumber);
    EXPECT_EQ(fa.frameTag, fb.frameTag) << "the output declares the input's channels";
    EXPECT_EQ(std::memcmp(fa.resolution, fb.resolution, sizeof(fa.resolution)), 0);
    EXPECT_EQ(std::memcmp(fa.transform, fb.transform, sizeof(fa.transform)), 0);
    const int64_t n = fa.voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        ASSERT_EQ(fa.hasChannel(ch), fb.hasChannel(ch)) << "channel " << ch;
        if (!fa.hasChannel(ch)) continue;
        const float* va = fa.getChannelData(ch);
        const float* vb = fb.getChannelData(ch);
        ASSERT_NE(va, nullptr) << ch;
        ASSERT_NE(vb, nullptr) << ch;
        EXPECT_EQ(std::memcmp(va, vb, static_cast<size_t>(n) * 4), 0) << "channel " << ch;
    }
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
            ASSERT_EQ(da->count, db->count);
            EXPECT_EQ(std::memcmp(da->data, db->data, static_cast<size_t>(da->count)), 0) << "particle channel " << ch;
        }
    }
}

class ConverterTest : public nextest::ConverterFixture
{
};

TEST_F(ConverterTest, withoutArgumentsPrintsBannerHelpAndTheMissingNames)
{
    const RunResult r = convert({});
    EXPECT_EQ(r.exitCode, 0);
    // Exactly these three texts: scripts compare the help screen.
    EXPECT_EQ(r.out, std::string(kBanner) + kHelp + kNotSet);
    EXPECT_EQ(countOf(r.out, "Converting"), 0);
}

TEST_F(ConverterTest, convertsARangeWithCountersAndKeepsEveryChannel)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "3", "-end", "5"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0003.nex to b_0003.nex | 0......50......100 | 1/3\n"
                     "Converting a_0004.nex to b_0004.nex | 0......50......100 | 2/3\n"
                     "Converting a_0005.nex to b_0005.nex | 0......50......100 | 3/3\n");
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0002.nex")));
    for (int i = 3; i <= 5; ++i) {
        char a[64], b[64];
        std::snprintf(a, sizeof(a), "a_%04d.nex", i);
        std::snprintf(b, sizeof(b), "b_%04d.nex", i);
        expectSameFrames(dir.file(a), dir.file(b));
    }
}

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
    EXPECT_TRUE(nextest::fileExists(dir.file("c_0004.nex")));
}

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
    };
    makeCache();
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_EQ(r.out, c.message);
    }
    EXPECT_FALSE(nextest::fileExists(dir.file("b_0000.nex")));
}

TEST_F(ConverterTest, numbersAreReadLikeScanf)
{
    makeCache();
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", " 4x", "-end", "+4"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0004.nex to b_0004.nex | 0......50......100 | 1/1\n");
}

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

TEST_F(ConverterTest, unwritableDestinationIsReported)
{
    makeCache();
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    const RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "blocked/b_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Converting a_0001.nex to blocked/b_0001.nex | 0......50...An error has been encountered while "
                     "converting frame 1: Unable to write to destination file\n");
}

TEST_F(ConverterTest, optionsAreMatchedWholeAndCaseSensitively)
{
    const RunResult r = convert({"-Help", "-help2", "-silentx"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kNotSet);
}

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
    RunResult quiet = convert({"-srcfile", "a_####.nex", "-dstfile", "b_####.nex", "-start", "1", "-end", "1"});
    // Without -verbose no diagnostic reaches standard error: only the run's summary line.
    EXPECT_EQ(quiet.err.rfind("nexconvert: 1 frame converted, 0 failed, in ", 0), 0u) << quiet.err;
    EXPECT_EQ(countOf(quiet.err, "\n"), 1) << quiet.err;
    const RunResult r =
        convert({"-verbose", "-threads", "2", "-srcfile", "a_####.nex", "-dstfile", "v_####.nex", "-start", "1", "-end", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Save Frame Result 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[WinThreadManager] Constructor.\n"), std::string::npos);
    EXPECT_EQ(r.err.find("[WinThreadManager] Destructor."), std::string::npos) << "the manager is never destroyed";
}

} // namespace
