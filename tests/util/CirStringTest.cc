// CirString: the block header and growth rule, the file form, and the text operations.
#include "core/util/CirString.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>

using CIRUtils::CirString;

namespace {

TEST(CirString, growthRule)
{
    CirString s;
    // A new string already has capacity 2 at length 0, and c_str() gives an empty string, not
    // null.
    EXPECT_EQ(s.capacity(), 2);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");
    s.reserve(30);
    EXPECT_EQ(s.capacity(), 35);
    s.reserve(34);
    EXPECT_EQ(s.capacity(), 35) << "no new block while L < capacity";
    // 35 is not below the capacity 35, so a block is added: 35 + 6 = 41.
    s.reserve(35);
    EXPECT_EQ(s.capacity(), 35 + (52 >> 3));
}

TEST(CirString, textOperations)
{
    CirString s("Hello");
    s.append(", ").append(CirString("World")).append('!');
    EXPECT_STREQ(s.c_str(), "Hello, World!");
    EXPECT_EQ(s.length(), 13);
    EXPECT_EQ(s.lastChar(), '!');
    s.dropLast();
    EXPECT_STREQ(s.c_str(), "Hello, World");
    s.toLower();
    EXPECT_STREQ(s.c_str(), "hello, world");
    // A negative length empties the string.
    s.truncate(-4);
    EXPECT_TRUE(s.empty());
    // lastChar of an empty string is 0, and dropLast on it changes nothing.
    EXPECT_EQ(s.lastChar(), 0);
    s.dropLast();
    EXPECT_EQ(s.length(), 0);
    s.append(s); // self-append of the empty string
    s = "ab";
    // Self-append reads its source while the buffer holding it may grow: "ab" becomes "abab".
    s.append(s);
    EXPECT_STREQ(s.c_str(), "abab");
    // The source is a pointer into s's own buffer, "bab", appended to "abab" to give "ababbab".
    s.append(s.c_str() + 1);
    EXPECT_STREQ(s.c_str(), "ababbab");
    s.truncate(100);
    EXPECT_EQ(s.length(), 7) << "truncate only shortens";
}

TEST(CirString, formatMeasuresFirst)
{
    CirString s;
    // The result is measured before it is written, so all 14 characters fit; a later, shorter
    // format replaces the text whole.
    s.format("%s_%04d.%s", "frame", 7, "nex");
    EXPECT_STREQ(s.c_str(), "frame_0007.nex");
    EXPECT_EQ(s.length(), 14);
    s.format("%d", 1);
    EXPECT_STREQ(s.c_str(), "1");
}

TEST(CirString, equality)
{
    CirString empty;
    // The empty string equals both null and "", while a non-empty one equals neither null nor a
    // prefix or extension of itself.
    EXPECT_TRUE(empty.equals(nullptr));
    EXPECT_TRUE(empty.equals(""));
    CirString s("abc");
    EXPECT_FALSE(s.equals(nullptr));
    EXPECT_TRUE(s.equals("abc"));
    EXPECT_FALSE(s.equals("abcd"));
    EXPECT_FALSE(s.equals("ab"));
    EXPECT_TRUE(s == CirString("abc"));
    CirString copy(s);
    EXPECT_TRUE(copy == s);
    s = nullptr;
    EXPECT_TRUE(s.empty());
}

TEST(CirString, fileFormIsInt32LengthThenBytes)
{
    nextest::TempDir dir;
    const std::string path = dir.file("s.bin");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(CirString("abc").writeToFile(f));
        EXPECT_TRUE(CirString().writeToFile(f));
        std::fclose(f);
    }
    const auto bytes = nextest::readFileBytes(path);
    // Each string is its length field followed by its bytes with no terminator; the empty string
    // writes the length field alone.
    EXPECT_EQ(bytes, (std::vector<unsigned char>{3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}));

    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CirString a, b("will be replaced"), c;
    EXPECT_TRUE(a.readFromFile(f));
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_TRUE(b.readFromFile(f));
    EXPECT_TRUE(b.empty());
    // The third read fails because the file has ended.
    EXPECT_FALSE(c.readFromFile(f)) << "nothing left to read";
    std::fclose(f);
}

TEST(CirString, lyingLengthFailsWithoutAllocating)
{
    nextest::TempDir dir;
    const std::string path = dir.file("s.bin");
    // Length 0x7FFFFFF0 with three bytes behind it, and a negative length.
    for (const auto& bytes : {std::vector<unsigned char>{0xF0, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'},
                              std::vector<unsigned char>{0xFE, 0xFF, 0xFF, 0xFF, 'a'}}) {
        ASSERT_TRUE(nextest::writeFileBytes(path, bytes));
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CirString s;
        // The second argument limits the accepted length; both claims fail against it without
        // reserving their size, as the capacity staying under 100 shows.
        EXPECT_FALSE(s.readFromFile(f, 3));
        std::fclose(f);
        EXPECT_LT(s.capacity(), 100);
    }
    // A length within the limit but beyond the file's end is a short read.
    ASSERT_TRUE(nextest::writeFileBytes(path, {5, 0, 0, 0, 'a', 'b'}));
    FILE* f = std::fopen(path.c_str(), "rb");
    CirString s;
    // A claimed length of 5 with only two bytes behind it fails, and the string is left empty
    // rather than holding "ab".
    EXPECT_FALSE(s.readFromFile(f));
    EXPECT_TRUE(s.empty());
    std::fclose(f);
}

} // namespace
