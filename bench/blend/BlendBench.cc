// Blending two frames by the linear method against the memory-bound floor: a plain loop
// computing a + t (b - a) over the same decoded arrays, on one thread and on two, measured in
// the same run. Both frames are 192^3 with six channels; the blended frame's channels are
// allocated and touched once before timing, so only the blending passes are timed.
//
// Also times the liquid rebuild of a million particles on a 192^3 grid (surface and colour
// channels) with one and two jobs.
//
// Every case runs five times; the ratios printed after the table use each case's fastest
// run, since other work on a shared machine only ever adds time.
#include "bench/blend/BenchSupport.h"
#include "core/blend/BlendFrames.h"
#include "core/blend/ParticlesToGrid.h"
#include "core/frame/PGroup.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each channel holds 192^3 = 7,077,888 voxels, about 28 MB of floats, well beyond any cache, so
// the blending passes are limited by memory traffic.
constexpr int kSize = 192;
constexpr int kParticles = 1000000;
const int kChannels[6] = {kChannelTemperature, kChannelSmoke, kChannelVelocityX, kChannelVelocityY,
                          kChannelVelocityZ, kChannelFuel};
// The weight of the blend: each output is a + 0.375 (b - a), so a = 0 and b = 8 give 3.
constexpr float kT = 0.375f;


// Builds a 192^3 frame whose six channels are dense and filled with a sine of the index shifted by
// phase and channel number, so frames made with phases 0 and 1 differ in every voxel; each
// channel's bit is set in frameTag.
std::unique_ptr<CirrexFrameData>
denseFrame(float phase)
{
    auto f = std::make_unique<CirrexFrameData>();
    f->resolution[0] = f->resolution[1] = f->resolution[2] = kSize;
    const int64_t n = f->voxelCount();
    for (int c : kChannels) {
        ChannelSlot& slot = f->channelSlots[c];
        slot.makeDense(f->resolution);
        float* v = slot.store->values.data;
        for (int64_t i = 0; i < n; ++i) v[i] = std::sin(0.001f * static_cast<float>(i) + phase + c);
        slot.loaded = true;
        f->frameTag |= 1u << c;
    }
    return f;
}

// A and B are built by their member initialisers before the constructor body runs, so dest can be
// sized from them there.
struct Frames
{
    std::unique_ptr<CirrexFrameData> A = denseFrame(0.0f);
    std::unique_ptr<CirrexFrameData> B = denseFrame(1.0f);
    CirrexFrameData dest;
    GridCorrespondence grid;

    Frames()
    {
        nexbench::prepareBlendedFrame(*A, *B, kChannels, static_cast<int>(std::size(kChannels)), dest, grid);
    }
};

// Built on the first call and never destroyed; both benchmarks call this before their timed loops,
// so the setup of the three frames is never timed.
Frames&
frames()
{
    static Frames* f = new Frames;
    return *f;
}

// Handles the half-open range [begin, end), so consecutive ranges cover each voxel once.
void
plainLoop(const float* a, const float* b, float* out, int64_t begin, int64_t end, float t)
{
    for (int64_t i = begin; i < end; ++i) out[i] = a[i] + t * (b[i] - a[i]);
}

// With two threads the ranges are n k / threads: [0, 3,538,944) and [3,538,944, 7,077,888).
// Threads are made and joined for each channel of each pass, so their start-up cost is part of the
// measured time.
void
BM_PlainLoop(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Frames& f = frames();
    const int64_t n = f.dest.voxelCount();
    for (auto _ : state) {
        for (int c : kChannels) {
            const float* a = f.A->channelSlots[c].dense();
            const float* b = f.B->channelSlots[c].dense();
            float* out = f.dest.channelSlots[c].dense();
            if (threads == 1) {
                plainLoop(a, b, out, 0, n, kT);
            } else {
                std::vector<std::thread> pool;
                for (int k = 0; k < threads; ++k) {
                    pool.emplace_back(plainLoop, a, b, out, n * k / threads, n * (k + 1) / threads, kT);
                }
                for (std::thread& th : pool) th.join();
            }
        }
        // Keeps the compiler from dropping the stores to out, which nothing reads.
        benchmark::ClobberMemory();
    }
    // Twelve bytes per voxel (read a, read b, write out, four bytes each) over six channels: one
    // pass moves 7,077,888 * 72 = 509,607,936 bytes.
    state.SetBytesProcessed(state.iterations() * n * 12 * 6);
}

void
BM_LinearBlend(benchmark::State& state)
{
    // Sets the default job count before the blend runs, so the argument chooses one job or two.
    nexbench::useJobs(static_cast<int>(state.range(0)));
    Frames& f = frames();
    for (auto _ : state) {
        blendChannelsLinear(f.dest, *f.A, *f.B, kT, f.grid, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.dest.voxelCount() * 12 * 6);
}

/// A frame with surface and colour channels and a "Liquid" group: a ball of a million
/// particles, 8 per voxel.
struct LiquidFrame
{
    CirrexFrameData frame;

    LiquidFrame()
    {
        frame.resolution[0] = frame.resolution[1] = frame.resolution[2] = kSize;
        // These four channels are allocated but not filled.
        for (int c : {kChannelTemperature, kChannelColorR, kChannelColorG, kChannelColorB}) {
            frame.channelSlots[c].makeDense(frame.resolution);
            frame.channelSlots[c].loaded = true;
        }
        frame.groups.setSize(1, nullptr, true);
        CirrexFrameData::PGroup& g = frame.groups[0];
        g.name = "Liquid";
        g.frame = &frame;
        std::vector<float> positions, colours;
        positions.reserve(3 * kParticles);
        // A linear congruential generator with a fixed seed, so every run gets the same ball; the
        // top 24 bits over 2^24 give a value in [0, 1).
        uint32_t state = 1;
        auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return static_cast<float>(state >> 8) / 16777216.0f;
        };
        // A ball holding 8 particles per voxel has volume 1,000,000 / 8 = 125,000 voxels, so r =
        // cbrt(125,000 * 3 / 4pi), about 31.0. Centred at 96, it stays inside the 192 grid.
        const float r = std::cbrt(kParticles / 8.0f * 3.0f / (4.0f * 3.14159265f));
        // Rejection sampling: points are drawn in the cube [-r, r]^3, and those outside the ball
        // are dropped, about 48% of them.
        while (positions.size() < 3u * kParticles) {
            const float x = (next() * 2 - 1) * r, y = (next() * 2 - 1) * r, z = (next() * 2 - 1) * r;
            if (x * x + y * y + z * z > r * r) continue;
            positions.insert(positions.end(), {kSize / 2 + x, kSize / 2 + y, kSize / 2 + z});
            colours.insert(colours.end(), {next(), next(), next()});
        }
        g.count = kParticles;
        // Sizes are in bytes: 3,000,000 floats give 12,000,000.
        g.setChannelData(kParticlePosition, positions.data(), static_cast<int64_t>(positions.size()) * 4);
        g.setChannelData(kParticleColor, colours.data(), static_cast<int64_t>(colours.size()) * 4);
    }
};

void
BM_LiquidRebuild(benchmark::State& state)
{
    nexbench::useJobs(static_cast<int>(state.range(0)));
    // Built once on first use, before the timed loop.
    static LiquidFrame* liquid = new LiquidFrame;
    for (auto _ : state) {
        uint32_t produced = 0;
        rebuildLiquidChannels(liquid->frame, liquid->frame.groups[0], produced);
        // Any other produced mask marks the case as errored, and RatioReporter then leaves its
        // time out.
        if (produced != 0x382u) state.SkipWithError("liquid channels not rebuilt");
    }
}

// Names come out as "BM_PlainLoop/1/real_time"; RatioReporter reads the argument with atoi after
// the first slash, which stops at the second, giving 1.
BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LinearBlend)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LiquidRebuild)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

} // namespace

// A ratio is printed only when both of its cases ran, since at() returns 0 for a case filtered out
// or errored.
int
main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    nexbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plain1 = reporter.at("BM_PlainLoop", 1), plain2 = reporter.at("BM_PlainLoop", 2);
    const double blend1 = reporter.at("BM_LinearBlend", 1), blend2 = reporter.at("BM_LinearBlend", 2);
    std::printf("\nlinear blend of two %d^3 frames, 6 channels (same run):\n", kSize);
    if (plain1 > 0 && blend1 > 0) {
        std::printf("  one job / plain loop on one thread:   %.2f (target at most 1.5)\n", blend1 / plain1);
    }
    if (blend1 > 0 && blend2 > 0) {
        std::printf("  two jobs speed-up over one job:       %.2f (target at least 1.7, or the next line)\n",
                    blend1 / blend2);
    }
    if (plain2 > 0 && blend2 > 0) {
        std::printf("  two jobs / plain loop on two threads: %.2f (target at most 1.1 where bandwidth is the limit)\n",
                    blend2 / plain2);
    }
    if (plain1 > 0 && plain2 > 0) std::printf("  plain loop two threads speed-up:      %.2f\n", plain1 / plain2);
    const double liquid1 = reporter.at("BM_LiquidRebuild", 1), liquid2 = reporter.at("BM_LiquidRebuild", 2);
    if (liquid1 > 0 && liquid2 > 0) {
        std::printf("liquid rebuild, %d particles on %d^3: one job %.0f ms, two jobs %.0f ms (speed-up %.2f)\n",
                    kParticles, kSize, liquid1, liquid2, liquid1 / liquid2);
    }
    benchmark::Shutdown();
    return 0;
}
