// Decoding speed of a realistic smoke channel: a soft plume with empty space around it, 16-bit
// quantisation, first-order differences, 32 zones. The channel is decoded with one job and with
// two, next to zlib's inflate of the same float array (deflated at level 6); the symbol
// expansion of one zone is also timed with the lookup tables and with the tree walk.
//
// After the usual table, the program prints the ratios measured in the same run: one job
// against zlib, two jobs against one, tables against the tree walk. With
// --benchmark_repetitions the medians are compared.
#include "bench/common/RatioReporter.h"
#include "core/codec/EntropyCoder.h"
#include "core/codec/RunLength.h"
#include "core/codec/SGCompressor.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 128;
constexpr int64_t kVoxels = int64_t(kSide) * kSide * kSide;
constexpr double kOutputBytes = 4.0 * kVoxels;

uint32_t
hash3(int x, int y, int z)
{
    uint32_t h = static_cast<uint32_t>(x) * 0x8DA6B343u ^ static_cast<uint32_t>(y) * 0xD8163841u ^
                 static_cast<uint32_t>(z) * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

/// Smooth value noise in [0, 1): trilinear blend of hashed lattice values.
double
valueNoise(double x, double y, double z)
{
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    const int iz = static_cast<int>(std::floor(z));
    const auto smooth = [](double t) { return t * t * (3 - 2 * t); };
    const double fx = smooth(x - ix), fy = smooth(y - iy), fz = smooth(z - iz);
    double sum = 0;
    for (int c = 0; c < 8; ++c) {
        const int dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
        const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
        sum += w * (hash3(ix + dx, iy + dy, iz + dz) >> 8) * (1.0 / 16777216.0);
    }
    return sum;
}

/// A smoke plume rising along y from a source near the bottom: a widening column whose edge
/// is displaced by turbulence, with soft density that thins out with height and towards the
/// edge. Everything outside the column is exactly 0, as a simulator leaves empty space.
std::vector<float>
smokePlume()
{
    std::vector<float> v(static_cast<size_t>(kVoxels), 0.0f);
    const double c = kSide / 2.0;
    for (int z = 0; z < kSide; ++z) {
        for (int y = 0; y < kSide; ++y) {
            const double h = static_cast<double>(y) / kSide;
            const double radius = kSide * (0.12 + 0.32 * h);
            for (int x = 0; x < kSide; ++x) {
                const double turb = valueNoise(x * 0.09, y * 0.09, z * 0.09) * 0.6 +
                                    valueNoise(x * 0.23, y * 0.23, z * 0.23) * 0.3 +
                                    valueNoise(x * 0.61, y * 0.61, z * 0.61) * 0.1;
                const double dx = x - c, dz = z - c;
                const double r = std::sqrt(dx * dx + dz * dz) + (turb - 0.5) * 0.5 * radius;
                if (r >= radius || y < 4) continue;
                const double edge = 1.0 - r / radius; // 1 at the axis, 0 at the edge
                const double density = edge * edge * (3 - 2 * edge) * (1.0 - 0.6 * h) * turb;
                v[static_cast<size_t>(x + kSide * (y + int64_t(kSide) * z))] =
                    static_cast<float>(density);
            }
        }
    }
    return v;
}

const std::vector<float>&
smoke()
{
    static const std::vector<float> values = smokePlume();
    return values;
}

/// The smoke channel as our zoned stream.
const CIRUtils::ByteArray&
smokeStream()
{
    static const CIRUtils::ByteArray stream = [] {
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        CIRUtils::ChannelEncoding encoding;
        encoding.bits = 16;
        encoding.deltaOrder = 1;
        encoding.zones = 32;
        CIRUtils::ByteArray out;
        if (!encoder.compressChannel(smoke().data(), kVoxels, encoding, out)) out.release();
        return out;
    }();
    return stream;
}

/// The smoke channel as a zlib stream at level 6.
const std::vector<uint8_t>&
smokeZlib()
{
    static const std::vector<uint8_t> bytes = [] {
        uLongf size = compressBound(static_cast<uLong>(kOutputBytes));
        std::vector<uint8_t> out(size);
        if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(smoke().data()),
                      static_cast<uLong>(kOutputBytes), 6) != Z_OK) {
            size = 0;
        }
        out.resize(size);
        return out;
    }();
    return bytes;
}

ZUtils::WinThreadManager&
manager()
{
    // Like the converter's: made once and never destroyed.
    static ZUtils::WinThreadManager* m = new ZUtils::WinThreadManager;
    return *m;
}

void
setRate(benchmark::State& state, double compressedBytes)
{
    state.counters["MB/s"] = benchmark::Counter(kOutputBytes / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ratio"] = kOutputBytes / compressedBytes;
}

void
BM_SmokeDecode(benchmark::State& state)
{
    const CIRUtils::ByteArray& stream = smokeStream();
    if (stream.count == 0) {
        state.SkipWithError("the channel could not be encoded");
        return;
    }
    CIRUtils::SGCompressor<1> decoder(static_cast<int>(state.range(0)), nullptr, nullptr);
    std::vector<float> out(static_cast<size_t>(kVoxels));
    for (auto _ : state) {
        if (decoder.decompress(stream.data, stream.count, out.data(), kVoxels) != CIRUtils::DecodeStatus::OK) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, static_cast<double>(stream.count));
}
BENCHMARK(BM_SmokeDecode)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void
BM_SmokeZlibInflate(benchmark::State& state)
{
    const std::vector<uint8_t>& zipped = smokeZlib();
    if (zipped.empty()) {
        state.SkipWithError("the channel could not be deflated");
        return;
    }
    std::vector<float> out(static_cast<size_t>(kVoxels));
    for (auto _ : state) {
        uLongf size = static_cast<uLongf>(kOutputBytes);
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, zipped.data(),
                       static_cast<uLong>(zipped.size())) != Z_OK) {
            state.SkipWithError("inflating failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, static_cast<double>(zipped.size()));
}
BENCHMARK(BM_SmokeZlibInflate)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The symbols of the smoke channel's middle slab as one entropy-coded zone: differenced
/// 16-bit values, based and compacted as the encoder leaves them.
struct ZoneSymbols
{
    std::vector<uint8_t> bytes;
    int64_t values = 0;
};

const ZoneSymbols&
middleZone()
{
    static const ZoneSymbols zone = [] {
        const std::vector<float>& v = smoke();
        const int64_t n = kVoxels / 32;
        const float* values = v.data() + 15 * n;
        float lo = values[0], hi = values[0];
        for (int64_t i = 0; i < n; ++i) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
        }
        const float s = 65536.0f / (hi - lo);
        std::vector<int32_t> q(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) q[i] = static_cast<int32_t>(std::roundf((values[i] - lo) * s));
        for (int64_t k = n - 1; k >= 1; --k) q[k] -= q[k - 1];
        const int32_t base = *std::min_element(q.begin(), q.end());
        for (int32_t& x : q) x -= base;
        const int64_t h = CIRUtils::RunLengthCompact(q.data(), q.data(), n, 4);
        CIRUtils::CoderState coder;
        CIRUtils::ByteArray out;
        CIRUtils::Encode(coder, q.data(), static_cast<uint64_t>(h), out);
        ZoneSymbols z;
        z.bytes.assign(out.data, out.data + out.count);
        z.values = n;
        return z;
    }();
    return zone;
}

void
BM_ZoneExpand(benchmark::State& state)
{
    const ZoneSymbols& zone = middleZone();
    const bool tables = state.range(0) != 0;
    std::vector<int32_t> out(static_cast<size_t>(zone.values));
    CIRUtils::CoderState coder;
    CIRUtils::DecodeTable table;
    for (auto _ : state) {
        CIRUtils::InitDecoder(coder, zone.bytes.data(), zone.bytes.data() + zone.bytes.size());
        const CIRUtils::ExpandStatus status =
            tables ? CIRUtils::DecodeAndExpandFast(coder, table, out.data(), zone.values, 0)
                   : CIRUtils::DecodeAndExpand(coder, out.data(), zone.values, 0);
        if (status != CIRUtils::ExpandStatus::COMPLETE) {
            state.SkipWithError("expansion failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(zone.values),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bits/value"] = 8.0 * static_cast<double>(zone.bytes.size()) / zone.values;
}
BENCHMARK(BM_ZoneExpand)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CIRUtils::setGlobalThreadManager(&manager());
    nexbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto mbps = [&](const char* name) {
        const double ns = reporter.time(name);
        return ns > 0 ? kOutputBytes / ns * 1e3 : 0.0;
    };
    const double one = mbps("BM_SmokeDecode/1/real_time");
    const double two = mbps("BM_SmokeDecode/2/real_time");
    const double zlib = mbps("BM_SmokeZlibInflate/real_time");
    std::printf("\nsmoke channel %dx%dx%d, %.1f MB of floats (same run%s):\n", kSide, kSide, kSide,
                kOutputBytes / 1e6, reporter.medians.empty() ? "" : ", medians");
    const int64_t filled = std::count_if(smoke().begin(), smoke().end(), [](float v) { return v != 0.0f; });
    std::printf("  voxels with smoke: %.1f%%\n", 100.0 * static_cast<double>(filled) / kVoxels);
    std::printf("  decode, 1 job   %8.0f MB/s   stream %lld bytes\n", one,
                static_cast<long long>(smokeStream().count));
    std::printf("  decode, 2 jobs  %8.0f MB/s\n", two);
    std::printf("  zlib inflate    %8.0f MB/s   stream %zu bytes\n", zlib, smokeZlib().size());
    if (zlib > 0 && one > 0) std::printf("  1 job / zlib:    %.2fx\n", one / zlib);
    if (one > 0 && two > 0) std::printf("  2 jobs / 1 job:  %.2fx\n", two / one);
    const double walk = reporter.time("BM_ZoneExpand/0/real_time");
    const double tables = reporter.time("BM_ZoneExpand/1/real_time");
    if (walk > 0 && tables > 0) std::printf("  zone expansion, tables / tree walk: %.2fx\n", walk / tables);

    CIRUtils::releaseGlobalThreadManager();
    benchmark::Shutdown();
    return 0;
}
