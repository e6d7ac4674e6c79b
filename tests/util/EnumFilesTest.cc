// The file enumerator on real directories: which file it keeps for a wanted frame in each
// mode, the fallback for nex numbers of another width, plain paths, and what a derived
// enumerator is offered. Guards against nondeterministic choices among equally near files
// and wrong choices when frame distances do not fit 32 bits.
#include "core/util/EnumFiles.h"
#include "core/util/FrameFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

using CIRUtils::NO_FRAME;
using CirrexEnum::EnumFiles;

namespace {

class EnumFilesTest : public ::testing::Test
{
protected:
    void touch(std::initializer_list<const char*> names)
    {
        for (const char* name : names) ASSERT_TRUE(nextest::writeFileBytes(mDir.file(name), {}));
    }

    std::string pattern(const char* name) const { return mDir.file(name); }

    nextest::TempDir mDir;
};

struct FindCase
{
    std::vector<const char*> files;
    const char* pattern;
    int32_t wanted;
    int32_t exactOnly;
    int mode;
    const char* expectedFile; ///< null: nothing found
    int32_t expectedFrame;
};

void
PrintTo(const FindCase& c, std::ostream* os)
{
    *os << c.pattern << " wanted " << c.wanted << " exactOnly " << c.exactOnly << " mode " << c.mode;
}

class EnumFilesFind : public EnumFilesTest, public ::testing::WithParamInterface<FindCase>
{
};

TEST_P(EnumFilesFind, keepsTheExpectedFile)
{
    const FindCase& c = GetParam();
    for (const char* f : c.files) ASSERT_TRUE(nextest::writeFileBytes(mDir.file(f), {}));
    EnumFiles e(c.wanted, c.exactOnly);
    e.find(pattern(c.pattern).c_str(), c.mode);
    if (c.expectedFile == nullptr) {
        EXPECT_STREQ(e.foundPath.c_str(), "") << "found frame " << e.foundFrame;
    } else {
        EXPECT_EQ(std::string(e.foundPath.c_str()), mDir.file(c.expectedFile));
        EXPECT_EQ(e.foundFrame, c.expectedFrame);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EnumFilesFind,
    ::testing::Values(
        // Nearest frame.
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 5, 0, 1, "x_0003.nex", 3},
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 7, 0, 1, "x_0008.nex", 8},
        FindCase{{"x_0004.nex", "x_0006.nex"}, "x_####.nex", 5, 0, 1, "x_0004.nex", 4},
        // Equally near: the first in byte order of the names wins, whatever the frame order.
        FindCase{{"x_9.vdb", "x_11.vdb"}, "x_<frame>.vdb", 10, 0, 1, "x_11.vdb", 11},
        // Exact frame only.
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 5, 1, 1, nullptr, 0},
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 8, 1, 1, "x_0008.nex", 8},
        // Mode 2 looks up the wanted frame's own name.
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 8, 1, 2, "x_0008.nex", 8},
        FindCase{{"x_0003.nex", "x_0008.nex"}, "x_####.nex", 5, 1, 2, nullptr, 0},
        FindCase{{"s_0003.vdb", "s_0008.vdb"}, "s_####.vdb", 3, 1, 2, "s_0003.vdb", 3},
        // Mode 1 keeps only names the pattern reproduces; mode 0 takes every listed file.
        FindCase{{"x_0003.nex", "x_7.nex"}, "x_####.nex", 7, 0, 1, "x_0003.nex", 3},
        FindCase{{"x_0003.nex", "x_7.nex"}, "x_####.nex", 7, 0, 0, "x_7.nex", 7},
        // nex numbers written with another width than the placeholder's.
        FindCase{{"x_12.nex", "x_13.nex"}, "x_####.nex", 12, 0, 1, "x_12.nex", 12},
        FindCase{{"x_12.nex", "x_13.nex"}, "x_####.nex", 13, 1, 2, "x_13.nex", 13},
        FindCase{{"x_12.nex", "x_-5.nex"}, "x_####.nex", -5, 1, 1, "x_-5.nex", -5},
        FindCase{{"y_12.vdb", "y_13.vdb"}, "y_####.vdb", 12, 0, 1, nullptr, 0},
        // A single listed file is taken by its number alone.
        FindCase{{"x_12.nex"}, "x_####.nex", 12, 1, 1, "x_12.nex", 12},
        // Distances beyond 32 bits.
        FindCase{{"f_-2000000000.nex", "f_1000000000.nex"}, "f_<frame>.nex", 2000000000, 0, 1,
                 "f_1000000000.nex", 1000000000},
        FindCase{{"f_-5.nex", "f_5.nex"}, "f_<frame>.nex", INT_MIN, 0, 1, "f_-5.nex", -5}));

TEST_F(EnumFilesTest, plainPathIsFoundAsItself)
{
    touch({"plain.vdb"});
    ASSERT_EQ(::mkdir(mDir.file("shot#3").c_str(), 0777), 0);
    ASSERT_TRUE(nextest::writeFileBytes(mDir.file("shot#3/a.vdb"), {}));

    for (const char* name : {"plain.vdb", "shot#3/a.vdb"}) {
        const std::string path = mDir.file(name);
        EnumFiles e(5, 0);
        EXPECT_TRUE(e.find(path.c_str(), 1)) << name;
        EXPECT_EQ(std::string(e.foundPath.c_str()), path);
        EXPECT_EQ(e.foundFrame, INT_MIN) << "a plain path has no frame";
    }

    EnumFiles missing(5, 0);
    EXPECT_FALSE(missing.find(mDir.file("missing.vdb").c_str(), 1));
    EXPECT_STREQ(missing.foundPath.c_str(), "");
    EXPECT_FALSE(missing.find(nullptr, 1));
}

TEST_F(EnumFilesTest, emptyListingIsNotFound)
{
    EnumFiles e(5, 0);
    EXPECT_FALSE(e.find(pattern("x_####.nex").c_str(), 1));
    EXPECT_STREQ(e.foundPath.c_str(), "");
}

TEST_F(EnumFilesTest, defaultConstructionWantsNoFrameExactly)
{
    const EnumFiles e;
    EXPECT_EQ(e.wantedFrame, INT_MIN);
    EXPECT_EQ(e.exactOnly, 1);
    EXPECT_EQ(e.foundFrame, INT_MIN);
    EXPECT_TRUE(e.foundPath.empty());
}

TEST_F(EnumFilesTest, onFileKeepsTheNearerFileAndNeverTheSameFrameTwice)
{
    EnumFiles e(10, 0);
    EXPECT_EQ(e.onFile(NO_FRAME, "none"), NO_FRAME);
    EXPECT_TRUE(e.foundPath.empty()) << "NO_FRAME is ignored";
    e.onFile(4, "a");
    e.onFile(16, "b");
    EXPECT_STREQ(e.foundPath.c_str(), "a") << "equally near: the first stays";
    e.onFile(4, "c");
    EXPECT_STREQ(e.foundPath.c_str(), "a") << "the kept frame is not taken again";
    EXPECT_EQ(e.onFile(9, "d"), 9);
    EXPECT_STREQ(e.foundPath.c_str(), "d");
    EXPECT_EQ(e.foundFrame, 9);

    EnumFiles exact(10, 1);
    exact.onFile(9, "a");
    EXPECT_TRUE(exact.foundPath.empty());
    exact.onFile(10, "b");
    exact.onFile(10, "c");
    EXPECT_STREQ(exact.foundPath.c_str(), "b");
}

// Records what the enumerator offers, as an enumerator that visits every file does.
class Recorder : public EnumFiles
{
public:
    void onStart(const char* pattern, int mode) override { starts.emplace_back(pattern, mode); }
    int onFile(int frame, const char* path) override
    {
        offered.emplace_back(frame, path);
        return 1;
    }

    std::vector<std::pair<std::string, int>> starts;
    std::vector<std::pair<int, std::string>> offered;
};

TEST_F(EnumFilesTest, derivedEnumeratorIsOfferedEveryFileThePatternReproduces)
{
    touch({"s_0002.vdb", "s_0001.vdb", "s_03.vdb", "s_0004.nex", "t_0005.vdb"});
    const std::string p = pattern("s_####.vdb");
    Recorder r;
    EXPECT_TRUE(r.find(p.c_str(), -1));
    ASSERT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.starts[0], std::make_pair(p, -1));
    const std::vector<std::pair<int, std::string>> expected = {{1, mDir.file("s_0001.vdb")},
                                                               {2, mDir.file("s_0002.vdb")}};
    EXPECT_EQ(r.offered, expected);

    Recorder all;
    all.find(p.c_str(), 0);
    const std::vector<std::pair<int, std::string>> expectedAll = {
        {1, mDir.file("s_0001.vdb")}, {2, mDir.file("s_0002.vdb")}, {3, mDir.file("s_03.vdb")}};
    EXPECT_EQ(all.offered, expectedAll) << "mode 0: every listed file, in byte order";
}

} // namespace
