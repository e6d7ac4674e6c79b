// The entropy coder: byte-exact streams of both modes, the code trees and their tie rule,
// round trips over skewed, flat and full-range symbols, and streams that are cut short, damaged
// or lie about their sizes (which must fail cleanly, without reading past their bytes or
// allocating for a size they cannot hold).
#include "core/codec/EntropyCoder.h"
#include "tests/codec/BitStream.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

using CIRUtils::ByteArray;
using CIRUtils::CoderState;
using CIRUtils::DecodeStatus;
using CIRUtils::Encode;
using CIRUtils::InitDecoder;
using CIRUtils::ReadBits;
using CIRUtils::ReadSymbol;
using nextest::BitWriter;
using nextest::ExactBuffer;

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

std::vector<uint8_t>
encode(const std::vector<int32_t>& symbols, CoderState* stateOut = nullptr)
{
    CoderState local;
    CoderState& state = stateOut != nullptr ? *stateOut : local;
    ByteArray out;
    const int64_t n = Encode(state, symbols.data(), symbols.size(), out);
    EXPECT_EQ(n, out.count);
    return nextest::toBytes(out);
}

/// Decodes count symbols; bitsUsed receives the bits the reader consumed.
std::vector<int32_t>
decode(const std::vector<uint8_t>& stream, size_t count, bool* overflow = nullptr,
       uint64_t* bitsUsed = nullptr)
{
    ExactBuffer buf(stream);
    CoderState state;
    EXPECT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
    std::vector<int32_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(ReadSymbol(state));
    if (overflow != nullptr) *overflow = state.overflow;
    if (bitsUsed != nullptr) *bitsUsed = uint64_t(state.readPos - buf.begin()) * 8 + state.bitPos;
    return out;
}

/// The coded-mode header and list for entries of {weight, relative value}.
BitWriter
codedHeader(uint32_t n, int32_t offset, int weightWidth, int valueWidth,
            const std::vector<std::pair<int64_t, uint32_t>>& entries)
{
    BitWriter w;
    w.put(0, 8)
        .put(n, 32)
        .put(static_cast<uint32_t>(offset), 32)
        .put(weightWidth, 6)
        .put(valueWidth, 6);
    for (size_t m = 0; m < entries.size(); ++m) {
        // A negative weight writes a 0 flag (the weight repeats).
        if (entries[m].first < 0) {
            w.put(0, 1);
        } else {
            w.put(1, 1).put(static_cast<uint64_t>(entries[m].first), weightWidth);
        }
        w.put(entries[m].second, valueWidth);
    }
    return w;
}

// ---------------------------------------------------------------------------------------------
// Bits

TEST(EntropyBits, fieldsAreReadLeastSignificantBitFirstAcrossBytes)
{
    const uint8_t bytes[] = {0xB4, 0x01};
    ExactBuffer buf(bytes, sizeof(bytes));
    CoderState state;
    state.readPos = buf.begin();
    state.end = buf.end();
    EXPECT_EQ(ReadBits(state, 0), 0);
    EXPECT_EQ(ReadBits(state, -3), 0);
    EXPECT_EQ(ReadBits(state, 3), 4);  // bits 0,0,1
    EXPECT_EQ(ReadBits(state, 6), 54); // bits 0,1,1,0,1 of byte 0, then bit 0 of byte 1
    EXPECT_FALSE(state.overflow);
    EXPECT_EQ(ReadBits(state, 7), 0);
    EXPECT_FALSE(state.overflow) << "the last bit of the stream is still inside it";
    EXPECT_EQ(ReadBits(state, 1), 0);
    EXPECT_TRUE(state.overflow);
    EXPECT_EQ(state.readPos, buf.end());
}

// ---------------------------------------------------------------------------------------------
// Byte-exact streams and code trees

TEST(EntropyEncode, threeEqualSymbolsGiveTwoFixedWidthWordsAfterTheOldBytes)
{
    const std::vector<int32_t> symbols = {5, 5, 5};
    ByteArray out;
    ASSERT_TRUE(out.append('\x77'));
    ASSERT_TRUE(out.append('\x66'));
    CoderState state;
    EXPECT_EQ(Encode(state, symbols.data(), symbols.size(), out), 8);
    EXPECT_EQ(nextest::toBytes(out),
              (std::vector<uint8_t>{0x77, 0x66, 0x01, 0x05, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state.mode, -1);
    EXPECT_EQ(state.srt, nullptr);
    EXPECT_EQ(state.tree, nullptr);
    EXPECT_EQ(state.val2code, nullptr);
    EXPECT_EQ(decode(nextest::toBytes(out, 2), 3), symbols);
}

TEST(EntropyEncode, longListsAreHeaviestFirstWithEqualWeightsInIncreasingValue)
{
    // Hundreds of entries with many equal weights, counted by a table and by sorting (a
    // range of 2^32): the list as the reader finds it in the stream.
    for (const int32_t spread : {1, 0x7FFF0}) {
        SCOPED_TRACE(spread);
        std::vector<int32_t> symbols;
        for (int32_t v = 599; v >= 0; --v) {
            const int weight = v < 10 ? 300 + 40 * (v % 3) : 1 + (v * 7919) % 4;
            for (int k = 0; k < weight; ++k) symbols.push_back(v * spread - (spread > 1 ? 0x7FFFFFFF : 0));
        }
        std::mt19937 rng(3);
        std::shuffle(symbols.begin(), symbols.end(), rng);
        ByteArray out;
        CoderState state;
        ASSERT_GT(Encode(state, symbols.data(), symbols.size(), out), 0);
        ASSERT_EQ(static_cast<uint8_t>(out.data[0]), 0) << "coded mode";
        CoderState reader;
        const std::vector<uint8_t> bytes = nextest::toBytes(out);
        ASSERT_EQ(InitDecoder(reader, bytes.data(), bytes.data() + bytes.size()), DecodeStatus::OK);
        ASSERT_EQ(reader.mode, 600);
        for (int m = 1; m < 600; ++m) {
            const CIRUtils::CoderEntry& a = reader.srt[m - 1];
            const CIRUtils::CoderEntry& b = reader.srt[m];
            ASSERT_TRUE(a.weight > b.weight || (a.weight == b.weight && static_cast<uint32_t>(a.value) <
                                                                            static_cast<uint32_t>(b.value)))
                << "entry " << m;
        }
        EXPECT_EQ(decode(bytes, static_cast<int64_t>(symbols.size())), symbols);
    }
}

struct TreeCase
{
    const char* name;
    /// value and count of each symbol, heaviest first (ties in increasing value).
    std::vector<std::pair<int32_t, int>> weights;
    /// code bits of each entry as read, first step first.
    std::vector<std::vector<int>> paths;
};

void
PrintTo(const TreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntropyTree : public ::testing::TestWithParam<TreeCase>
{};

// The tree of a list is fixed by the split rule: the encoder must write exactly these codes and
// the decoder must follow them. The values span 2^20 (counted by a table) or 2^32 (counted by
// sorting), so wide that coded mode wins even for these few symbols.
TEST_P(EntropyTree, encoderWritesTheCodesOfTheSplitRuleAndDecoderFollowsThem)
{
    const TreeCase& c = GetParam();
    std::vector<int32_t> symbols;
    int32_t lo = kMax, hi = kMin;
    for (const auto& e : c.weights) {
        for (int k = 0; k < e.second; ++k) symbols.push_back(e.first);
        lo = std::min(lo, e.first);
        hi = std::max(hi, e.first);
    }
    const int w = std::min(32, 64 - __builtin_clzll(uint64_t(int64_t(hi) - lo + 1)));
    const int v = 32 - __builtin_clz(static_cast<uint32_t>(c.weights[0].second));

    std::vector<std::pair<int64_t, uint32_t>> entries;
    for (size_t m = 0; m < c.weights.size(); ++m) {
        const bool repeat = m > 0 && c.weights[m].second == c.weights[m - 1].second;
        entries.emplace_back(repeat ? -1 : c.weights[m].second,
                             static_cast<uint32_t>(c.weights[m].first) - static_cast<uint32_t>(lo));
    }
    BitWriter expected = codedHeader(static_cast<uint32_t>(c.weights.size()), lo, v, w, entries);
    for (int32_t s : symbols) {
        size_t m = 0;
        while (c.weights[m].first != s) ++m;
        for (int bit : c.paths[m]) expected.put(bit, 1);
    }

    CoderState state;
    const std::vector<uint8_t> stream = encode(symbols, &state);
    EXPECT_EQ(stream, expected.bytes());
    EXPECT_EQ(state.mode, static_cast<int32_t>(c.weights.size())) << "coded mode was kept";

    bool overflow = true;
    EXPECT_EQ(decode(expected.bytes(), symbols.size(), &overflow), symbols);
    EXPECT_FALSE(overflow);
}

constexpr int32_t kTop = (1 << 20) - 1; // with 0: a range of 2^20

INSTANTIATE_TEST_SUITE_P(
    Lists, EntropyTree,
    ::testing::Values(
        // T = 4, half 2: the first entry overshoots by 1 <= 2 and goes left alone.
        TreeCase{"threeToOne", {{0, 3}, {kTop, 1}}, {{0}, {1}}},
        TreeCase{"threeToOneFullRange", {{kMax, 3}, {kMin, 1}}, {{0}, {1}}},
        // T = 6, half 3: the second entry overshoots by 1 = the undershoot: a tie goes left.
        TreeCase{"threeEqual", {{0, 2}, {500, 2}, {kTop, 2}}, {{0, 0}, {0, 1}, {1}}},
        TreeCase{
            "threeEqualFullRange", {{kMin, 2}, {1 << 30, 2}, {kMax, 2}}, {{0, 0}, {0, 1}, {1}}},
        // T = 7, half 3: 4 overshoots by 1 < 3 and goes left alone; then a tie of 2 and 1.
        TreeCase{"fourTwoOne", {{7, 4}, {kTop, 2}, {0, 1}}, {{0}, {1, 0}, {1, 1}}},
        // T = 5, half 2 (rounded down): the first entry reaches it alone; exact halves would
        // have sent the second entry left with it.
        TreeCase{"twoOneOneOne",
                 {{9, 2}, {0, 1}, {2000, 1}, {kTop, 1}},
                 {{0}, {1, 0}, {1, 1, 0}, {1, 1, 1}}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(EntropyEncode, codedModeIsAbandonedOnceItsOutputReachesTheFixedWidthBound)
{
    // The estimate favours coded mode (fixed 20 bytes against 12), but four 32-bit values in
    // the list make the coded stream 229 bits: its seventh word reaches the bound of 8 + 20
    // bytes, and the fixed-width stream is written instead.
    const std::vector<int32_t> symbols = {kMin, 9, kMax, 0, 9};
    BitWriter fixed;
    fixed.put(32, 8).put(static_cast<uint32_t>(kMin), 32);
    for (int32_t s : symbols) fixed.put(static_cast<uint32_t>(s) - static_cast<uint32_t>(kMin), 32);

    CoderState state;
    EXPECT_EQ(encode(symbols, &state), fixed.bytes());
    EXPECT_EQ(state.mode, -1);
}

TEST(EntropyDecode, singleEntryStreamYieldsAnyNumberOfSymbolsFromTheHeaderAlone)
{
    const std::vector<uint8_t> stream = codedHeader(1, 1000, 3, 4, {{5, 9}}).bytes();
    ASSERT_EQ(stream.size(), 12u) << "84 + 8 bits, padded";
    bool overflow = true;
    uint64_t bits = 0;
    EXPECT_EQ(decode(stream, 100000, &overflow, &bits), std::vector<int32_t>(100000, 1009));
    EXPECT_FALSE(overflow);
    EXPECT_EQ(bits, 92u);
}

TEST(EntropyDecode, firstEntryWithoutWeightWeighsZeroAndLaterFlagsRepeatTheWeight)
{
    // Weights 0, 5, 5 (T = 10): half 5 is met by the second entry exactly, so the first two go
    // left (and split 0 | 5); a first weight taken as anything but 0 would give other codes.
    const BitWriter header = codedHeader(3, -20, 3, 4, {{-1, 1}, {5, 2}, {-1, 3}});
    BitWriter w = header;
    w.put(0, 1).put(0, 1); // first entry
    w.put(0, 1).put(1, 1); // second
    w.put(1, 1);           // third
    w.put(0, 1).put(1, 1); // second
    bool overflow = true;
    EXPECT_EQ(decode(w.bytes(), 4, &overflow), (std::vector<int32_t>{-19, -18, -17, -18}));
    EXPECT_FALSE(overflow);
}

TEST(EntropyDecode, thirtyTwoBitCodesAreReadAndLongerOnesRefused)
{
    // Weights 1, 1, 2, 4, ..., 2^31: every left part is the lighter half, so the two first
    // entries sit 32 levels down. One more entry of 2^32 - 1 pushes them to 33.
    std::vector<std::pair<int64_t, uint32_t>> entries = {{1, 0}, {1, 1}};
    for (uint32_t k = 0; k < 31; ++k) entries.emplace_back(int64_t(2) << k, k + 2);
    BitWriter deep = codedHeader(static_cast<uint32_t>(entries.size()), 0, 32, 6, entries);
    deep.put(0, 32);           // the first entry: 32 left steps
    deep.put(0, 31).put(1, 1); // the second
    deep.put(1, 1);            // the heaviest entry
    bool overflow = true;
    EXPECT_EQ(decode(deep.bytes(), 3, &overflow), (std::vector<int32_t>{0, 1, 32}));
    EXPECT_FALSE(overflow);

    entries.emplace_back(int64_t(0xFFFFFFFF), 33);
    BitWriter deeper = codedHeader(static_cast<uint32_t>(entries.size()), 0, 32, 6, entries);
    deeper.put(0, 64);
    ExactBuffer buf(deeper.bytes());
    CoderState state;
    EXPECT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::BAD_DATA);
}

// ---------------------------------------------------------------------------------------------
// Round trips

enum class Mode
{
    Fixed,
    Coded
};

struct RoundTripCase
{
    const char* name;
    std::vector<int32_t> (*make)();
    Mode mode;
    int width; ///< value width the stream must declare
};

void
PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<int32_t>
geometric(size_t n, double p, int32_t shift, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int32_t> g(p);
    std::vector<int32_t> v(n);
    for (auto& x : v) x = g(rng) + shift;
    return v;
}

std::vector<int32_t>
uniform(size_t n, int64_t lo, int64_t hi, uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<int32_t> v(n);
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    for (auto& x : v) x = static_cast<int32_t>(lo + static_cast<int64_t>(rng() % span));
    return v;
}

const RoundTripCase kRoundTrips[] = {
    {"oneSymbol", [] { return std::vector<int32_t>{kMin}; }, Mode::Fixed, 1},
    {"constantRunCodedFromTheHeader", [] { return std::vector<int32_t>(5000, 77); }, Mode::Coded,
     1},
    {"geometric", [] { return geometric(20000, 0.4, 0, 1); }, Mode::Coded, 0},
    {"geometricAroundNegative", [] { return geometric(20000, 0.05, -40, 2); }, Mode::Coded, 0},
    {"flatDenseRange", [] { return uniform(1000, 0, 1022, 3); }, Mode::Fixed, 10},
    {"flatFullRange",
     [] {
         auto v = uniform(3000, kMin, kMax, 4);
         v[10] = kMin;
         v[20] = kMax;
         return v;
     },
     Mode::Fixed, 32},
    {"skewedWithBothExtremes",
     [] {
         auto v = geometric(20000, 0.3, 0, 5);
         v[100] = kMin;
         v[200] = kMax;
         v[300] = kMax;
         return v;
     },
     Mode::Coded, 32},
    {"sparseWideValues",
     [] {
         auto v = geometric(5000, 0.2, 0, 6);
         for (auto& x : v) x *= 1 << 20; // range 2^26 and more, few distinct values
         return v;
     },
     Mode::Coded, 0},
};

class EntropyRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{};

TEST_P(EntropyRoundTrip, decodingGivesBackTheSymbolsInTheExpectedMode)
{
    const RoundTripCase& c = GetParam();
    const std::vector<int32_t> symbols = c.make();
    CoderState encoder;
    const std::vector<uint8_t> stream = encode(symbols, &encoder);
    ASSERT_GE(stream.size(), 8u) << "a header takes two words at least";
    EXPECT_EQ(stream.size() % 4, 0u);
    const bool fixed = stream[0] != 0;
    EXPECT_EQ(fixed, c.mode == Mode::Fixed) << "mode byte " << int(stream[0]);
    EXPECT_EQ(encoder.mode == -1, fixed);
    if (c.width != 0 && (fixed || stream.size() >= 12)) {
        // Fixed: the mode byte. Coded: the 6 bits after mode, N, offset and weight width.
        const int declared = fixed ? stream[0] : (stream[9] >> 6) | ((stream[10] & 0xF) << 2);
        EXPECT_EQ(declared, c.width);
    }

    bool overflow = true;
    uint64_t bits = 0;
    EXPECT_EQ(decode(stream, symbols.size(), &overflow, &bits), symbols);
    EXPECT_FALSE(overflow);
    EXPECT_LT(stream.size() * 8 - bits, 32u) << "only the last word is padded";
}

INSTANTIATE_TEST_SUITE_P(Symbols, EntropyRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EntropyEncode, codedStreamNeverGrowsPastTheFixedWidthSizeAndStateIsReusable)
{
    // Shuffled geometric symbols with a long tail: whichever mode wins, the stream stays within
    // the fixed-width bound, and one state encodes and decodes one stream after another.
    CoderState state;
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        const std::vector<int32_t> symbols = geometric(500 + 97 * seed, 0.02 * seed, -3, seed);
        ByteArray out;
        const int64_t n = Encode(state, symbols.data(), symbols.size(), out);
        int32_t lo = kMax, hi = kMin;
        for (int32_t s : symbols) {
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        const uint64_t w = 64 - __builtin_clzll(uint64_t(int64_t(hi) - lo + 1));
        EXPECT_LE(uint64_t(n), 8 + w * symbols.size() / 8 + 4) << "seed " << seed;

        ExactBuffer buf(nextest::toBytes(out));
        ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
        for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(ReadSymbol(state), symbols[i]);
        EXPECT_FALSE(state.overflow);
    }
}

TEST(EntropyEncode, noSymbolsIsAFailureWithoutOutput)
{
    nextest::OutputCapture capture;
    CoderState state;
    ByteArray out;
    const int32_t one = 1;
    EXPECT_EQ(Encode(state, &one, 0, out), 0);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(capture.countContaining("[ERROR] Encode"), 1);
}

// ---------------------------------------------------------------------------------------------
// Damaged and lying streams

std::vector<std::vector<int32_t>>
damageSamples()
{
    return {geometric(300, 0.3, 0, 11), uniform(200, -500, 500, 12), std::vector<int32_t>(100, 4),
            geometric(300, 0.3, 0, 13)};
}

TEST(EntropyDecodeDamaged, streamCutAtEveryLengthFailsOrReportsOverflowUnlessOnlyPaddingIsLost)
{
    for (const std::vector<int32_t>& symbols : damageSamples()) {
        const std::vector<uint8_t> stream = encode(symbols);
        uint64_t bits = 0;
        decode(stream, symbols.size(), nullptr, &bits);
        const size_t needed = (bits + 7) / 8;
        for (size_t len = 0; len < stream.size(); ++len) {
            ExactBuffer buf(stream.data(), len);
            CoderState state;
            if (InitDecoder(state, buf.begin(), buf.end()) != DecodeStatus::OK) {
                EXPECT_LT(len, needed);
                EXPECT_TRUE(state.overflow);
                continue;
            }
            std::vector<int32_t> got;
            for (size_t i = 0; i < symbols.size(); ++i) got.push_back(ReadSymbol(state));
            if (len >= needed) {
                EXPECT_FALSE(state.overflow) << "cut at " << len;
                EXPECT_EQ(got, symbols) << "cut at " << len;
            } else {
                EXPECT_TRUE(state.overflow) << "cut at " << len << " of " << needed;
            }
        }
    }
}

TEST(EntropyDecodeDamaged, flippedBitsNeverReadOutsideTheStream)
{
    for (const std::vector<int32_t>& symbols : damageSamples()) {
        const std::vector<uint8_t> stream = encode(symbols);
        for (size_t at = 0; at < stream.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> bad = stream;
                bad[at] ^= static_cast<uint8_t>(1u << bit);
                ExactBuffer buf(bad);
                CoderState state;
                if (InitDecoder(state, buf.begin(), buf.end()) != DecodeStatus::OK) continue;
                for (size_t i = 0; i < symbols.size() + 50; ++i) ReadSymbol(state);
                EXPECT_LE(state.readPos, buf.end());
            }
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> gWatchAllocations{false};
std::atomic<size_t> gLargestAllocation{0};

void
recordAllocation(const volatile void*, size_t size)
{
    if (!gWatchAllocations.load(std::memory_order_relaxed)) return;
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
}

void
ignoreFree(const volatile void*)
{}
#endif

struct LyingCase
{
    const char* name;
    std::vector<uint8_t> (*make)();
};

void
PrintTo(const LyingCase& c, std::ostream* os)
{
    *os << c.name;
}

const LyingCase kLyingStreams[] = {
    {"empty", [] { return std::vector<uint8_t>{}; }},
    {"headerCutInOffset",
     [] {
         return std::vector<uint8_t>{0x05, 1, 2};
     }},
    {"fixedWidthAbove32", [] { return BitWriter().put(33, 8).put(0, 32).put(0, 64).bytes(); }},
    {"fixedWidth255", [] { return BitWriter().put(255, 8).put(0, 32).put(~0ull, 64).bytes(); }},
    {"codedWithoutEntries", [] { return codedHeader(0, 0, 4, 4, {}).put(0, 64).bytes(); }},
    {"hugeEntryCount",
     [] {
         return codedHeader(0x7FFFFFFF, 0, 31, 31, {{3, 1}, {2, 2}}).put(0, 256).bytes();
     }},
    {"entryCountAboveInt32",
     [] {
         return codedHeader(0xFFFFFFFF, 0, 8, 32, {{3, 1}}).put(0, 64).bytes();
     }},
    {"moreEntriesThanValueWidthAllows",
     [] {
         return codedHeader(5, 0, 4, 2, {{5, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 0}})
             .put(0, 64)
             .bytes();
     }},
    {"weightWidthAbove32",
     [] {
         return codedHeader(2, 0, 40, 4, {{5, 0}, {1, 1}}).put(0, 64).bytes();
     }},
    {"valueWidthAbove32",
     [] {
         return codedHeader(2, 0, 4, 33, {{5, 0}, {1, 1}}).put(0, 64).bytes();
     }},
    // The second entry's flag promises a 30-bit weight that is not there.
    {"listCutShort",
     [] {
         return codedHeader(3, 0, 30, 1, {{5, 0}}).put(1, 1).bytes();
     }},
    // Zero weights that leave a node which cannot be split.
    {"heavyEntryThenZero",
     [] {
         return codedHeader(2, 0, 4, 4, {{5, 0}, {0, 1}}).put(0, 64).bytes();
     }},
    {"zerosBeforeTheOnlyWeight",
     [] {
         return codedHeader(3, 0, 4, 4, {{0, 0}, {0, 1}, {4, 2}}).put(0, 64).bytes();
     }},
};

class EntropyLyingHeader : public ::testing::TestWithParam<LyingCase>
{};

TEST_P(EntropyLyingHeader, isRefusedWithoutLargeAllocationsAndReadsNothingAfterwards)
{
    const std::vector<uint8_t> bytes = GetParam().make();
    ExactBuffer buf(bytes);
    CoderState state;
#if defined(__SANITIZE_ADDRESS__)
    static const int installed =
        __sanitizer_install_malloc_and_free_hooks(recordAllocation, ignoreFree);
    ASSERT_NE(installed, 0);
    gLargestAllocation = 0;
    gWatchAllocations = true;
#endif
    const bool ready = InitDecoder(state, buf.begin(), buf.end()) == DecodeStatus::OK;
#if defined(__SANITIZE_ADDRESS__)
    gWatchAllocations = false;
    EXPECT_LT(gLargestAllocation.load(), size_t(1) << 20);
#endif
    EXPECT_FALSE(ready);
    EXPECT_TRUE(state.overflow);
    EXPECT_EQ(state.tree, nullptr);
    EXPECT_EQ(state.srt, nullptr);
    for (int i = 0; i < 10; ++i) ReadSymbol(state);
    EXPECT_LE(state.readPos, buf.end());
}

INSTANTIATE_TEST_SUITE_P(Streams, EntropyLyingHeader, ::testing::ValuesIn(kLyingStreams),
                         [](const ::testing::TestParamInfo<LyingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EntropyDecode, readyStateIsResetByTheNextStream)
{
    // A coded stream, then a fixed-width one through the same state: nothing of the first
    // tree or offset may leak into the second.
    CoderState state;
    const std::vector<int32_t> first = geometric(1000, 0.3, 100, 21);
    const std::vector<uint8_t> a = encode(first);
    ExactBuffer bufA(a);
    ASSERT_EQ(InitDecoder(state, bufA.begin(), bufA.end()), DecodeStatus::OK);
    ASSERT_NE(state.tree, nullptr);
    EXPECT_EQ(ReadSymbol(state), first[0]);

    const std::vector<uint8_t> b = encode({5, 5, 5});
    ExactBuffer bufB(b);
    ASSERT_EQ(InitDecoder(state, bufB.begin(), bufB.end()), DecodeStatus::OK);
    EXPECT_EQ(state.tree, nullptr);
    EXPECT_EQ(state.mode, 1);
    EXPECT_EQ(ReadSymbol(state), 5);
}

} // namespace
