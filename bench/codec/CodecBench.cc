// Throughput of the entropy coder's reference decoder (one tree step per bit) on symbols shaped
// like differenced smoke data, the baseline for faster decoders; with the run-length expansion
// on top of it and the encoder for comparison.
#include "core/codec/EntropyCoder.h"
#include "core/codec/RunLength.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// 4 << 20 = 4,194,304 symbols per stream.
constexpr int64_t kSymbols = 4 << 20;

/// Two-sided geometric values around 0 (differences of a smooth field), shifted to be >= 0 as
/// the quantiser leaves them; a run of zeros now and then, as empty space gives.
std::vector<int32_t>
smokeLikeValues(int64_t n, double p, double runChance)
{
    std::mt19937 rng(12345);
    std::geometric_distribution<int32_t> magnitude(p);
    std::bernoulli_distribution sign(0.5);
    std::bernoulli_distribution run(runChance);
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        if (i > 0 && run(rng)) {
            v[i] = v[i - 1];
        } else {
            const int32_t m = magnitude(rng);
            v[i] = sign(rng) ? m : -m;
        }
    }
    int32_t lo = v[0];
    for (int32_t x : v) lo = std::min(lo, x);
    for (int32_t& x : v) x -= lo;
    return v;
}

// values keeps the uncompacted input; symbols is how many symbols were encoded, fewer than
// kSymbols after compaction; coded records whether the encoder left state.mode other than -1.
struct Stream
{
    std::vector<int32_t> values;
    std::vector<uint8_t> bytes;
    int64_t symbols = 0;
    bool coded = false;
};

Stream
makeStream(double p, double runChance, bool compact)
{
    Stream s;
    s.values = smokeLikeValues(kSymbols, p, runChance);
    // RunLengthCompact is given the same array as input and output, so it works on a copy and
    // s.values keeps the original.
    std::vector<int32_t> symbols = s.values;
    s.symbols = compact ? CIRUtils::RunLengthCompact(symbols.data(), symbols.data(), kSymbols, 4)
                        : kSymbols;
    CIRUtils::CoderState state;
    CIRUtils::ByteArray out;
    CIRUtils::Encode(state, symbols.data(), static_cast<uint64_t>(s.symbols), out);
    s.coded = state.mode != -1;
    s.bytes.assign(out.data, out.data + out.count);
    return s;
}

// Both streams are built on the first call, outside any timed loop.
const Stream&
geometricStream(int which)
{
    // 0: narrow (p = 0.5, about 2 bits a symbol), 1: wide (p = 0.05, about 6 bits).
    static const Stream narrow = makeStream(0.5, 0.0, false);
    static const Stream wide = makeStream(0.05, 0.0, false);
    return which == 0 ? narrow : wide;
}

void
BM_ReadSymbolReference(benchmark::State& state)
{
    const Stream& s = geometricStream(static_cast<int>(state.range(0)));
    // After SkipWithError the benchmark loop runs no iterations, so no time is reported for a
    // stream not in coded mode.
    if (!s.coded) state.SkipWithError("the stream was not written in coded mode");
    CIRUtils::CoderState coder;
    for (auto _ : state) {
        // The decoder is reset every pass, so each pass reads the whole stream from its start.
        CIRUtils::InitDecoder(coder, s.bytes.data(), s.bytes.data() + s.bytes.size());
        uint32_t sum = 0;
        // Summing the symbols and passing the sum to DoNotOptimize keeps the reads from being
        // removed.
        for (int64_t i = 0; i < s.symbols; ++i)
            sum += static_cast<uint32_t>(CIRUtils::ReadSymbol(coder));
        benchmark::DoNotOptimize(sum);
    }
    state.counters["symbols/s"] = benchmark::Counter(static_cast<double>(s.symbols),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    // A stream of 1,048,576 bytes for 4,194,304 symbols gives 8 * 1,048,576 / 4,194,304 = 2.0 bits
    // a symbol.
    state.counters["bits/symbol"] = 8.0 * static_cast<double>(s.bytes.size()) / s.symbols;
}
BENCHMARK(BM_ReadSymbolReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void
BM_DecodeAndExpand(benchmark::State& state)
{
    // Compacted with runs, so values/s counts the expanded outputs and symbols/s the fewer coded
    // ones.
    static const Stream s = makeStream(0.3, 0.3, true);
    std::vector<int32_t> out(static_cast<size_t>(kSymbols));
    CIRUtils::CoderState coder;
    for (auto _ : state) {
        CIRUtils::InitDecoder(coder, s.bytes.data(), s.bytes.data() + s.bytes.size());
        const auto status = CIRUtils::DecodeAndExpand(coder, out.data(), kSymbols, 0);
        if (status != CIRUtils::ExpandStatus::COMPLETE) state.SkipWithError("expansion failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(kSymbols),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["symbols/s"] = benchmark::Counter(static_cast<double>(s.symbols),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAndExpand)->Unit(benchmark::kMillisecond);

void
BM_Encode(benchmark::State& state)
{
    const std::vector<int32_t> values = smokeLikeValues(kSymbols, 0.5, 0.0);
    CIRUtils::CoderState coder;
    CIRUtils::ByteArray out;
    for (auto _ : state) {
        // The output is emptied before each pass, so each pass writes into an empty array.
        out.setSize(0, nullptr, true);
        benchmark::DoNotOptimize(CIRUtils::Encode(coder, values.data(), kSymbols, out));
    }
    state.counters["symbols/s"] = benchmark::Counter(static_cast<double>(kSymbols),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
