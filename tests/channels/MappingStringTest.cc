// Mapping strings: parse and compose, the caller-buffer rule of the loader's string
// exports, and the compose/decompose entry points built on them. Guards against reading
// past a text that ends inside an entry, buffers overrun by one, and a cut result reported
// as complete.
#include "core/channels/MappingString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using CacheIO::GridMapping;
using CacheIO::GridMappingList;

namespace {

using Pairs = std::vector<std::pair<int, std::string>>;

// Runs the parser on one text, requires it to report 1, and flattens the list into (channel, name)
// pairs. Every parsed entry must carry a scale of exactly 1.0f, because the text has no scale
// field.
Pairs
parsed(const char* text)
{
    GridMappingList list;
    EXPECT_EQ(CacheIO::parseMappingString(text, list), 1);
    Pairs out;
    for (const GridMapping& m : list) {
        out.emplace_back(m.channel, m.name.c_str());
        EXPECT_EQ(m.scale, 1.0f);
    }
    return out;
}

// Each row gives a text and the entries the parser must produce. The overflow row expects
// out-of-range channels to be clamped, for example 99999999999 becomes INT_MAX.
TEST(ParseMappingString, readsEntriesAsWritten)
{
    struct Case
    {
        const char* text;
        Pairs expected;
    };
    const Case cases[] = {
        {"2,density;1,temperature;4,vel(x);", {{2, "density"}, {1, "temperature"}, {4, "vel(x)"}}},
        {"", {}},
        {nullptr, {}},
        // The channel is read as atoi reads it.
        {"x,a;", {{0, "a"}}},
        {"-3,a;", {{-3, "a"}}},
        {"  \t7,a;", {{7, "a"}}},
        {"+5,a;", {{5, "a"}}},
        {"12abc,a;", {{12, "a"}}},
        {"- 4,a;", {{0, "a"}}},
        {",a;", {{0, "a"}}},
        {"99999999999,a;-99999999999,b;", {{INT_MAX, "a"}, {INT_MIN, "b"}}},
        // Names are taken byte for byte, commas and blanks included.
        {"2, a b ;3,x,y;", {{2, " a b "}, {3, "x,y"}}},
        {"2,;", {{2, ""}}},
        // Nothing is checked: duplicates and channels outside 0..31 stay.
        {"2,d;2,d;40,e;", {{2, "d"}, {2, "d"}, {40, "e"}}},
    };
    // A null text is shown as "(null)" in the failure message, because streaming a null char
    // pointer is not allowed.
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

// Texts that end inside an entry: a trailing name without ";" is still taken, but a channel with
// no "," after it yields no entry.
TEST(ParseMappingString, stopsAtTheEndOfATextCutInsideAnEntry)
{
    struct Case
    {
        const char* text;
        Pairs expected;
    };
    const Case cases[] = {
        {"2,density", {{2, "density"}}},        // no ";": the rest is the name
        {"2,density;4,vel", {{2, "density"}, {4, "vel"}}},
        {"2,", {{2, ""}}},
        {"2,density;4", {{2, "density"}}},      // no ",": no entry
        {"2", {}},
        {"2,density;;", {{2, "density"}}},      // ";" alone has no ","
    };
    for (const Case& c : cases) {
        // Copy into a block of exactly the text's size so that any read past the end is
        // caught by the address sanitizer.
        const size_t n = std::strlen(c.text) + 1;
        // The copy includes the terminator (n = strlen + 1), so the parser reaches the real end of
        // the block and nothing past it.
        std::vector<char> exact(c.text, c.text + n);
        EXPECT_EQ(parsed(exact.data()), c.expected) << c.text;
    }
}

// The second call adds to the list rather than replacing it, so two one-entry texts give two
// entries, with "b" at index 1.
TEST(ParseMappingString, appendsToWhatTheListHolds)
{
    GridMappingList list;
    CacheIO::parseMappingString("1,a;", list);
    CacheIO::parseMappingString("2,b;", list);
    ASSERT_EQ(list.size(), 2);
    EXPECT_STREQ(list[1].name.c_str(), "b");
}

// Composing and then parsing must give back the same pairs, including the negative channel, the
// out-of-range channel, the empty name and the duplicate. The scale of 0.25 is dropped, so parsing
// yields 1.0 again.
TEST(ComposeMappingString, roundTripsThroughTheParser)
{
    GridMappingList list;
    const Pairs entries = {{2, "density"}, {-3, "neg"}, {40, "vel(x)"}, {0, ""}, {2, "density"}};
    for (const auto& e : entries) {
        GridMapping m;
        m.channel = e.first;
        m.name = e.second.c_str();
        m.scale = 0.25f; // scales are not part of the text
        list.append(m);
    }
    // The target starts with "old text" so the test can show that composing replaces the text
    // instead of adding to it.
    CIRUtils::CirString text("old text");
    EXPECT_EQ(CacheIO::composeMappingString(list, text), 1);
    EXPECT_STREQ(text.c_str(), "2,density;-3,neg;40,vel(x);0,;2,density;");
    EXPECT_EQ(parsed(text.c_str()), entries);

    // An empty list still succeeds and leaves an empty string.
    EXPECT_EQ(CacheIO::composeMappingString(GridMappingList(), text), 1);
    EXPECT_STREQ(text.c_str(), "");
}

TEST(ComposeMappingString, nativeDefaultString)
{
    EXPECT_STREQ(CacheIO::nativeDefaultMappingString().c_str(),
                 "1,Temperature_cir;2,Smoke_cir;4,VelocityX_cir;5,VelocityY_cir;6,VelocityZ_cir;"
                 "7,ColorR_cir;8,ColorG_cir;9,ColorB_cir;10,Fuel_cir;14,WaveletEnergy_cir;"
                 "19,WaveletU_cir;20,WaveletV_cir;21,WaveletW_cir;15,AdvectionOriginX_cir;"
                 "16,AdvectionOriginY_cir;17,AdvectionOriginZ_cir;");
}

// A caller buffer with guard bytes on both sides, to see exactly what was written.
struct GuardedBuffer
{
    // The buffer is size bytes with 8 guard bytes on each side, all set to '#'. A negative size is
    // treated as 0, which leaves only the two guards.
    explicit GuardedBuffer(int size) : bytes(static_cast<size_t>(size > 0 ? size : 0) + 2 * kGuard, '#') {}

    char* data() { return bytes.data() + kGuard; }
    // The size must be positive here, because a negative int would turn into a huge size_t. The
    // test calls this only when size > 0.
    std::string written(int size) const { return std::string(bytes.data() + kGuard, static_cast<size_t>(size)); }
    // The check looks at the 8 bytes before data() and the 8 bytes just after its size bytes.
    bool guardsIntact(int size) const
    {
        const size_t n = static_cast<size_t>(size > 0 ? size : 0);
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes[i] != '#' || bytes[kGuard + n + i] != '#') return false;
        }
        return true;
    }

    static constexpr size_t kGuard = 8;
    std::vector<char> bytes;
};

// "abcd" needs 5 bytes. A smaller buffer gets as many characters as fit plus a terminator, and the
// result is 0. For example, size 4 gives "abc\0". Size 7 writes 5 bytes and leaves the last 2
// untouched. Sizes 0 and -5 write nothing at all.
TEST(CallerBuffer, copiesWhatFitsAndSaysWhetherItWasAll)
{
    struct Case
    {
        int size;
        int expectedResult;
        const char* expectedBytes; ///< the size bytes after the call ('#' untouched)
    };
    const Case cases[] = {
        {0, 0, ""},
        {-5, 0, ""},
        {1, 0, "\0"},
        {3, 0, "ab\0"},
        {4, 0, "abc\0"},
        {5, 1, "abcd\0"},
        {7, 1, "abcd\0##"},
    };
    for (const Case& c : cases) {
        GuardedBuffer b(c.size);
        EXPECT_EQ(CacheIO::copyToCallerBuffer("abcd", b.data(), c.size), c.expectedResult) << c.size;
        if (c.size > 0) {
            EXPECT_EQ(b.written(c.size), std::string(c.expectedBytes, static_cast<size_t>(c.size))) << c.size;
        }
        EXPECT_TRUE(b.guardsIntact(c.size)) << c.size;
    }
    GuardedBuffer b(4);
    // A null source counts as an empty string: it writes a single terminator and reports complete.
    EXPECT_EQ(CacheIO::copyToCallerBuffer(nullptr, b.data(), 4), 1);
    EXPECT_EQ(b.data()[0], '\0');
    // A null destination reports 0.
    EXPECT_EQ(CacheIO::copyToCallerBuffer("abc", nullptr, 4), 0);
}

TEST(ComposeToBuffer, cutsAtTheBufferSize)
{
    const int channels[] = {2, 4};
    const char* const names[] = {"density", "vel(x)"};
    // 19 characters: the whole string needs 20 bytes with its terminator.
    const std::string full = "2,density;4,vel(x);";
    ASSERT_EQ(full.size(), 19u);

    struct Case
    {
        int size;
        int expectedResult;
        std::string expectedText;
    };
    // Size 19 is one byte short of full. It holds the first 18 characters plus a terminator and
    // reports 0, so a cut result is never reported as complete. Size 1 holds only the terminator.
    const Case cases[] = {
        {64, 1, full},
        {20, 1, full},
        {19, 0, full.substr(0, 18)},
        {18, 0, full.substr(0, 17)},
        {1, 0, ""},
    };
    for (const Case& c : cases) {
        GuardedBuffer b(c.size);
        EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(b.data(), c.size, channels, names, 2), c.expectedResult)
            << c.size;
        EXPECT_EQ(std::string(b.data()), c.expectedText) << c.size;
        EXPECT_TRUE(b.guardsIntact(c.size)) << c.size;
    }

    // With size 0 the buffer is never read as a string. Only the guards are checked.
    GuardedBuffer none(0);
    EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(none.data(), 0, channels, names, 2), 0);
    EXPECT_TRUE(none.guardsIntact(0)) << "size 0 writes nothing";
}

// A null name, or a null names array, composes as an empty name. A zero or negative count, or a
// null channels array, overwrites "junk" with an empty string and still returns 1.
TEST(ComposeToBuffer, nullNamesAndEmptyCounts)
{
    char buffer[32];
    const int channels[] = {3, 5};
    const char* const names[] = {nullptr, "b"};
    EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(buffer, 32, channels, names, 2), 1);
    EXPECT_STREQ(buffer, "3,;5,b;");
    EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(buffer, 32, channels, nullptr, 2), 1);
    EXPECT_STREQ(buffer, "3,;5,;");
    for (int count : {0, -1}) {
        std::strcpy(buffer, "junk");
        EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(buffer, 32, channels, names, count), 1);
        EXPECT_STREQ(buffer, "");
    }
    std::strcpy(buffer, "junk");
    EXPECT_EQ(CacheIO::composeChannelMappingsToBuffer(buffer, 32, nullptr, names, 2), 1);
    EXPECT_STREQ(buffer, "");
}

// Result 1 means the whole entry fits, 0 means the name was cut, and -1 means there is no entry at
// that index. For example, size 4 for "vel(x)" gives "vel" and 0, while size 8 fits "density" plus
// its terminator and gives 1.
TEST(DecomposeString, givesOneEntryPerIndexThenMinusOne)
{
    struct Case
    {
        const char* text;
        int index;
        int size;
        int expectedResult;
        int expectedChannel; ///< meaningful when the result is not -1
        const char* expectedName;
    };
    const Case cases[] = {
        {"2,density;", 0, 32, 1, 2, "density"},
        {"2,density;", 1, 32, -1, 0, ""},
        {"2,density;", -1, 32, -1, 0, ""},
        {"2,density;4,vel(x);", 1, 32, 1, 4, "vel(x)"},
        {"2,density;4,vel(x);", 1, 4, 0, 4, "vel"},
        {"2,density;4,vel(x);", 0, 8, 1, 2, "density"},
        {"2,density;4,vel(x);", 0, 7, 0, 2, "densit"},
        {"", 0, 32, -1, 0, ""},
        {nullptr, 0, 32, -1, 0, ""},
    };
    for (const Case& c : cases) {
        GuardedBuffer b(c.size);
        // The channel starts at -77 so the test can detect whether a missing entry writes to it.
        int channel = -77;
        EXPECT_EQ(CacheIO::decomposeChannelMappingsString(&channel, b.data(), c.size, c.text, c.index),
                  c.expectedResult)
            << (c.text ? c.text : "(null)") << " index " << c.index;
        EXPECT_TRUE(b.guardsIntact(c.size));
        if (c.expectedResult == -1) {
            EXPECT_EQ(channel, -77) << "nothing is written for a missing entry";
            // The first name byte must still be '#', which shows the buffer was not touched when
            // the result is -1.
            EXPECT_EQ(b.data()[0], '#');
        } else {
            EXPECT_EQ(channel, c.expectedChannel);
            EXPECT_EQ(std::string(b.data()), c.expectedName);
        }
    }
}

// The loop composes four entries, then decodes them by index until -1. The repeated channel 2
// comes back with its own name each time, and exactly four entries are recovered.
TEST(DecomposeString, hostLoopRecoversEveryEntry)
{
    const int channels[] = {2, 1, 4, 2};
    const char* const names[] = {"density", "temperature", "vel(x)", "Smoke"};
    char text[128];
    ASSERT_EQ(CacheIO::composeChannelMappingsToBuffer(text, sizeof text, channels, names, 4), 1);
    int index = 0;
    int channel = 0;
    char name[32];
    while (CacheIO::decomposeChannelMappingsString(&channel, name, sizeof name, text, index) != -1) {
        ASSERT_LT(index, 4);
        EXPECT_EQ(channel, channels[index]);
        EXPECT_STREQ(name, names[index]);
        ++index;
    }
    EXPECT_EQ(index, 4);
    // Passing a null channel pointer still decodes the name and reports 1.
    EXPECT_EQ(CacheIO::decomposeChannelMappingsString(nullptr, name, sizeof name, text, 0), 1)
        << "a null channel pointer is not written";
}

} // namespace
