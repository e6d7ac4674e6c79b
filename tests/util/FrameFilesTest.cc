// Frame-numbered file names: placeholder expansion and the path functions that read frame
// numbers back out of names, plus listing and directory creation on a real directory.
// Guards against placeholders that are misread (widths, signs, "%%", unclosed forms),
// frame numbers that do not round-trip through the wildcard form, and listings whose order
// depends on the file system.
#include "core/util/FrameFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <sys/time.h>
#include <vector>

using CIRUtils::CirString;
using CIRUtils::NO_FRAME;

namespace {

// One expansion case. The replacement is the text used for placeholders when the frame is
// NO_FRAME. The expected string is compared exactly, spaces included.
struct ExpandCase
{
    const char* pattern;
    int32_t frame;
    const char* replacement;
    const char* expected;
};

// Lets googletest print a parameter as its pattern and frame instead of raw bytes. A null pattern
// is shown as "(null)".
void
PrintTo(const ExpandCase& c, std::ostream* os)
{
    *os << (c.pattern ? c.pattern : "(null)") << " frame " << c.frame;
}

class ExpandFramePattern : public ::testing::TestWithParam<ExpandCase>
{
};

TEST_P(ExpandFramePattern, producesTheExpectedName)
{
    const ExpandCase& c = GetParam();
    EXPECT_STREQ(CIRUtils::expandFramePattern(c.pattern, c.frame, c.replacement).c_str(), c.expected)
        << "pattern " << c.pattern << " frame " << c.frame;
}

// "#" runs zero-pad to the run's length. "<frame>" has no width. In "<frameNN>" a leading 0 asks
// for zeros and otherwise spaces, and d, i, D, I, U and u are all accepted after "%". Worked
// cases: -1 through "%05u" prints as the unsigned 32-bit 4294967295. -3 through "%04d" gives
// "-003", with the sign counted in the width. Widths past 12 are capped, so 15 "#" or
// "%99999999999d" give 12 characters.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, ExpandFramePattern,
    ::testing::Values(
        ExpandCase{"sim_####.nex", 7, "", "sim_0007.nex"},
        ExpandCase{"sim_<frame>.nex", 7, "", "sim_7.nex"},
        ExpandCase{"sim_<frame05>.nex", 7, "", "sim_00007.nex"},
        ExpandCase{"sim_<frame5>.nex", 7, "", "sim_    7.nex"},
        ExpandCase{"sim_<frame0>.nex", 7, "", "sim_7.nex"},
        ExpandCase{"sim_%03d.vdb", 7, "", "sim_007.vdb"},
        ExpandCase{"sim_%d_%i_%D_%I_%U.vdb", 9, "", "sim_9_9_9_9_9.vdb"},
        ExpandCase{"f_%5d.nex", 42, "", "f_   42.nex"},
        ExpandCase{"f_%05u.nex", -1, "", "f_4294967295.nex"},
        ExpandCase{"f_%3u.nex", 5, "", "f_  5.nex"},
        ExpandCase{"f_%04d.nex", -3, "", "f_-003.nex"},
        ExpandCase{"f_%4d.nex", -3, "", "f_  -3.nex"},
        ExpandCase{"f_####.nex", -3, "", "f_-003.nex"},
        // A run of 15 "#" is one placeholder with the capped width.
        ExpandCase{"f_###############.nex", 7, "", "f_000000000007.nex"},
        ExpandCase{"f_<frame099>.nex", 7, "", "f_000000000007.nex"},
        ExpandCase{"f_%99999999999d.nex", 7, "", "f_           7.nex"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return "case" + std::to_string(info.index); });

// Placeholders are expanded only in the name after the last "/" or "\", so "out#" and "dir_##"
// stay as written. "%%" is kept as two characters, not collapsed. Anything incomplete or unknown
// is copied unchanged: an unclosed "<frame", "<framex>", "%x", the flag in "%-3d", a trailing "%".
// A null pattern gives the empty string.
INSTANTIATE_TEST_SUITE_P(
    TextAndDirectories, ExpandFramePattern,
    ::testing::Values(
        ExpandCase{"out#/a_##.nex", 7, "", "out#/a_07.nex"},
        ExpandCase{"dir_##/f_##.nex", 3, "", "dir_##/f_03.nex"},
        ExpandCase{"a\\b_#\\c_#.nex", 1, "", "a\\b_#\\c_1.nex"},
        ExpandCase{"f_%%d_#.nex", 4, "", "f_%%d_4.nex"},
        ExpandCase{"%%%d", 5, "", "%%5"},
        ExpandCase{"f_<frame.nex", 5, "", "f_<frame.nex"},
        ExpandCase{"f_<frame07", 5, "", "f_<frame07"},
        ExpandCase{"f_<framex>#.nex", 5, "", "f_<framex>5.nex"},
        ExpandCase{"f_%x.nex", 5, "", "f_%x.nex"},
        ExpandCase{"f_%5x#.nex", 3, "", "f_%5x3.nex"},
        ExpandCase{"f_%-3d.nex", 3, "", "f_%-3d.nex"},
        ExpandCase{"f%", 3, "", "f%"},
        ExpandCase{"plain.nex", 3, "", "plain.nex"},
        ExpandCase{nullptr, 3, "", ""}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return "case" + std::to_string(info.index); });

// With NO_FRAME every placeholder becomes the replacement, whatever its width. The replacement is
// cut to 15 characters, as the alphabet case shows, and a null replacement counts as empty.
// INT_MIN gives the empty text even though "*" is passed, while INT_MAX - 1 is formatted normally.
INSTANTIATE_TEST_SUITE_P(
    NoFrameAndUnsetFrame, ExpandFramePattern,
    ::testing::Values(
        ExpandCase{"sim_####.nex", NO_FRAME, "*", "sim_*.nex"},
        ExpandCase{"a_#_<frame>_%3d.nex", NO_FRAME, "*", "a_*_*_*.nex"},
        ExpandCase{"x_#.nex", NO_FRAME, "abcdefghijklmnopqrstuvwxyz", "x_abcdefghijklmno.nex"},
        ExpandCase{"x_#.nex", NO_FRAME, nullptr, "x_.nex"},
        ExpandCase{"f_####.nex", INT_MIN, "*", "f_.nex"},
        ExpandCase{"f_%05u.nex", INT_MIN, "*", "f_.nex"},
        ExpandCase{"f_%05u.nex", INT_MAX - 1, "", "f_2147483646.nex"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return "case" + std::to_string(info.index); });

TEST(FormatFrameNumber, signGoesBeforeZerosButAfterSpaces)
{
    struct Case
    {
        int32_t value;
        int width;
        bool zeroPad;
        const char* expected;
    };
    // The width includes the sign, padding never truncates ("12345" at width 3), widths above 12
    // are capped at 12, and a negative width acts as 0. INT_MIN gives the empty string, as in
    // expandFramePattern.
    const Case cases[] = {
        {-3, 4, true, "-003"},
        {-3, 3, false, " -3"},
        {-3, 1, true, "-3"},
        {7, 0, false, "7"},
        {0, 3, true, "000"},
        {12345, 3, true, "12345"},
        {INT_MAX, 0, false, "2147483647"},
        {-2147483647, 12, true, "-02147483647"},
        {5, 20, true, "000000000005"},
        {5, -4, true, "5"},
        {INT_MIN, 5, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(CIRUtils::formatFrameNumber(c.value, c.width, c.zeroPad).c_str(), c.expected)
            << c.value << " width " << c.width << " zeroPad " << c.zeroPad;
    }
}

TEST(HasFramePattern, onlyCompletePlaceholdersCount)
{
    struct Case
    {
        const char* pattern;
        bool expected;
    };
    // Unlike expandFramePattern, this also counts a placeholder in the directory part
    // ("dir#/a.nex"). An escaped "%%d", an unknown conversion or an unclosed or malformed "<frame"
    // do not count.
    const Case cases[] = {
        {"a_#.nex", true},          {"a_%d.nex", true},         {"a_%07U.nex", true},
        {"a_<frame>.nex", true},    {"a_<frame07>.nex", true},  {"dir#/a.nex", true},
        {"a.nex", false},           {"a_%%d.nex", false},       {"a_%x.nex", false},
        {"a_<frame.nex", false},    {"a_<framex>.nex", false},  {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIRUtils::hasFramePattern(c.pattern), c.expected) << (c.pattern ? c.pattern : "(null)");
    }
}

TEST(PathParts, extensionIsTheLowerCasedTextAfterTheLastDot)
{
    // The search for the last dot is not limited to the name part, so "a.b/c" yields "b/c". A
    // trailing dot, no dot or a null path all give the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"a/B.NEX", "nex"}, {"a.tar.Gz", "gz"}, {"a.b/c", "b/c"}, {"noext", ""}, {"x.", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(CIRUtils::fileExtension(c.first).c_str(), c.second) << (c.first ? c.first : "(null)");
    }
}

TEST(PathParts, splitPathCutsAfterTheLastSeparatorOfEitherKind)
{
    struct Case
    {
        const char* path;
        bool strip;
        const char* dir;
        const char* name;
    };
    // Without strip the directory keeps its trailing separator. With strip every trailing
    // separator goes, so "a\\b//" gives "a\\b" with an empty name, and "/x" gives an empty
    // directory.
    const Case cases[] = {
        {"a/b/c.nex", false, "a/b/", "c.nex"},
        {"a/b/c.nex", true, "a/b", "c.nex"},
        {"a/b\\c", false, "a/b\\", "c"},
        {"a\\b//", true, "a\\b", ""},
        {"c.nex", false, "", "c.nex"},
        {"/x", true, "", "x"},
        {nullptr, false, "", ""},
    };
    for (const Case& c : cases) {
        // The name starts as "junk" so that each case shows splitPath overwrites it, even with the
        // empty string.
        CirString name("junk");
        const CirString dir = CIRUtils::splitPath(c.path, &name, c.strip);
        EXPECT_STREQ(dir.c_str(), c.dir) << (c.path ? c.path : "(null)");
        EXPECT_STREQ(name.c_str(), c.name) << (c.path ? c.path : "(null)");
        // A null name pointer is accepted, and the returned directory must match the two-output
        // call.
        EXPECT_STREQ(CIRUtils::splitPath(c.path, nullptr, c.strip).c_str(), c.dir);
    }
}

TEST(FrameNumberFromName, readsTheNumberBeforeTheExtension)
{
    // Only the name part is read: "dir7/abc.nex" has no frame. Letters after the digits do not
    // stop the read ("x_12abc.nex" gives 12), and one "-" directly before the digits is the sign.
    // Values outside int32 give NO_FRAME, while "-2147483648" is read as INT_MIN.
    const std::pair<const char*, int32_t> cases[] = {
        {"a/b_-12.nex", -12},
        {"x_0042.nex", 42},
        {"12.nex", 12},
        {"x_12abc.nex", 12},
        {"f12.tar.gz", 12},
        {"x--5.nex", -5},
        {"x_-2147483648.nex", INT_MIN},
        {"a.b/c", NO_FRAME},
        {"abc.nex", NO_FRAME},
        {"dir7/abc.nex", NO_FRAME},
        {"noext", NO_FRAME},
        {"x_99999999999.nex", NO_FRAME},
        {"x_2147483648.nex", NO_FRAME},
        {nullptr, NO_FRAME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CIRUtils::frameNumberFromName(c.first), c.second) << (c.first ? c.first : "(null)");
    }
}

TEST(MatchFrameNumber, findsTheNumberThatEveryStarStandsFor)
{
    struct Case
    {
        const char* file;
        const char* wildcard;
        int32_t expected;
    };
    // The name parts of file and wildcard are walked together and each "*" must read a number.
    // Every star must read the same number ("a_12_13" fails). Names without a star, without a dot,
    // with non-digits or with values beyond int32 give NO_FRAME.
    const Case cases[] = {
        {"d/x_0012.nex", "d/x_*.nex", 12},
        {"d/x_12.nex", "d/x_*.nex", 12},
        {"x_-3.nex", "x_*.nex", -3},
        {"x_12.vdb", "x_*.nex", 12},           // the extensions are not compared
        {"dirA/x_5.nex", "dirB/x_*.nex", 5},   // the walk ends at the separators
        {"a_12_12.nex", "a_*_*.nex", 12},
        {"a_12_13.nex", "a_*_*.nex", NO_FRAME},
        {"y_0012.nex", "x_*.nex", NO_FRAME},
        {"x_ab.nex", "x_*.nex", NO_FRAME},
        {"x.nex", "x.nex", NO_FRAME},          // no star met
        {"x_12", "x_*", NO_FRAME},             // no dot
        {"x_99999999999.nex", "x_*.nex", NO_FRAME},
        // A "-" that the pattern itself writes before the number is not a sign.
        {"cache-0007.nex", "cache-*.nex", 7},
        {"cache--0007.nex", "cache-*.nex", -7},
        {nullptr, "x_*.nex", NO_FRAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIRUtils::matchFrameNumber(c.file, c.wildcard), c.expected)
            << (c.file ? c.file : "(null)") << " against " << c.wildcard;
    }
}

TEST(MatchFrameNumber, recoversEveryFrameFromItsExpandedName)
{
    // The patterns mix every placeholder kind, a dotted directory ("a.b/") and text after the
    // placeholder ("_v2"). 123456 is wider than "####", so the reader must not stop at the
    // pattern's width.
    const char* patterns[] = {"dir/x_####.nex", "cache-####.nex", "c-<frame>.vdb",
                              "s_%05d.nex", "a.b/s_<frame03>_v2.nex", "t_%u.nex"};
    const int32_t frames[] = {0, 7, -7, 123456, -42, 99999};
    for (const char* pattern : patterns) {
        const CirString wildcard = CIRUtils::expandFramePattern(pattern, NO_FRAME, "*");
        for (const int32_t frame : frames) {
            // Negative frames are skipped for "%u", which writes them as large unsigned values
            // that cannot read back as the same negative number.
            if (frame < 0 && std::string(pattern).find("%u") != std::string::npos) continue;
            const CirString name = CIRUtils::expandFramePattern(pattern, frame, "");
            EXPECT_EQ(CIRUtils::matchFrameNumber(name.c_str(), wildcard.c_str()), frame)
                << name.c_str() << " against " << wildcard.c_str();
        }
    }
}

// A directory with a few files, for listing and creating directories.
class FrameFilesOnDisk : public ::testing::Test
{
protected:
    // A fatal assertion inside a helper returns only from the helper, so a failed write still lets
    // the calling test go on.
    void touch(const std::string& name) { ASSERT_TRUE(nextest::writeFileBytes(mDir.file(name), {})); }

    std::vector<std::string> listed(const std::string& wildcard) const
    {
        // The CirArray of CirString is turned into std::vector<std::string> so that EXPECT_EQ can
        // compare and print whole listings.
        const CIRUtils::CirArray<CirString> list = CIRUtils::listFiles(wildcard.c_str());
        std::vector<std::string> out;
        for (const CirString& s : list) out.emplace_back(s.c_str());
        return out;
    }

    nextest::TempDir mDir;
};

TEST_F(FrameFilesOnDisk, listFilesMatchesTheNamePartAndSortsByName)
{
    for (const char* name : {"f_9.nex", "f_10.nex", "f_2.nex", "F_1.nex", "f_3.vdb", "g_1.nex", "f_11.nex"}) {
        touch(name);
    }
    const std::string d = mDir.path() + "/";
    // Sorting is by bytes, not by number: "f_10" and "f_11" come before "f_2". Results keep the
    // directory prefix exactly as given. "f_3.vdb" is left out because the extension is part of
    // the match.
    EXPECT_EQ(listed(d + "f_*.nex"),
              (std::vector<std::string>{d + "f_10.nex", d + "f_11.nex", d + "f_2.nex", d + "f_9.nex"}));
    EXPECT_EQ(listed(d + "f_?.nex"), (std::vector<std::string>{d + "f_2.nex", d + "f_9.nex"}));
    EXPECT_EQ(listed(d + "f_3.vdb"), (std::vector<std::string>{d + "f_3.vdb"}));
    // "F_1" sorts before "g_1" because capital letters come first in byte order. "*" matches
    // either case here because it stands for the differing letter.
    EXPECT_EQ(listed(d + "*_1.nex"), (std::vector<std::string>{d + "F_1.nex", d + "g_1.nex"}));
    EXPECT_TRUE(listed(d + "f_4.nex").empty());
    // A missing directory and a null wildcard both give an empty list, not an error.
    EXPECT_TRUE(listed(d + "missing/f_*.nex").empty());
    EXPECT_TRUE(CIRUtils::listFiles(nullptr).empty());
}

TEST_F(FrameFilesOnDisk, makeDirectoriesCreatesEveryMissingLevel)
{
    const std::string d = mDir.path();
    // Trailing separators mark the whole text as directories. The repeat call, backslash
    // separators and a trailing file name after the last separator are all checked below.
    EXPECT_TRUE(CIRUtils::makeDirectories((d + "/a/b/c/").c_str()));
    EXPECT_TRUE(nextest::fileExists(d + "/a/b/c"));
    EXPECT_TRUE(CIRUtils::makeDirectories((d + "/a/b/c/").c_str())) << "existing directories are fine";
    EXPECT_TRUE(CIRUtils::makeDirectories((d + "\\x\\y\\").c_str())) << "backslashes separate too";
    EXPECT_TRUE(nextest::fileExists(d + "/x/y"));
    EXPECT_TRUE(CIRUtils::makeDirectories((d + "/m/file.nex").c_str()));
    EXPECT_TRUE(nextest::fileExists(d + "/m"));
    EXPECT_FALSE(nextest::fileExists(d + "/m/file.nex")) << "the text after the last separator is a file name";
}

TEST_F(FrameFilesOnDisk, makeDirectoriesFailsWhenTheDirectoryCannotExist)
{
    touch("plain");
    const std::string d = mDir.path();
    EXPECT_FALSE(CIRUtils::makeDirectories((d + "/plain/sub/").c_str())) << "a file stands in the way";
    // 300 characters exceed the 255-byte Linux name limit, and 5000 characters exceed the
    // 4096-byte Linux path limit.
    EXPECT_FALSE(CIRUtils::makeDirectories((d + "/" + std::string(300, 'n') + "/").c_str()))
        << "a component longer than any name";
    EXPECT_FALSE(CIRUtils::makeDirectories((d + "/" + std::string(5000, 'p') + "/").c_str()))
        << "a path longer than any path";
    EXPECT_FALSE(CIRUtils::makeDirectories(nullptr));
}

TEST_F(FrameFilesOnDisk, modificationTimeIsTheFilesMtimeOrZero)
{
    touch("t.nex");
    const std::string path = mDir.file("t.nex");
    // Access time 1000000000 and modification time 1234567890 are set to different values, so the
    // check shows which of the two fileModificationTime returns.
    const struct timeval times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    EXPECT_EQ(CIRUtils::fileModificationTime(path.c_str()), 1234567890);
    EXPECT_EQ(CIRUtils::fileModificationTime(mDir.file("missing.nex").c_str()), 0);
    // Both a missing file and a null path give 0 rather than an error code.
    EXPECT_EQ(CIRUtils::fileModificationTime(nullptr), 0);
}

} // namespace
