// The run-length step: compaction (also in place), expansion with the base on literals only,
// the overlong-run stop, a leading marker, and streams that run out of bits before the values
// asked for (which must be told apart from the overlong run).
#include "core/codec/RunLength.h"
#include "tests/codec/BitStream.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

using CIRUtils::ByteArray;
using CIRUtils::CoderState;
using CIRUtils::DecodeStatus;
using CIRUtils::DecodeAndExpand;
using CIRUtils::Encode;
using CIRUtils::ExpandStatus;
using CIRUtils::InitDecoder;
using CIRUtils::RunLengthCompact;
using nextest::ExactBuffer;

namespace {

const char kOverlong[] = "DecodeAndExpand - constant sequence longer than expected\n";

std::vector<uint8_t>
encodeSymbols(const std::vector<int32_t>& symbols, bool* fixedWidth = nullptr)
{
    // A fresh coder state per call, so every stream is encoded on its own; a zero return from
    // Encode fails the calling test but the bytes are still returned.
    CoderState state;
    ByteArray out;
    EXPECT_GT(Encode(state, symbols.data(), symbols.size(), out), 0);
    // Encode leaves mode at -1 when it chose fixed-width output; the tests that ask for this flag
    // then read the width from the first stream byte.
    if (fixedWidth != nullptr) *fixedWidth = state.mode == -1;
    return nextest::toBytes(out);
}

// ---------------------------------------------------------------------------------------------
// Compaction

struct CompactCase
{
    const char* name;
    std::vector<int32_t> in;
    // Minimum run length: from the cases, only runs longer than K are compacted, e.g. four 3s with
    // K = 4 stay literals while five 0s become {0, -4}.
    int32_t K;
    // Expected form: a run becomes its value once followed by minus the number of further copies,
    // so seven 5s give {5, -6}.
    std::vector<int32_t> out;
};

void
PrintTo(const CompactCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLengthCompaction : public ::testing::TestWithParam<CompactCase>
{};

TEST_P(RunLengthCompaction, givesTheRunLengthFormApartAndInPlace)
{
    const CompactCase& c = GetParam();
    // One slot beyond the input length, prefilled; the vector is cut to the returned count before
    // comparing, so only the first n places are checked.
    std::vector<int32_t> out(c.in.size() + 1, -999);
    const int64_t n =
        RunLengthCompact(c.in.data(), out.data(), static_cast<int64_t>(c.in.size()), c.K);
    ASSERT_EQ(n, static_cast<int64_t>(c.out.size()));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, c.out);

    // The same buffer as input and output must give the same count and values as the
    // separate-buffer call above.
    std::vector<int32_t> inPlace = c.in;
    const int64_t m =
        RunLengthCompact(inPlace.data(), inPlace.data(), static_cast<int64_t>(inPlace.size()), c.K);
    ASSERT_EQ(m, n);
    inPlace.resize(static_cast<size_t>(m));
    EXPECT_EQ(inPlace, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RunLengthCompaction,
    ::testing::Values(
        CompactCase{"single", {7}, 4, {7}}, CompactCase{"fiveZeros", {0, 0, 0, 0, 0}, 4, {0, -4}},
        CompactCase{"fourStayLiterals", {3, 3, 3, 3}, 4, {3, 3, 3, 3}},
        CompactCase{"fourThenSix", {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, 4, {1, 1, 1, 1, 2, -5}},
        CompactCase{"runThenOther", {5, 5, 5, 5, 5, 5, 5, 8}, 4, {5, -6, 8}},
        CompactCase{
            "runsBackToBack", {4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6, 4, 4}, 4, {4, -4, 6, -5, 4, 4}},
        CompactCase{"shortRunsBetween", {1, 2, 2, 3, 3, 3, 1}, 4, {1, 2, 2, 3, 3, 3, 1}},
        CompactCase{"minimumRunTwo", {9, 9, 9, 1, 1}, 2, {9, -2, 1, 1}}),
    [](const ::testing::TestParamInfo<CompactCase>& info) { return std::string(info.param.name); });

TEST(RunLengthCompaction, nothingToCompactWritesNothing)
{
    int32_t in[1] = {5};
    int32_t out[1] = {-1};
    // A zero or negative count returns 0 and must leave out unwritten, which the -1 check below
    // confirms.
    EXPECT_EQ(RunLengthCompact(in, out, 0, 4), 0);
    EXPECT_EQ(RunLengthCompact(in, out, -3, 4), 0);
    EXPECT_EQ(out[0], -1);
}

// ---------------------------------------------------------------------------------------------
// Expansion

struct ExpandCase
{
    const char* name;
    std::vector<int32_t> symbols;
    int64_t n;
    int32_t base;
    ExpandStatus status;
    // Matches the -1 prefill of out in the test, so a place the expansion never wrote reads as -1.
    std::vector<int32_t> output; ///< first n values; -1 marks a place left untouched
    // True when the overlong-run message must appear exactly once in the captured output.
    bool logged;
};

void
PrintTo(const ExpandCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLengthExpansion : public ::testing::TestWithParam<ExpandCase>
{};

TEST_P(RunLengthExpansion, writesLiteralsWithTheBaseAndCopiesRuns)
{
    const ExpandCase& c = GetParam();
    const std::vector<uint8_t> stream = encodeSymbols(c.symbols);
    ExactBuffer buf(stream);
    CoderState state;
    ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
    nextest::OutputCapture capture;
    // Two guard places past n, checked below, catch any write at or beyond n.
    std::vector<int32_t> out(static_cast<size_t>(c.n) + 2, -1);
    EXPECT_EQ(DecodeAndExpand(state, out.data(), c.n, c.base), c.status);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + c.n), c.output);
    EXPECT_EQ(out[c.n], -1) << "nothing at or beyond n";
    EXPECT_EQ(out[c.n + 1], -1);
    EXPECT_EQ(capture.count(kOverlong), c.logged ? 1 : 0);
}

// Adding this base to any positive literal wraps past the top of int32_t, which baseWraps relies
// on.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// runThenLiteral traces as 3 + 10 = 13, the marker -2 copies 13 twice, then 4 + 10 = 14; with n =
// 2 the same run would reach a third place, so expansion fills both places and stops with
// OVERLONG_RUN.
INSTANTIATE_TEST_SUITE_P(
    Streams, RunLengthExpansion,
    ::testing::Values(
        ExpandCase{
            "runThenLiteral", {3, -2, 4}, 4, 10, ExpandStatus::COMPLETE, {13, 13, 13, 14}, false},
        ExpandCase{"runPastTheEnd", {3, -2, 4}, 2, 10, ExpandStatus::OVERLONG_RUN, {13, 13}, true},
        ExpandCase{"runEndsExactly", {3, -2}, 3, 0, ExpandStatus::COMPLETE, {3, 3, 3}, false},
        ExpandCase{
            "markerFirst", {-3, 5, 6}, 4, 1, ExpandStatus::OVERLONG_RUN, {-1, -1, -1, -1}, true},
        // The base wraps around on literals; runs copy the based value without adding it again.
        ExpandCase{"baseWraps",
                   {1, 2, -3, 0},
                   6,
                   kMax,
                   ExpandStatus::COMPLETE,
                   {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1,
                    std::numeric_limits<int32_t>::min() + 1,
                    std::numeric_limits<int32_t>::min() + 1,
                    std::numeric_limits<int32_t>::min() + 1, kMax},
                   false},
        ExpandCase{"nothingAsked", {3, -2, 4}, 0, 10, ExpandStatus::COMPLETE, {}, false}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

// From the case table, the first literal fills place 0 and the run of two would need places 1 and
// 2, so it is cut at n = 2.
TEST(RunLengthExpansion, overlongRunStopsReadingAtTheMarker)
{
    // Fixed width 3 (values -2 .. 4): the header is 40 bits, each symbol 3 more.
    bool fixedWidth = false;
    const std::vector<uint8_t> stream = encodeSymbols({3, -2, 4}, &fixedWidth);
    ASSERT_TRUE(fixedWidth);
    ASSERT_EQ(stream[0], 3);
    ExactBuffer buf(stream);
    CoderState state;
    ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
    nextest::OutputCapture capture;
    int32_t out[2] = {0, 0};
    EXPECT_EQ(DecodeAndExpand(state, out, 2, 10), ExpandStatus::OVERLONG_RUN);
    // 46 = 40 header bits + 3 for the literal 3 + 3 for the marker: reading stops right after the
    // marker and the literal 4 stays unread.
    EXPECT_EQ(uint64_t(state.readPos - buf.begin()) * 8 + state.bitPos, 46u);
}

TEST(RunLengthExpansion, streamThatRunsOutOfBitsIsReportedAndNotMistakenForARun)
{
    // 40 + 3 * 2 bits, padded to 64: the 18 bits of zero padding decode as nine more literals
    // (the offset), then the bits run out well before n.
    bool fixedWidth = false;
    const std::vector<uint8_t> stream = encodeSymbols({1, 2, 3}, &fixedWidth);
    ASSERT_TRUE(fixedWidth);
    ExactBuffer buf(stream);
    CoderState state;
    ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
    nextest::OutputCapture capture;
    std::vector<int32_t> out(100, -7);
    const ExpandStatus status = DecodeAndExpand(state, out.data(), 100, 0);
    EXPECT_EQ(status, ExpandStatus::STREAM_ENDED);
    // expandSucceeded treats STREAM_ENDED as a failure, unlike OVERLONG_RUN and COMPLETE checked
    // below, so callers can tell missing data from a run cut at n.
    EXPECT_FALSE(CIRUtils::expandSucceeded(status));
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 13),
              (std::vector<int32_t>{1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, -7}));
    // Running out of bits must not print the overlong-run message, so the log also keeps the two
    // cases apart.
    EXPECT_EQ(capture.count(kOverlong), 0);
    EXPECT_TRUE(CIRUtils::expandSucceeded(ExpandStatus::OVERLONG_RUN));
    EXPECT_TRUE(CIRUtils::expandSucceeded(ExpandStatus::COMPLETE));
}

TEST(RunLengthExpansion, stateThatWasNeverMadeReadyExpandsNothing)
{
    const uint8_t garbage[] = {0x40, 0, 0, 0, 0, 0, 0, 0};
    ExactBuffer buf(garbage, sizeof(garbage));
    CoderState state;
    // The decoder state is left unready; DecodeAndExpand must then report STREAM_ENDED and touch
    // no output place.
    ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::BAD_DATA);
    std::vector<int32_t> out(5, -7);
    EXPECT_EQ(DecodeAndExpand(state, out.data(), 5, 0), ExpandStatus::STREAM_ENDED);
    EXPECT_EQ(out, std::vector<int32_t>(5, -7));
}

// ---------------------------------------------------------------------------------------------
// Round trips: values -> compaction -> entropy coding -> expansion

struct RunDataCase
{
    const char* name;
    double runChance;   ///< chance that a value repeats the one before
    double valueSpread; ///< parameter of the geometric values (smaller = wider)
    size_t n;
};

void
PrintTo(const RunDataCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLengthRoundTrip : public ::testing::TestWithParam<RunDataCase>
{};

TEST_P(RunLengthRoundTrip, compactedCodedAndExpandedValuesComeBackWithTheBase)
{
    const RunDataCase& c = GetParam();
    // Seeded with the count, so each case draws its own fixed sequence.
    std::mt19937 rng(static_cast<uint32_t>(c.n));
    std::bernoulli_distribution repeat(c.runChance);
    std::geometric_distribution<int32_t> value(c.valueSpread);
    std::vector<int32_t> values(c.n);
    for (size_t i = 0; i < c.n; ++i)
        values[i] = (i > 0 && repeat(rng)) ? values[i - 1] : value(rng);

    // Negative and wrapping bases check that the base is added only to literals and that runs copy
    // the already based value.
    const int32_t bases[] = {0, -123456, kMax};
    for (int32_t base : bases) {
        std::vector<int32_t> symbols = values;
        // Compacted in place with K = 4, then coded; h is the symbol count after compaction.
        const int64_t h =
            RunLengthCompact(symbols.data(), symbols.data(), static_cast<int64_t>(c.n), 4);
        symbols.resize(static_cast<size_t>(h));
        const std::vector<uint8_t> stream = encodeSymbols(symbols);
        ExactBuffer buf(stream);
        CoderState state;
        ASSERT_EQ(InitDecoder(state, buf.begin(), buf.end()), DecodeStatus::OK);
        // Exactly n places with no guards; the expected COMPLETE status means exactly n values
        // were produced.
        std::vector<int32_t> out(c.n);
        ASSERT_EQ(DecodeAndExpand(state, out.data(), static_cast<int64_t>(c.n), base),
                  ExpandStatus::COMPLETE);
        for (size_t i = 0; i < c.n; ++i) {
            // The sum is taken in uint32_t and cast back, giving the wrapped result without signed
            // overflow, e.g. 1 + kMax gives the int32_t minimum.
            ASSERT_EQ(out[i], static_cast<int32_t>(static_cast<uint32_t>(values[i]) +
                                                   static_cast<uint32_t>(base)))
                << "at " << i << " base " << base;
        }
    }
}

// oneValue repeats the first value throughout, fiveValues has no runs, and mixed uses an odd
// count.
INSTANTIATE_TEST_SUITE_P(Data, RunLengthRoundTrip,
                         ::testing::Values(RunDataCase{"longRunsSmallValues", 0.95, 0.5, 50000},
                                           RunDataCase{"fewRunsWideValues", 0.05, 0.0005, 20000},
                                           RunDataCase{"oneValue", 1.0, 0.5, 10000},
                                           RunDataCase{"fiveValues", 0.0, 0.5, 5},
                                           RunDataCase{"mixed", 0.5, 0.05, 30001}),
                         [](const ::testing::TestParamInfo<RunDataCase>& info) {
                             // Each instance is named after its case name in test output.
                             return std::string(info.param.name);
                         });

} // namespace
