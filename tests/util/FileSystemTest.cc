// The Linux file-system layer under the file-name functions: the wildcard matcher (the
// heart of every listing), directory listing and creation results, and opening by path.
#include "core/platform/FileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = nex::platform;

namespace {

// Each case is a pattern, a name and the expected answer. Matching covers the whole name: "a*c"
// rejects "abcd", "*" and "**" accept the empty name, "?" needs exactly one character, and a null
// pattern or a null name answers false.
TEST(WildcardMatch, starAndQuestionMarkOnWholeNames)
{
    struct Case
    {
        const char* pattern;
        const char* name;
        bool expected;
    };
    // Worked case "*ab" on "aab": if the star first takes all of "aab", nothing is left for "ab".
    // The matcher has to shorten the star to "a" before the tail can match.
    const Case cases[] = {
        {"*", "", true},
        {"*", "abc", true},
        {"**", "x", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*c", "abc", true},
        {"a*c", "ac", true},
        {"a*c", "abcd", false},
        {"*ab", "aab", true},            // the star must give back what it took
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"x_*.nex", "x_0012.nex", true},
        {"x_*.nex", "x_0012.nex.bak", false},
        {"*.nex", "x.NEX", false},       // case-sensitive
        {"x_0012.nex", "x_0012.nex", true},
        {"x_0012.nex", "x_0012.ne", false},
        {nullptr, "a", false},
        {"a", nullptr, false},
    };
    for (const Case& c : cases) {
        // Null pointers are printed as "(null)", since streaming a null char pointer is undefined.
        EXPECT_EQ(fs::wildcardMatch(c.pattern, c.name), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " vs " << (c.name ? c.name : "(null)");
    }
}

TEST(WildcardMatch, manyStarsOnALongNameFinish)
{
    // A naive recursive matcher takes exponential time here; this one must simply answer.
    const std::string name(2000, 'a');
    // Both patterns run on the same 2000-character name. One ends in "b" and must fail, the other
    // ends in "a" and must succeed, so a matcher that always gives one answer is caught too.
    EXPECT_FALSE(fs::wildcardMatch("*a*a*a*a*a*a*a*a*a*a*b", name.c_str()));
    EXPECT_TRUE(fs::wildcardMatch("*a*a*a*a*a*a*a*a*a*a*a", name.c_str()));
}

TEST(FileSystem, listDirectoryGivesEveryEntryButDots)
{
    nextest::TempDir dir;
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("one"), {}));
    ASSERT_TRUE(nextest::writeFileBytes(dir.file(".hidden"), {}));
    ASSERT_EQ(fs::createDirectory(dir.file("sub").c_str()), fs::CreateDirectoryResult::Created);
    // The vector starts with "kept" to show that listing appends instead of clearing. Hidden names
    // are listed and only "." and ".." are left out. Sorting removes the file system's own order.
    std::vector<std::string> names{"kept"};
    ASSERT_TRUE(fs::listDirectory(dir.path().c_str(), names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "kept", "one", "sub"}));

    std::vector<std::string> none;
    // A missing path and a path naming a regular file both return false and append nothing.
    EXPECT_FALSE(fs::listDirectory(dir.file("missing").c_str(), none));
    EXPECT_FALSE(fs::listDirectory(dir.file("one").c_str(), none));
    EXPECT_TRUE(none.empty());
}

TEST(FileSystem, createDirectoryTellsWhyItDidNotCreate)
{
    nextest::TempDir dir;
    const std::string sub = dir.file("sub/");
    EXPECT_EQ(fs::createDirectory(sub.c_str()), fs::CreateDirectoryResult::Created);
    EXPECT_TRUE(fs::isDirectory(sub.c_str()));
    EXPECT_EQ(fs::createDirectory(sub.c_str()), fs::CreateDirectoryResult::AlreadyExists);
    // A 300-character component is longer than the 255-byte name limit of Linux file systems, and
    // it is reported as InvalidName, not Failed. A missing parent gives Failed, so only the last
    // level is created.
    EXPECT_EQ(fs::createDirectory(dir.file(std::string(300, 'n')).c_str()),
              fs::CreateDirectoryResult::InvalidName);
    EXPECT_EQ(fs::createDirectory(""), fs::CreateDirectoryResult::InvalidName);
    EXPECT_EQ(fs::createDirectory(nullptr), fs::CreateDirectoryResult::InvalidName);
    EXPECT_EQ(fs::createDirectory(dir.file("missing/sub").c_str()), fs::CreateDirectoryResult::Failed);
}

TEST(FileSystem, openFileTakesTheUtf8PathAsItIs)
{
    nextest::TempDir dir;
    const std::string path = dir.file("d\xC3\xA9j\xC3\xA0_0001.nex");
    FILE* f = fs::openFile(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    EXPECT_EQ(nextest::readFileBytes(path), (std::vector<unsigned char>{'a', 'b', 'c'}));
    EXPECT_EQ(fs::openFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(fs::openFile(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(fs::openFile(dir.file("missing").c_str(), "rb"), nullptr);
    EXPECT_GT(fs::modificationTime(path.c_str()), 0);
}

} // namespace
