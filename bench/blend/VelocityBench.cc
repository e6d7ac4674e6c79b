// The velocity-based grid methods on two 128^3 frames with smoke and velocity (a blob carried
// 4 voxels along x between the frames), with one job and with two, against the linear method
// on the same frames, measured in the same run:
// - velocity morph, first weight of a pair: the source search and one morph pass;
// - velocity morph, a further weight of the same pair: the morph pass alone, from the cache;
// - precise tracing.
// The blended frame's channels are allocated and touched before timing.
//
// Every case runs five times; the ratios printed after the table use each case's fastest
// run, since other work on a shared machine only ever adds time.
#include "bench/blend/BenchSupport.h"
#include "core/blend/BlendFrames.h"
#include "core/blend/VelocityBlend.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kSize = 128;
constexpr float kShift = 4.0f;
constexpr float kT = 0.5f;
const int kChannels[4] = {kChannelSmoke, kChannelVelocityX, kChannelVelocityY, kChannelVelocityZ};

/// Smoke: a lumpy blob of radius about 30 voxels centred at x = cx; velocity: kShift voxels
/// per frame along x with a slow swirl about the x axis.
std::unique_ptr<CirrexFrameData>
frameAt(float cx)
{
    auto f = std::make_unique<CirrexFrameData>();
    f->resolution[0] = f->resolution[1] = f->resolution[2] = kSize;
    f->timeStep = 0.25f;
    for (int c : kChannels) {
        f->channelSlots[c].makeDense(f->resolution);
        f->channelSlots[c].loaded = true;
        f->frameTag |= 1u << c;
    }
    float* smoke = f->channelSlots[kChannelSmoke].store->values.data;
    float* v[3] = {f->channelSlots[kChannelVelocityX].store->values.data,
                   f->channelSlots[kChannelVelocityY].store->values.data,
                   f->channelSlots[kChannelVelocityZ].store->values.data};
    const float c = kSize / 2.0f;
    for (int z = 0; z < kSize; ++z) {
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const size_t i = static_cast<size_t>(x) + kSize * (y + static_cast<size_t>(kSize) * z);
                const float dx = x - cx, dy = y - c, dz = z - c;
                const float r2 = (dx * dx + dy * dy + dz * dz) / (30.0f * 30.0f);
                smoke[i] = r2 < 1.0f ? (1.0f - r2) * (0.8f + 0.2f * std::sin(0.3f * dx + 0.2f * y + 0.1f * z)) : 0.0f;
                v[0][i] = kShift / f->timeStep;
                v[1][i] = -0.02f * dz;
                v[2][i] = 0.02f * dy;
            }
        }
    }
    return f;
}

struct Frames
{
    std::unique_ptr<CirrexFrameData> A = frameAt(60.0f);
    std::unique_ptr<CirrexFrameData> B = frameAt(60.0f + kShift);
    CirrexFrameData dest;
    GridCorrespondence grid;
    BlendSourceCache cache = {};

    Frames()
    {
        nexbench::prepareBlendedFrame(*A, *B, kChannels, static_cast<int>(std::size(kChannels)), dest, grid);
        // The cache arrays of a pair, touched once.
        computeBlendSources(dest, *A, *B, grid, 0, true, cache);
    }
};

Frames&
frames()
{
    static Frames* f = new Frames;
    return *f;
}

void
BM_Linear(benchmark::State& state)
{
    nexbench::useJobs(static_cast<int>(state.range(0)));
    Frames& f = frames();
    for (auto _ : state) blendChannelsLinear(f.dest, *f.A, *f.B, kT, f.grid, 0);
}

void
BM_MorphFirstWeight(benchmark::State& state)
{
    nexbench::useJobs(static_cast<int>(state.range(0)));
    Frames& f = frames();
    for (auto _ : state) {
        computeBlendSources(f.dest, *f.A, *f.B, f.grid, 0, true, f.cache);
        interpolateUsingVelocity(f.dest, *f.A, kT, f.grid, 0, f.cache);
    }
}

void
BM_MorphCachedWeight(benchmark::State& state)
{
    nexbench::useJobs(static_cast<int>(state.range(0)));
    Frames& f = frames();
    for (auto _ : state) interpolateUsingVelocity(f.dest, *f.A, kT, f.grid, 0, f.cache);
}

void
BM_PreciseTracing(benchmark::State& state)
{
    nexbench::useJobs(static_cast<int>(state.range(0)));
    Frames& f = frames();
    for (auto _ : state) interpolatePreciseTracing(f.dest, *f.A, *f.B, kT, f.grid, 0);
}

BENCHMARK(BM_Linear)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_MorphFirstWeight)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_MorphCachedWeight)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PreciseTracing)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

} // namespace

int
main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    nexbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nvelocity methods on two %d^3 frames, smoke and velocity (same run):\n", kSize);
    for (const char* family : {"BM_MorphFirstWeight", "BM_MorphCachedWeight", "BM_PreciseTracing", "BM_Linear"}) {
        const double one = reporter.at(family, 1), two = reporter.at(family, 2);
        if (one > 0 && two > 0) {
            std::printf("  %-22s one job %8.1f ms, two jobs %8.1f ms, speed-up %.2f (target at least 1.7)\n", family,
                        one, two, one / two);
        }
    }
    for (int jobs : {1, 2}) {
        const double cached = reporter.at("BM_MorphCachedWeight", jobs), linear = reporter.at("BM_Linear", jobs);
        if (cached > 0 && linear > 0) {
            std::printf("  %d job(s): further weight of a pair from the cache / linear: %.2f (target at most 3)\n",
                        jobs, cached / linear);
        }
    }
    benchmark::Shutdown();
    return 0;
}
