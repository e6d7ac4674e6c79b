// Encoding of particle channels as zlib streams of bit planes, the writer's form for particles
// held decoded (those read from VDB point grids, for one): a million particles' positions,
// velocities, identifiers and sizes, in the spatial order a point grid's leaves give them.
//
// Arg 0 deflates the planes as one piece, the way it was done before; arg 1 as the writer does
// now, a piece per plane, with planes of noise stored. Both in the same run: their times and
// stream sizes compare directly.
#include "core/codec/Zip.h"
#include "core/particles/ParticleCodec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t kParticles = 1000000;

struct Channel
{
    int words;
    std::vector<uint32_t> values;
};

/// Sparks in a column of fire, sorted by the 8-voxel leaf they fall in.
std::vector<Channel>
particleChannels()
{
    struct Particle
    {
        float p[3], v[3], size;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Particle> particles(kParticles);
    for (Particle& q : particles) {
        const float a = u(rng) * 6.2831853f, r = u(rng) * 6.0f;
        q.p[0] = 96.0f + r * std::cos(a);
        q.p[1] = 96.0f + r * std::sin(a);
        q.p[2] = u(rng) * 60.0f;
        q.v[0] = -std::sin(a) * 2.0f;
        q.v[1] = std::cos(a) * 2.0f;
        q.v[2] = 8.0f + u(rng) * 4.0f;
        q.size = 0.05f + u(rng) * 0.1f;
    }
    std::sort(particles.begin(), particles.end(), [](const Particle& a, const Particle& b) {
        const auto leaf = [](const Particle& q) {
            return std::make_tuple(int(q.p[0]) / 8, int(q.p[1]) / 8, int(q.p[2]) / 8);
        };
        return leaf(a) < leaf(b);
    });
    std::vector<Channel> channels{{3, {}}, {3, {}}, {2, {}}, {1, {}}};
    for (int64_t j = 0; j < kParticles; ++j) {
        const Particle& q = particles[static_cast<size_t>(j)];
        for (int a = 0; a < 3; ++a) {
            uint32_t bits[2];
            std::memcpy(&bits[0], &q.p[a], 4);
            std::memcpy(&bits[1], &q.v[a], 4);
            channels[0].values.push_back(bits[0]);
            channels[1].values.push_back(bits[1]);
        }
        const uint64_t id = 1000 + static_cast<uint64_t>(j) * 7;
        channels[2].values.push_back(static_cast<uint32_t>(id));
        channels[2].values.push_back(static_cast<uint32_t>(id >> 32));
        uint32_t size;
        std::memcpy(&size, &q.size, 4);
        channels[3].values.push_back(size);
    }
    return channels;
}

void
BM_ParticleBitPlanesDeflate(benchmark::State& state)
{
    static const std::vector<Channel> channels = particleChannels();
    const bool pieces = state.range(0) != 0;
    const int64_t W = (kParticles + 31) / 32;
    int64_t in = 0, out = 0;
    for (auto _ : state) {
        in = out = 0;
        for (const Channel& c : channels) {
            std::vector<uint32_t> planes(static_cast<size_t>(W * 32 * c.words));
            toBitPlanes(c.values.data(), kParticles, c.words, planes.data());
            CIRUtils::ByteArray stream;
            if (!CIRUtils::zipDeflate(planes.data(), static_cast<int64_t>(planes.size()) * 4, stream, 6,
                                      CIRUtils::ZipStrategy::STRATEGY_RUNS, pieces ? W * 4 : 0)) {
                state.SkipWithError("deflate failed");
                return;
            }
            in += static_cast<int64_t>(c.values.size()) * 4;
            out += stream.count;
        }
    }
    state.SetBytesProcessed(state.iterations() * in);
    state.counters["stream_MB"] = static_cast<double>(out) / 1e6;
}
BENCHMARK(BM_ParticleBitPlanesDeflate)->ArgName("pieces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
