// The table-driven expansion against the tree walk: on encoded zones, on random code bits after
// random headers (trees up to the longest codes, fixed widths up to 32 bits), on streams cut
// at every length and on runs that overshoot, both must give the same values, the same status,
// the same message and leave the reader at the same bit.
#include "core/codec/RunLength.h"
#include "tests/codec/BitStream.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using CIRUtils::ByteArray;
using CIRUtils::CoderState;
using CIRUtils::DecodeStatus;
using CIRUtils::DecodeTable;
using CIRUtils::ExpandStatus;
using CIRUtils::InitDecoder;
using nextest::BitWriter;
using nextest::ExactBuffer;

namespace {

const char kOverlong[] = "DecodeAndExpand - constant sequence longer than expected\n";
constexpr int32_t kUntouched = -7;

/// Which expansion runs.
enum class Expander
{
    TreeWalk, ///< DecodeAndExpand, the reference
    Tables,   ///< DecodeAndExpandFast
    TreeLoop, ///< the fast loop walking the tree, for streams whose tables cannot be built
};

struct Expanded
{
    bool ready = false;
    ExpandStatus status = ExpandStatus::COMPLETE;
    std::vector<int32_t> out;
    uint64_t bitsUsed = 0;
    bool overflow = false;
    int messages = 0;
    int64_t written = -1;
};

/// Expands n values from stream (held in an exact-size heap block). The output has two guard
/// places after n.
Expanded
expand(Expander how, const std::vector<uint8_t>& stream, int64_t n, int32_t base,
       DecodeTable* table = nullptr)
{
    ExactBuffer buf(stream);
    CoderState state;
    Expanded r;
    r.ready = InitDecoder(state, buf.begin(), buf.end()) == DecodeStatus::OK;
    r.out.assign(static_cast<size_t>(n) + 2, kUntouched);
    nextest::OutputCapture capture;
    DecodeTable local;
    switch (how) {
    case Expander::TreeWalk:
        r.status = CIRUtils::DecodeAndExpand(state, r.out.data(), n, base);
        break;
    case Expander::Tables:
        r.status = CIRUtils::DecodeAndExpandFast(state, table ? *table : local, r.out.data(), n,
                                                 base, &r.written);
        break;
    case Expander::TreeLoop:
        r.status = CIRUtils::internal::DecodeAndExpandByTree(state, r.out.data(), n, base,
                                                             &r.written);
        break;
    }
    r.bitsUsed = static_cast<uint64_t>(state.readPos - buf.begin()) * 8 + state.bitPos;
    r.overflow = state.overflow;
    r.messages = capture.count(kOverlong);
    return r;
}

/// The fast loops against the tree walk on one stream; the first difference fails the test
/// with what.
void
expectSameExpansion(const std::vector<uint8_t>& stream, int64_t n, int32_t base,
                    const std::string& what, DecodeTable* table = nullptr)
{
    const Expanded ref = expand(Expander::TreeWalk, stream, n, base);
    for (Expander how : {Expander::Tables, Expander::TreeLoop}) {
        const std::string label = what + (how == Expander::Tables ? " (tables)" : " (tree loop)");
        const Expanded fast = expand(how, stream, n, base, table);
        ASSERT_EQ(fast.status, ref.status) << label;
        ASSERT_EQ(fast.bitsUsed, ref.bitsUsed) << label;
        ASSERT_EQ(fast.overflow, ref.overflow) << label;
        ASSERT_EQ(fast.messages, ref.messages) << label;
        const auto diff = std::mismatch(ref.out.begin(), ref.out.end(), fast.out.begin());
        ASSERT_TRUE(diff.first == ref.out.end())
            << label << ": value " << (diff.first - ref.out.begin()) << " is " << *diff.second
            << ", the tree walk gives " << *diff.first;
        // Everything from the written count on is untouched; a complete expansion wrote all.
        ASSERT_GE(fast.written, 0) << label;
        ASSERT_LE(fast.written, std::max<int64_t>(n, 0)) << label;
        if (fast.status == ExpandStatus::COMPLETE) {
            ASSERT_EQ(fast.written, std::max<int64_t>(n, 0)) << label;
        }
        for (int64_t i = fast.written; i < n; ++i) {
            ASSERT_EQ(fast.out[static_cast<size_t>(i)], kUntouched) << label << " at " << i;
        }
    }
}

std::vector<uint8_t>
encodeSymbols(const std::vector<int32_t>& symbols, bool* fixedWidth = nullptr)
{
    CoderState state;
    ByteArray out;
    EXPECT_GT(CIRUtils::Encode(state, symbols.data(), symbols.size(), out), 0);
    if (fixedWidth != nullptr) *fixedWidth = state.mode == -1;
    return nextest::toBytes(out);
}

/// A coded-mode header for weights (heaviest first) with values 0, 1, 2, ... and the offset.
BitWriter
codedHeader(const std::vector<uint32_t>& weights, int32_t offset)
{
    int valueWidth = 1;
    while ((uint64_t(1) << valueWidth) < weights.size()) ++valueWidth;
    BitWriter w;
    w.put(0, 8).put(weights.size(), 32).put(static_cast<uint32_t>(offset), 32).put(32, 6).put(
        valueWidth, 6);
    for (size_t m = 0; m < weights.size(); ++m) w.put(1, 1).put(weights[m], 32).put(m, valueWidth);
    return w;
}

/// count random bits, each 1 with probability ones.
void
putRandomBits(BitWriter& w, size_t count, double ones, std::mt19937& rng)
{
    std::bernoulli_distribution bit(ones);
    for (size_t i = 0; i < count; ++i) w.put(bit(rng) ? 1 : 0, 1);
}

// ---------------------------------------------------------------------------------------------
// Encoded zones

struct ZoneCase
{
    const char* name;
    double runChance;   ///< chance that a value repeats the one before
    double valueSpread; ///< parameter of the geometric magnitudes (smaller = wider)
    size_t n;
};

void
PrintTo(const ZoneCase& c, std::ostream* os)
{
    *os << c.name;
}

class FastExpandZones : public ::testing::TestWithParam<ZoneCase>
{};

TEST_P(FastExpandZones, equalsTheTreeWalkOnCompactedCodedValues)
{
    const ZoneCase& c = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(c.n) * 7 + 1);
    std::bernoulli_distribution repeat(c.runChance);
    std::geometric_distribution<int32_t> magnitude(c.valueSpread);
    std::vector<int32_t> values(c.n);
    for (size_t i = 0; i < c.n; ++i)
        values[i] = (i > 0 && repeat(rng)) ? values[i - 1] : magnitude(rng);
    std::vector<int32_t> symbols = values;
    symbols.resize(static_cast<size_t>(CIRUtils::RunLengthCompact(
        symbols.data(), symbols.data(), static_cast<int64_t>(c.n), 4)));
    const std::vector<uint8_t> stream = encodeSymbols(symbols);

    DecodeTable reused; // one table across all streams, as a job keeps it
    for (int32_t base : {0, -99, 2147483647}) {
        expectSameExpansion(stream, static_cast<int64_t>(c.n), base, "whole", &reused);
        const Expanded r = expand(Expander::Tables, stream, static_cast<int64_t>(c.n), base, &reused);
        ASSERT_EQ(r.status, ExpandStatus::COMPLETE);
        for (size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(r.out[i], static_cast<int32_t>(uint32_t(values[i]) + uint32_t(base)));
        }
    }
    // Asking for fewer values stops inside runs; asking for more runs out of bits.
    for (int64_t n : {int64_t(0), int64_t(1), static_cast<int64_t>(c.n / 2),
                      static_cast<int64_t>(c.n) - 1, static_cast<int64_t>(c.n) + 1000}) {
        expectSameExpansion(stream, n, 5, "n = " + std::to_string(n), &reused);
    }
}

INSTANTIATE_TEST_SUITE_P(Data, FastExpandZones,
                         ::testing::Values(ZoneCase{"longRunsNarrowValues", 0.95, 0.5, 60000},
                                           ZoneCase{"noRunsWideValues", 0.0, 0.002, 40000},
                                           ZoneCase{"smokeLike", 0.3, 0.05, 65536},
                                           ZoneCase{"oneValue", 1.0, 0.5, 5000},
                                           ZoneCase{"threeValues", 0.0, 0.5, 3}),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Random headers and code bits

struct TreeCase
{
    const char* name;
    std::vector<uint32_t> (*weights)(std::mt19937&);
    double ones; ///< bias of the code bits: towards 1 reaches the deep leaves of skewed trees
};

void
PrintTo(const TreeCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<uint32_t>
sortedDescending(std::vector<uint32_t> w)
{
    std::sort(w.begin(), w.end(), [](uint32_t a, uint32_t b) { return a > b; });
    return w;
}

/// 2^31, ..., 4, 2, 1, 1: each split peels off the heaviest entry; value k has the code of k
/// ones and a zero, the last one 32 ones.
std::vector<uint32_t>
deepestTree(std::mt19937&)
{
    std::vector<uint32_t> w;
    for (int k = 31; k >= 0; --k) w.push_back(uint32_t(1) << k);
    w.push_back(1);
    return w;
}

std::vector<uint32_t>
randomWeights(std::mt19937& rng, size_t n, uint32_t maxWeight)
{
    std::uniform_int_distribution<uint32_t> weight(1, maxWeight);
    std::vector<uint32_t> w(n);
    for (auto& x : w) x = weight(rng);
    return sortedDescending(w);
}

std::vector<uint32_t>
fewSymbols(std::mt19937& rng)
{
    return randomWeights(rng, 5, 100);
}

std::vector<uint32_t>
manySymbols(std::mt19937& rng)
{
    return randomWeights(rng, 3000, 1000);
}

std::vector<uint32_t>
geometricWeights(std::mt19937& rng)
{
    // Weights falling by about a third per entry, with noise: codes of 1 to about 25 bits.
    std::vector<uint32_t> w;
    double x = 1e9;
    std::uniform_real_distribution<double> noise(0.6, 0.75);
    while (x >= 1) {
        w.push_back(static_cast<uint32_t>(x));
        x *= noise(rng);
    }
    return sortedDescending(w);
}

std::vector<uint32_t>
singleEntry(std::mt19937&)
{
    return {42};
}

class FastExpandRandomBits : public ::testing::TestWithParam<TreeCase>
{};

TEST_P(FastExpandRandomBits, equalsTheTreeWalkOnAnyCodeBits)
{
    const TreeCase& c = GetParam();
    std::mt19937 rng(2024);
    DecodeTable table;
    for (int round = 0; round < 40; ++round) {
        const std::vector<uint32_t> weights = c.weights(rng);
        // Offsets below zero make the first values markers, of every length.
        const int32_t offset = std::uniform_int_distribution<int32_t>(-40, 3)(rng);
        BitWriter w = codedHeader(weights, offset);
        const size_t payloadBits = std::uniform_int_distribution<size_t>(0, 9000)(rng);
        putRandomBits(w, payloadBits, c.ones, rng);
        const std::vector<uint8_t> stream = w.bytes();
        const int64_t n = std::uniform_int_distribution<int64_t>(1, 12000)(rng);
        const int32_t base = std::uniform_int_distribution<int32_t>(-1000, 1000)(rng);
        expectSameExpansion(stream, n, base, "round " + std::to_string(round), &table);
    }
}

TEST_P(FastExpandRandomBits, equalsTheTreeWalkOnStreamsCutAtEveryLength)
{
    const TreeCase& c = GetParam();
    std::mt19937 rng(77);
    const std::vector<uint32_t> weights = c.weights(rng);
    BitWriter w = codedHeader(weights, 0); // no markers: every cut ends by running out
    putRandomBits(w, 800, c.ones, rng);
    const std::vector<uint8_t> stream = w.bytes();
    DecodeTable table;
    // Every cut in the last 160 bytes (the code bits), every 37th in the long headers before.
    const size_t dense = stream.size() > 160 ? stream.size() - 160 : 0;
    for (size_t cut = 0; cut <= stream.size(); cut += cut < dense ? 37 : 1) {
        const std::vector<uint8_t> part(stream.begin(), stream.begin() + cut);
        expectSameExpansion(part, 3000, 0, "cut at " + std::to_string(cut), &table);
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, FastExpandRandomBits,
                         ::testing::Values(TreeCase{"deepestCodes", deepestTree, 0.97},
                                           TreeCase{"deepestCodesFairBits", deepestTree, 0.5},
                                           TreeCase{"fewSymbols", fewSymbols, 0.5},
                                           TreeCase{"manySymbols", manySymbols, 0.5},
                                           TreeCase{"geometricWeights", geometricWeights, 0.8},
                                           TreeCase{"singleEntry", singleEntry, 0.5}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FastExpandRandomBits, deepestTreeNeedsThreeTableLevelsAndReachesItsLeaves)
{
    std::mt19937 rng(5);
    BitWriter w = codedHeader(deepestTree(rng), 0);
    w.put(0xFFFFFFFFu, 32);       // value 32: 32 steps to the second child
    w.put(0x7FFFFFFFu, 32);       // value 31: 31 to the second child, then the first
    w.put(0x0FFFu, 12).put(0, 1); // value 12
    w.put(0, 1);                  // value 0
    const std::vector<uint8_t> stream = w.bytes();
    const Expanded r = expand(Expander::Tables, stream, 4, 0);
    ASSERT_EQ(r.status, ExpandStatus::COMPLETE);
    EXPECT_EQ(std::vector<int32_t>(r.out.begin(), r.out.begin() + 4),
              (std::vector<int32_t>{32, 31, 12, 0}));

    ExactBuffer buf(stream);
    CoderState state;
    ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
    DecodeTable table;
    ASSERT_TRUE(table.build(state));
    EXPECT_EQ(table.rootBits(), DecodeTable::kRootBits);
    // Root, one subtable per level below it along the spine.
    EXPECT_EQ(table.entryCount(), (int64_t(1) << DecodeTable::kRootBits) +
                                      (int64_t(1) << DecodeTable::kSubtableBits) +
                                      (int64_t(1) << (32 - DecodeTable::kRootBits -
                                                      DecodeTable::kSubtableBits)));
}

TEST(FastExpandFixedWidth, equalsTheTreeWalkForEveryWidth)
{
    std::mt19937 rng(9);
    DecodeTable table;
    for (int width = 1; width <= 32; ++width) {
        for (int round = 0; round < 6; ++round) {
            const int32_t offset = std::uniform_int_distribution<int32_t>(-20, 20)(rng);
            BitWriter w;
            w.put(width, 8).put(static_cast<uint32_t>(offset), 32);
            putRandomBits(w, std::uniform_int_distribution<size_t>(0, 3000)(rng), 0.3, rng);
            const std::vector<uint8_t> stream = w.bytes();
            const int64_t n = std::uniform_int_distribution<int64_t>(1, 2000)(rng);
            expectSameExpansion(stream, n, 17,
                                "width " + std::to_string(width) + " round " +
                                    std::to_string(round),
                                &table);
        }
    }
}

TEST(FastExpandFixedWidth, encodedWideSymbolsComeBackExactly)
{
    // Symbols over the whole 32-bit range are written 32 bits wide.
    std::mt19937 rng(3);
    std::vector<int32_t> symbols(5000);
    for (auto& s : symbols) s = static_cast<int32_t>(rng()) & 0x7FFFFFFF;
    symbols[0] = 0;
    symbols[1] = 0x7FFFFFFF;
    bool fixedWidth = false;
    const std::vector<uint8_t> stream = encodeSymbols(symbols, &fixedWidth);
    ASSERT_TRUE(fixedWidth);
    ASSERT_EQ(stream[0], 32);
    const Expanded r = expand(Expander::Tables, stream, static_cast<int64_t>(symbols.size()), 0);
    ASSERT_EQ(r.status, ExpandStatus::COMPLETE);
    EXPECT_EQ(std::vector<int32_t>(r.out.begin(), r.out.begin() + symbols.size()), symbols);
    expectSameExpansion(stream, static_cast<int64_t>(symbols.size()) + 5, 0, "one past");
}

TEST(FastExpand, writtenCountTellsAMarkerFirstFromAnOverlongRun)
{
    struct Case
    {
        std::vector<int32_t> symbols;
        int64_t n;
        ExpandStatus status;
        int64_t written;
    };
    const Case cases[] = {
        {{3, -2, 4}, 4, ExpandStatus::COMPLETE, 4},
        {{3, -2, 4}, 2, ExpandStatus::OVERLONG_RUN, 2},
        {{-3, 5, 6}, 4, ExpandStatus::OVERLONG_RUN, 0},
        {{3, 4}, 100, ExpandStatus::STREAM_ENDED, -1}, // the padding gives only 12 more
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream = encodeSymbols(c.symbols);
        for (Expander how : {Expander::Tables, Expander::TreeLoop}) {
            const Expanded r = expand(how, stream, c.n, 0);
            EXPECT_EQ(r.status, c.status);
            if (c.written >= 0) {
                EXPECT_EQ(r.written, c.written);
            }
            expectSameExpansion(stream, c.n, 0, "symbols of n " + std::to_string(c.n));
        }
    }
}

TEST(FastExpand, stateThatWasNeverMadeReadyExpandsNothing)
{
    const std::vector<uint8_t> garbage = {0x40, 0, 0, 0, 0, 0, 0, 0};
    const Expanded r = expand(Expander::Tables, garbage, 5, 0);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.status, ExpandStatus::STREAM_ENDED);
    EXPECT_EQ(r.out, std::vector<int32_t>(7, kUntouched));
}

} // namespace
