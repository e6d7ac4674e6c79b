/*
 * Runs two velocity-driven blends over a blended grid whose voxel (x, y, z) sits at (x, y, z) +
 * offA in frame A and at (x, y, z) + offB in frame B. For the morph, computeBlendSources first
 * runs MTForwardGradient over A's channel and then MTCalcBlendSource, which writes three position
 * planes per channel into the cache. interpolateUsingVelocity reads those planes for any weight
 * through MTInterpUsingVelocity, so the cache must come from a dest of the same resolution and
 * offsets. Precise tracing needs no cache. Each stage is a CirParallel subclass whose process()
 * receives ranges of linear voxel indices.
 */
#include "core/blend/VelocityBlend.h"

#include "core/blend/ChannelSampler.h"
#include "core/blend/ParticlesToGrid.h"
#include "core/threads/CirParallel.h"
#include "core/util/Report.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

using nexblend::ChannelSampler;

namespace {

// Increased once for each channel that computeBlendSources searches, and read by
// blendSourceSearches.
std::atomic<int64_t> gSourceSearches{0};

/// Walks a job's range of blended voxels row by row: f(index, x, y, z).
template <class F>
void
forEachVoxel(const CIRUtils::Job& job, const int32_t res[3], F f)
{
    // Index i is x + nx (y + ny z). The start is decoded once, and the walk then carries x into y
    // and y into z, so res[2] is never read. For example, nx = 4, ny = 3 and start 17 give (1, 1,
    // 1).
    const int64_t nx = res[0], ny = res[1];
    if (nx <= 0 || ny <= 0 || job.end <= job.start) return;
    int64_t x = job.start % nx, y = (job.start / nx) % ny, z = job.start / (nx * ny);
    for (int64_t i = job.start; i < job.end; ++i) {
        f(i, x, y, z);
        if (++x == nx) {
            x = 0;
            if (++y == ny) {
                y = 0;
                ++z;
            }
        }
    }
}

/// Forward differences of one channel of A, 3 floats per voxel, over ranges of voxels.
class MTForwardGradient : public CIRUtils::CirParallel
{
public:
    // The sampler is held by reference, so it must outlive runJobs. out needs 3 floats for each
    // voxel of res.
    MTForwardGradient(const ChannelSampler& channel, const int32_t res[3], float* out)
        : CIRUtils::CirParallel(nullptr), mChannel(channel), mOut(out)
    {
        std::memcpy(mRes, res, sizeof(mRes));
    }
    ~MTForwardGradient() override = default;
    const char* getName() override { return "MTForwardGradient"; }

    void process(CIRUtils::Job& job) override
    {
        const int64_t nx = mRes[0], nxy = static_cast<int64_t>(mRes[0]) * mRes[1];
        forEachVoxel(job, mRes, [&](int64_t i, int64_t x, int64_t y, int64_t z) {
            const float v = mChannel.at(i);
            float* g = mOut + 3 * i;
            // Each component is the difference to the next voxel along that axis, and 0 on the
            // last slice. Values 2 at x and 5 at x + 1 give g[0] = 3.
            g[0] = x < mRes[0] - 1 ? mChannel.at(i + 1) - v : 0.0f;
            g[1] = y < mRes[1] - 1 ? mChannel.at(i + nx) - v : 0.0f;
            g[2] = z < mRes[2] - 1 ? mChannel.at(i + nxy) - v : 0.0f;
        });
    }

private:
    const ChannelSampler& mChannel;
    int32_t mRes[3];
    float* mOut;
};

/// For every blended voxel, the position in A whose value of one channel matches B's at
/// that voxel: from half way along the voxel's displacement, steps down the gradient of the
/// mismatch; over flat stretches, unit steps along the displacement.
class MTCalcBlendSource : public CIRUtils::CirParallel
{
public:
    MTCalcBlendSource() : CIRUtils::CirParallel(nullptr) {}
    ~MTCalcBlendSource() override = default;
    const char* getName() override { return "MTCalcBlendSource"; }

    void process(CIRUtils::Job& job) override
    {
        const ChannelSampler a(*A, channel), b(*B, channel);
        const ChannelSampler vx(*A, kChannelVelocityX), vy(*A, kChannelVelocityY), vz(*A, kChannelVelocityZ);
        const float timeStep = A->timeStep;
        forEachVoxel(job, resolution, [&](int64_t u, int64_t x, int64_t y, int64_t z) {
            const int64_t ax = x + offA[0], ay = y + offA[1], az = z + offA[2];
            const int64_t bx = x + offB[0], by = y + offB[1], bz = z + offB[2];
            const float P0[3] = {static_cast<float>(ax), static_cast<float>(ay), static_cast<float>(az)};
            float D[3] = {0.0f, 0.0f, 0.0f};
            // D is minus the time step times A's velocity at the voxel. It stays zero outside A or
            // without an x velocity, and an unloaded y or z component counts as 0.
            if (vx.loaded() && vx.inside(ax, ay, az)) {
                D[0] = -timeStep * vx.at(ax, ay, az);
                D[1] = -timeStep * (vy.loaded() ? vy.at(ax, ay, az) : 0.0f);
                D[2] = -timeStep * (vz.loaded() ? vz.at(ax, ay, az) : 0.0f);
            }
            const float J = b.loaded() && b.inside(bx, by, bz) ? b.at(bx, by, bz) : 0.0f;
            float best[3];
            search(a, P0, D, J, best);
            // The cache holds three planes of planeSize floats each, x positions then y then z,
            // all indexed by the blended voxel u.
            cache[u] = best[0];
            cache[planeSize + u] = best[1];
            cache[2 * planeSize + u] = best[2];
        });
    }

    int32_t channel = 0;
    int32_t offA[3] = {0, 0, 0};
    int32_t offB[3] = {0, 0, 0};
    CirrexFrameData* A = nullptr;
    CirrexFrameData* B = nullptr;
    // computeBlendSources leaves searchLo at zero. searchHi is A's resolution, which also gives
    // the gradient's row and slice strides.
    int32_t searchLo[3] = {0, 0, 0};
    int32_t searchHi[3] = {0, 0, 0};
    const float* gradient = nullptr;
    float* cache = nullptr;
    int64_t planeSize = 0; ///< voxels of the blended grid: the cache's x, y and z planes
    int32_t resolution[3] = {0, 0, 0};

private:
    void search(const ChannelSampler& a, const float P0[3], const float D[3], float J, float best[3]) const
    {
        // The search starts half way along D. best keeps the position with the smallest |e| seen
        // so far, ties keeping the earlier one, and K is that smallest |e|.
        float P[3] = {P0[0] + 0.5f * D[0], P0[1] + 0.5f * D[1], P0[2] + 0.5f * D[2]};
        std::memcpy(best, P, sizeof(P));
        const float dd = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
        float K = FLT_MAX;
        // At most 20 iterations run. An unloaded A channel runs none and returns P0 + D / 2.
        for (int iteration = 0; iteration < 20 && a.loaded(); ++iteration) {
            const float e = a.sample(P[0], P[1], P[2]) - J;
            if (std::fabs(e) < K) std::memcpy(best, P, sizeof(P));
            // The cell is P truncated towards zero: P within (-1, n) along every axis.
            int64_t cell[3];
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                inside = P[k] > static_cast<float>(searchLo[k]) - 1.0f && P[k] < static_cast<float>(searchHi[k]);
                if (inside) cell[k] = static_cast<int64_t>(P[k]);
                inside = inside && cell[k] >= searchLo[k];
            }
            // With searchLo at 0, a coordinate in (-1, 0) still truncates to cell 0. Leaving A's
            // grid ends the search with the best position found so far.
            if (!inside) break;
            const int64_t nx = searchHi[0], ny = searchHi[1];
            // The gradient lies on A's grid with 3 floats per voxel, so the cell's forward
            // differences approximate the slope of e there.
            const float* g = gradient + 3 * (cell[0] + nx * (cell[1] + ny * cell[2]));
            const float g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
            // This is a Newton step on e, scaled by 0.7 and capped at length 1. For e = 2 and g =
            // (1, 0, 0), f = 1.4 gives step (1.4, 0, 0), which is cut to (1, 0, 0).
            if (g2 >= 1e-4f) {
                const double f = static_cast<double>(e) / static_cast<double>(g2) * 0.7;
                float step[3] = {static_cast<float>(f * g[0]), static_cast<float>(f * g[1]), static_cast<float>(f * g[2])};
                const float s2 = step[0] * step[0] + step[1] * step[1] + step[2] * step[2];
                if (s2 > 1.0f) {
                    const float inv = 1.0f / std::sqrt(s2);
                    for (float& s : step) s *= inv;
                }
                const float before[3] = {P[0], P[1], P[2]};
                for (int k = 0; k < 3; ++k) P[k] -= step[k];
                // A step too small to move P repeats this iteration exactly to the end:
                // nothing would change any more.
                if (P[0] == before[0] && P[1] == before[1] && P[2] == before[2]) break;
            } else {
                // Over a flat cell the walk moves one voxel along D per iteration. Once it is at
                // least |D| from P0, it returns P0 itself, replacing any earlier best. With |D| =
                // 3 it goes 1.5, 2.5 and 3.5 voxels out, then exits. A zero D exits at once, so
                // the division below never sees dd = 0.
                const float m[3] = {P[0] - P0[0], P[1] - P0[1], P[2] - P0[2]};
                if (m[0] * m[0] + m[1] * m[1] + m[2] * m[2] >= dd) {
                    std::memcpy(best, P0, 3 * sizeof(float));
                    break;
                }
                const float inv = 1.0f / std::sqrt(dd);
                for (int k = 0; k < 3; ++k) P[k] += D[k] * inv;
            }
            K = std::fmin(K, std::fabs(e));
        }
    }
};

/// The velocity morph of every cached channel for one weight.
class MTInterpUsingVelocity : public CIRUtils::CirParallel
{
public:
    MTInterpUsingVelocity() : CIRUtils::CirParallel(nullptr) {}
    ~MTInterpUsingVelocity() override = default;
    const char* getName() override { return "MTInterpUsingVelocity"; }

    void process(CIRUtils::Job& job) override
    {
        // Channel by channel over the job's voxels: each pass streams one cache array.
        for (int c = 0; c < kNumChannels; ++c) {
            // Only channels in the mask are touched, and interpolateUsingVelocity limits the mask
            // to channels with a cache array.
            if (!(channels >> c & 1u)) continue;
            const ChannelSampler a(*A, c);
            const float* source = (*cache)[c];
            ChannelSlot& slot = dest[c];
            float* out = slot.dense();
            // The row path needs a loaded A channel and a dense output. Otherwise each voxel is
            // written singly: as 0 when A lacks the channel, and through storeVoxel when the slot
            // has no dense array.
            if (a.loaded() && out != nullptr) {
                morphRows(job, a, source, out);
                continue;
            }
            forEachVoxel(job, resolution, [&](int64_t u, int64_t x, int64_t y, int64_t z) {
                const float v = a.loaded() ? morphVoxel(a, source, u, x, y, z) : 0.0f;
                if (out != nullptr) {
                    out[u] = v;
                } else {
                    storeVoxel(slot, u, v);
                }
            });
        }
    }

private:
    /// A's channel t of the way from the voxel's own A voxel to its source.
    float morphVoxel(const ChannelSampler& a, const float* source, int64_t u, int64_t x, int64_t y, int64_t z) const
    {
        const int64_t n = planeSize();
        // A is sampled between the voxel's own A position (t = 0) and its source (t = 1). For t =
        // 0.25, source x 10 and own x 6 give 0.25 * 10 + 0.75 * 6 = 7.
        return a.sample(t * source[u] + oneMinusT * static_cast<float>(x + offA[0]),
                        t * source[n + u] + oneMinusT * static_cast<float>(y + offA[1]),
                        t * source[2 * n + u] + oneMinusT * static_cast<float>(z + offA[2]));
    }

    int64_t planeSize() const
    {
        // This must equal the planeSize the cache was filled with, so dest's resolution has to
        // match the one computeBlendSources used.
        return static_cast<int64_t>(resolution[0]) * resolution[1] * resolution[2];
    }

    /// The job's voxels row by row.
    void morphRows(const CIRUtils::Job& job, const ChannelSampler& a, const float* source, float* out) const
    {
        const int64_t nx = resolution[0], ny = resolution[1], n = planeSize();
        const float* const planes[3] = {source, source + n, source + 2 * n};
        int64_t u = job.start;
        int64_t x = u % nx, y = (u / nx) % ny, z = u / (nx * ny);
        while (u < job.end) {
            // A segment ends at the row's end or the job's end. Only the first segment can start
            // mid-row, so x resets to 0 after it. With nx = 8, start 13 and end 30, the segments
            // are 13-16, 16-24 and 24-30.
            const int64_t rowEnd = std::min(job.end, u + (nx - x));
            a.sampleRun(planes, x + offA[0], y + offA[1], z + offA[2], t, oneMinusT, u, rowEnd, out);
            u = rowEnd;
            x = 0;
            if (++y == ny) {
                y = 0;
                ++z;
            }
        }
    }

public:
    int32_t offA[3] = {0, 0, 0};
    CirrexFrameData* A = nullptr;
    const BlendSourceCache* cache = nullptr;
    ChannelSlot* dest = nullptr;
    int32_t resolution[3] = {0, 0, 0};
    float t = 0.0f;
    float oneMinusT = 1.0f;
    uint32_t channels = 0; ///< the channels to blend
};

bool
isDensityWeighted(int c)
{
    return c == kChannelTemperature || (c >= kChannelColorR && c <= kChannelColorB) || (c >= 19 && c <= 21);
}

bool
isVelocityOrSpeed(int c)
{
    // The test holds only if speed and the three velocity components lie contiguously from
    // kChannelSpeed to kChannelVelocityZ.
    return c >= kChannelSpeed && c <= kChannelVelocityZ;
}

/// Precise tracing over ranges of blended voxels.
class MTInterpPreciseTracing : public CIRUtils::CirParallel
{
public:
    MTInterpPreciseTracing() : CIRUtils::CirParallel(nullptr) {}
    ~MTInterpPreciseTracing() override = default;
    const char* getName() override { return "MTInterpPreciseTracing"; }

    void process(CIRUtils::Job& job) override
    {
        Sources s;
        for (int c = 0; c < kNumChannels; ++c) {
            s.a[c] = ChannelSampler(*A, c);
            s.b[c] = ChannelSampler(*B, c);
            s.out[c] = dest->channelSlots[c].dense();
        }
        forEachVoxel(job, dest->resolution, [&](int64_t u, int64_t x, int64_t y, int64_t z) { voxel(s, u, x, y, z); });
    }

    CirrexFrameData* A = nullptr;
    CirrexFrameData* B = nullptr;
    CirrexFrameData* dest = nullptr;
    int32_t offA[3] = {0, 0, 0};
    int32_t offB[3] = {0, 0, 0};
    float t = 0.0f;
    uint32_t produced = 0;
    uint32_t both = 0; ///< channels loaded in A and B and not produced

private:
    struct Sources
    {
        ChannelSampler a[kNumChannels];
        ChannelSampler b[kNumChannels];
        float* out[kNumChannels];
    };

    bool has(int c) const { return (both >> c & 1u) != 0; }

    void write(Sources& s, int c, int64_t u, float v) const
    {
        if (s.out[c] != nullptr) {
            s.out[c][u] = v;
        } else {
            storeVoxel(dest->channelSlots[c], u, v);
        }
    }
    float read(const Sources& s, int c, int64_t u) const
    {
        return s.out[c] != nullptr ? s.out[c][u] : dest->channelSlots[c].store->voxel(u);
    }

    static void velocityAt(int64_t x, int64_t y, int64_t z, const ChannelSampler* frame, float v[3])
    {
        v[0] = v[1] = v[2] = 0.0f;
        if (!frame[kChannelVelocityX].loaded()) return;
        for (int k = 0; k < 3; ++k) {
            const ChannelSampler& c = frame[kChannelVelocityX + k];
            v[k] = c.loaded() ? c.clamped(x, y, z) : 0.0f;
        }
    }

    void voxel(Sources& s, int64_t u, int64_t x, int64_t y, int64_t z) const
    {
        // A is weighted by 1 - t² and B by t², and the two still sum to 1. t = 0.5 gives 0.75 and
        // 0.25.
        const float wA = 1.0f - t * t, wB = t * t;
        const int64_t a[3] = {x + offA[0], y + offA[1], z + offA[2]};
        const int64_t b[3] = {x + offB[0], y + offB[1], z + offB[2]};
        const bool inA = insideOf(*A, a);
        const bool inB = insideOf(*B, b);

        // 1) Blended velocity.
        float vA[3], vB[3], v[3];
        velocityAt(a[0], a[1], a[2], s.a, vA);
        velocityAt(b[0], b[1], b[2], s.b, vB);
        for (int k = 0; k < 3; ++k) v[k] = wA * vA[k] + wB * vB[k];
        // The blended velocity is written only when all three components are blended. Speed is
        // written on its own, as the length of that velocity.
        if (has(kChannelVelocityX) && has(kChannelVelocityY) && has(kChannelVelocityZ)) {
            for (int k = 0; k < 3; ++k) write(s, kChannelVelocityX + k, u, v[k]);
        }
        if (has(kChannelSpeed)) write(s, kChannelSpeed, u, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));

        // 2) Displacements per frame.
        float dA[3], dB[3];
        for (int k = 0; k < 3; ++k) {
            dA[k] = vA[k] * A->timeStep;
            dB[k] = vB[k] * B->timeStep;
        }
        const float dA2 = dA[0] * dA[0] + dA[1] * dA[1] + dA[2] * dA[2];
        const float dB2 = dB[0] * dB[0] + dB[1] * dB[1] + dB[2] * dB[2];

        // 3), 4) Outside either frame, still, or empty: in place.
        bool plain = !inA || !inB || (dA2 < 0.25f && dB2 < 0.25f);
        // Displacements shorter than half a voxel in both frames (squared length below 0.25) count
        // as still. With smoke blended, a voxel nearly empty of smoke in both frames is plain as
        // well.
        if (!plain && has(kChannelSmoke)) {
            plain = s.a[kChannelSmoke].at(a[0], a[1], a[2]) < 1e-6f && s.b[kChannelSmoke].at(b[0], b[1], b[2]) < 1e-6f;
        }
        if (plain) {
            for (int c = 0; c < kNumChannels; ++c) {
                if (!has(c)) continue;
                // This loop also covers velocity and speed, so a plain voxel gets their cross-fade
                // instead of step 1's values. Outside one frame only the other frame's value is
                // kept, and outside both the result is 0.
                const float va = inA ? s.a[c].at(a[0], a[1], a[2]) : 0.0f;
                const float vb = inB ? s.b[c].at(b[0], b[1], b[2]) : 0.0f;
                write(s, c, u, inA && inB ? (1.0f - t) * va + t * vb : va + vb);
            }
            return;
        }

        // 5) Traced along the blended displacement.
        float d[3];
        for (int k = 0; k < 3; ++k) d[k] = wA * dA[k] + wB * dB[k];
        if (s.b[15].loaded() && s.b[16].loaded() && s.b[17].loaded()) {
            // Scaled to the distance B's content came from.
            double L2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                const float o = s.b[15 + k].at(b[0], b[1], b[2]);
                const double n = static_cast<double>(B->resolution[k]);
                // Each of these B channels, times B's resolution on its axis and truncated, gives
                // a voxel coordinate. For n = 64 and o = 0.25 that is 16, and b = 20 then adds 4²
                // to L2. A truncated value of magnitude 9e18 or more counts as 0.
                const double origin = std::trunc(n * static_cast<double>(o));
                const double diff = static_cast<double>(b[k]) - (std::fabs(origin) < 9e18 ? origin : 0.0);
                L2 += diff * diff;
            }
            // A voxel that is not plain has at least one displacement of length 0.5 or more, so
            // the denominator is at least 0.5.
            const float scale = 2.0f * static_cast<float>(std::sqrt(L2)) / (std::sqrt(dA2) + std::sqrt(dB2));
            for (float& c : d) c *= scale;
        }
        for (int c = 0; c < kNumChannels; ++c) {
            if (has(c) && !isVelocityOrSpeed(c)) write(s, c, u, 0.0f);
        }
        // A is sampled t of the way back along d, and B 1 - t of the way forward. At t = 0 the A
        // sample sits at the voxel itself.
        const float pA[3] = {a[0] - t * d[0], a[1] - t * d[1], a[2] - t * d[2]};
        const float pB[3] = {b[0] + (1.0f - t) * d[0], b[1] + (1.0f - t) * d[1], b[2] + (1.0f - t) * d[2]};
        accumulate(s, s.a, *A, pA, wA, u);
        accumulate(s, s.b, *B, pB, wB, u);
        if (!has(kChannelSmoke)) return;
        // With smoke blended, the density-weighted sums become smoke-weighted averages. For wA =
        // 0.75 with smoke 0.4 and value 10, and wB = 0.25 with smoke 0.8 and value 20, the smoke
        // sum is 0.5 and the value sum is 7, giving 14.
        const float smoke = read(s, kChannelSmoke, u);
        for (int c = 0; c < kNumChannels; ++c) {
            if (!has(c) || !isDensityWeighted(c)) continue;
            // When no smoke was gathered, including a NaN sum, the voxel falls back to the
            // cross-fade at its own positions, which lie inside both frames here.
            if (!(smoke > 0.0f)) {
                write(s, c, u, (1.0f - t) * s.a[c].at(a[0], a[1], a[2]) + t * s.b[c].at(b[0], b[1], b[2]));
            } else {
                write(s, c, u, read(s, c, u) / smoke);
            }
        }
    }

    static bool insideOf(const CirrexFrameData& f, const int64_t p[3])
    {
        return p[0] >= 0 && p[0] < f.resolution[0] && p[1] >= 0 && p[1] < f.resolution[1] && p[2] >= 0 &&
               p[2] < f.resolution[2];
    }

    /// Adds frame S's values at p (nearest voxel q) with weight w to dest's voxel u.
    void accumulate(Sources& s, const ChannelSampler* S, const CirrexFrameData& frame, const float p[3], float w,
                    int64_t u) const
    {
        int64_t q[3];
        for (int k = 0; k < 3; ++k) {
            // The nearest voxel rounds half up. A rounded coordinate outside the frame, or NaN,
            // makes this frame add nothing.
            const float r = std::floor(p[k] + 0.5f);
            if (!(r >= 0.0f && r < static_cast<float>(frame.resolution[k]))) return;
            q[k] = static_cast<int64_t>(r);
        }
        const bool weighted = has(kChannelSmoke);
        // m is this frame's smoke mass: its weight times smoke sampled at p. It is 0 when smoke is
        // not blended or not loaded in this frame.
        const float m = weighted && S[kChannelSmoke].loaded() ? w * S[kChannelSmoke].sample(p[0], p[1], p[2]) : 0.0f;
        for (int c = 0; c < kNumChannels; ++c) {
            if (!has(c)) continue;
            if (c == kChannelSmoke) {
                write(s, c, u, read(s, c, u) + m);
            } else if (isDensityWeighted(c) && weighted) {
                // Density-weighted channels add the nearest voxel's value times m. Other channels
                // add w times the value sampled at p, and velocity and speed keep what step 1
                // wrote.
                const float value = S[c].loaded() ? S[c].clamped(q[0], q[1], q[2]) : 0.0f;
                write(s, c, u, read(s, c, u) + value * m);
            } else if (!isVelocityOrSpeed(c)) {
                const float value = S[c].loaded() ? S[c].sample(p[0], p[1], p[2]) : 0.0f;
                write(s, c, u, read(s, c, u) + w * value);
            }
        }
    }
};

/// The channels dest holds that a grid method blends: loaded in dest and not in skip.
uint32_t
blendedChannels(const CirrexFrameData& dest, uint32_t skip)
{
    uint32_t mask = 0;
    for (int c = 0; c < kNumChannels; ++c) {
        if (dest.channelSlots[c].loaded && !(skip >> c & 1u)) mask |= 1u << c;
    }
    return mask;
}

} // namespace

int64_t
blendSourceSearches()
{
    return gSourceSearches.load();
}

bool
computeBlendSources(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, const GridCorrespondence& grid,
                    uint32_t skip, bool recompute, BlendSourceCache& cache)
{
    const int64_t voxels = dest.voxelCount();
    const int64_t voxelsA = A.voxelCount();
    MTCalcBlendSource job;
    std::memcpy(job.offA, grid.offA, sizeof(job.offA));
    std::memcpy(job.offB, grid.offB, sizeof(job.offB));
    job.A = &A;
    job.B = &B;
    std::memcpy(job.searchHi, A.resolution, sizeof(job.searchHi));
    std::memcpy(job.resolution, dest.resolution, sizeof(job.resolution));
    const uint32_t channels = blendedChannels(dest, skip);
    for (int c = 0; c < kNumChannels; ++c) {
        if (!(channels >> c & 1u)) continue;
        // An array already there belongs to this pair, unless the caller says otherwise.
        if (cache[c] != nullptr && !recompute) continue;
        std::free(cache[c]);
        const double elements = static_cast<double>(voxels) * 3.0;
        // The size check keeps voxels * 12 bytes (3 floats) within int64. An empty or oversized
        // grid is reported as a failed allocation and returns false, and arrays of earlier
        // channels stay in place.
        cache[c] = voxels > 0 && voxels <= INT64_MAX / 12
                       ? static_cast<float*>(std::malloc(static_cast<size_t>(voxels) * 3 * sizeof(float)))
                       : nullptr;
        if (cache[c] == nullptr) {
            report("[ERROR] newArray failed to allocate %.0f\n", elements);
            return false;
        }
        const ChannelSampler a(A, c);
        CIRUtils::FloatArray gradient;
        // A failed gradient also fails the call. The fresh cache array is freed, so no half-filled
        // array stays behind.
        if (!gradient.setSize(voxelsA * 3, nullptr, true)) {
            std::free(cache[c]);
            cache[c] = nullptr;
            return false;
        }
        {
            MTForwardGradient g(a, A.resolution, gradient.data);
            g.initThreads(-1);
            g.splitRange(voxelsA);
            g.runJobs(0);
        }
        job.channel = c;
        job.gradient = gradient.data;
        job.cache = cache[c];
        job.planeSize = voxels;
        job.initThreads(-1);
        job.splitRange(voxels);
        job.runJobs(0);
        gSourceSearches.fetch_add(1);
    }
    return true;
}

void
interpolateUsingVelocity(CirrexFrameData& dest, CirrexFrameData& A, float t, const GridCorrespondence& grid,
                         uint32_t skip, const BlendSourceCache& cache)
{
    MTInterpUsingVelocity job;
    std::memcpy(job.offA, grid.offA, sizeof(job.offA));
    job.A = &A;
    job.cache = &cache;
    job.dest = dest.channelSlots;
    std::memcpy(job.resolution, dest.resolution, sizeof(job.resolution));
    job.t = t;
    job.oneMinusT = 1.0f - t;
    const uint32_t channels = blendedChannels(dest, skip);
    for (int c = 0; c < kNumChannels; ++c) {
        // Channels without a cache array are left out, so their dest values stay unchanged.
        if ((channels >> c & 1u) && cache[c] != nullptr) job.channels |= 1u << c;
    }
    job.initThreads(-1);
    job.splitRange(dest.voxelCount());
    job.runJobs(0);
}

void
interpolatePreciseTracing(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t,
                          const GridCorrespondence& grid, uint32_t skip)
{
    MTInterpPreciseTracing job;
    job.A = &A;
    job.B = &B;
    job.dest = &dest;
    std::memcpy(job.offA, grid.offA, sizeof(job.offA));
    std::memcpy(job.offB, grid.offB, sizeof(job.offB));
    job.t = t;
    job.produced = skip;
    job.both = blendedChannels(dest, skip);
    job.initThreads(-1);
    job.splitRange(dest.voxelCount());
    job.runJobs(0);
}
