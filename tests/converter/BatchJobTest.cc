// Splitting a frame range into the parts of a job array, and reading the part argument.
#include "converter/BatchJob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using nexconvert::chunkRange;
using nexconvert::IndexRange;
using nexconvert::parseChunk;

// Collects the size of parts 1 to count in order, so a whole split can be compared against one
// expected table; part indexes start at 1, as parseChunk requires.
std::vector<int64_t>
partSizes(int64_t total, int64_t count)
{
    std::vector<int64_t> sizes;
    for (int64_t i = 1; i <= count; ++i) sizes.push_back(chunkRange(total, i, count).size());
    return sizes;
}

// Worked example for 10 frames in 4 parts: 10 / 4 = 2 frames each, and 10 % 4 = 2 parts get one
// more, so parts 1 and 2 hold 3 and parts 3 and 4 hold 2, which sums back to 10.
TEST(ChunkRange, splitsIntoSizesThatDifferByOneWithTheLongerPartsFirst)
{
    struct Case
    {
        int64_t total, count;
        std::vector<int64_t> sizes;
    };
    const Case cases[] = {
        {12, 4, {3, 3, 3, 3}},       // even split
        {10, 4, {3, 3, 2, 2}},       // uneven: 10 mod 4 = 2 longer parts, first
        {13, 4, {4, 3, 3, 3}},       //
        {3, 5, {1, 1, 1, 0, 0}},     // more parts than frames: the last ones are empty
        {0, 3, {0, 0, 0}},           // nothing to convert
        {7, 1, {7}},                 // one part is the whole range
        {1, 1, {1}},                 //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(partSizes(c.total, c.count), c.sizes) << c.total << " in " << c.count;
    }
}

// Checks every total from 0 to 40 against every part count from 1 to 45, including counts above
// the total. ASSERT stops at the first bad part instead of flooding the log with one failure per
// part.
TEST(ChunkRange, partsCoverTheRangeContiguouslyAndOnce)
{
    for (int64_t total = 0; total <= 40; ++total) {
        for (int64_t count = 1; count <= 45; ++count) {
            int64_t next = 0;
            for (int64_t i = 1; i <= count; ++i) {
                const IndexRange part = chunkRange(total, i, count);
                // Parts are half-open: part 1 starts at 0 and each later part starts at the
                // previous part's last, so no frame is skipped or repeated.
                ASSERT_EQ(part.first, next) << total << " in " << count << ", part " << i;
                ASSERT_GE(part.size(), total / count);
                ASSERT_LE(part.size(), total / count + 1);
                // The longer parts are exactly the first total % count ones, e.g. 13 in 4 gives
                // one part of 4 and then parts of 3.
                ASSERT_EQ(part.size() == total / count + 1, i <= total % count);
                next = part.last;
            }
            // After the last part, the running end must land exactly on total, which also covers
            // total 0, where every part is empty at 0.
            ASSERT_EQ(next, total) << total << " in " << count;
        }
    }
}

// Uses a total close to INT64_MAX, so any intermediate product of a part index and the total would
// leave the int64_t range. The test requires the last part to end at the total and parts 2 and 3
// to meet without a gap.
TEST(ChunkRange, hugeRangesDoNotOverflow)
{
    const int64_t total = INT64_MAX - 1;
    const IndexRange last = chunkRange(total, 3, 3);
    EXPECT_EQ(last.last, total);
    EXPECT_EQ(chunkRange(total, 2, 3).last, last.first);
    // For 5 frames in INT64_MAX parts, each part gets 0 frames and the first 5 parts get one
    // extra, so the last part is empty and starts after all 5 frames.
    const IndexRange manyParts = chunkRange(5, INT64_MAX, INT64_MAX);
    EXPECT_EQ(manyParts.size(), 0);
    EXPECT_EQ(manyParts.first, 5);
}

// parseChunk accepts only digits, one slash, more digits and nothing else: no sign, no space and
// no trailing text. Leading zeros are allowed, INT64_MAX is the largest accepted value and one
// more is refused. On every refusal both outputs stay untouched.
TEST(ParseChunk, acceptsOnlyIndexSlashCountWithIndexFromOneToCount)
{
    struct Case
    {
        const char* text;
        bool valid;
        int64_t index, count;
    };
    const Case cases[] = {
        {"1/1", true, 1, 1},
        {"3/4", true, 3, 4},
        {"12/12", true, 12, 12},
        {"007/010", true, 7, 10},
        {"9223372036854775807/9223372036854775807", true, INT64_MAX, INT64_MAX},
        {"0/4", false, 0, 0},
        {"5/4", false, 0, 0},
        {"1/0", false, 0, 0},
        {"", false, 0, 0},
        {"1", false, 0, 0},
        {"1/", false, 0, 0},
        {"/4", false, 0, 0},
        {"1//4", false, 0, 0},
        {"a/b", false, 0, 0},
        {"1/4x", false, 0, 0},
        {" 1/4", false, 0, 0},
        {"1 /4", false, 0, 0},
        {"-1/4", false, 0, 0},
        {"+1/4", false, 0, 0},
        {"1/-4", false, 0, 0},
        {"1/9223372036854775808", false, 0, 0},
        {"99999999999999999999/1", false, 0, 0},
    };
    for (const Case& c : cases) {
        // -7 can never be a parsed result, because a valid index and count are at least 1, so an
        // unchanged value proves that nothing was written.
        int64_t index = -7, count = -7;
        EXPECT_EQ(parseChunk(c.text, index, count), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(index, c.index) << c.text;
            EXPECT_EQ(count, c.count) << c.text;
        } else {
            EXPECT_EQ(index, -7) << "left unchanged: " << c.text;
            EXPECT_EQ(count, -7) << "left unchanged: " << c.text;
        }
    }
    int64_t index = 0, count = 0;
    // A null text is refused rather than read; the outputs are not checked here.
    EXPECT_FALSE(parseChunk(nullptr, index, count));
}

} // namespace
