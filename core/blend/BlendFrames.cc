#include "core/blend/BlendFrames.h"

#include "core/blend/ParticleBlend.h"
#include "core/blend/ParticlesToGrid.h"
#include "core/blend/TransformMath.h"
#include "core/blend/VelocityBlend.h"
#include "core/frame/PGroup.h"
#include "core/threads/CirParallel.h"
#include "core/util/FrameFiles.h"
#include "core/util/Report.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

/// The voxels of a frame's channel as the blend reads them: a loaded store that holds the
/// whole grid, or null.
const ChannelStore*
usableStore(const CirrexFrameData& frame, const ChannelSlot& slot)
{
    if (!slot.loaded || slot.store == nullptr) return nullptr;
    const ChannelStore* store = slot.store;
    if (store->sparse) return store->sparseGrid != nullptr ? store : nullptr;
    const int64_t n = frame.voxelCount();
    return (n > 0 && store->values.data != nullptr && store->values.count >= n) ? store : nullptr;
}

/// Part of a blended row that one source frame covers: blended x in [lo, hi) reads the
/// source's voxel base + x.
struct Span
{
    int64_t lo = 0;
    int64_t hi = 0;
    int64_t base = 0;
};

Span
spanOf(const int32_t n[3], const int32_t off[3], int64_t x0, int64_t x1, int64_t y, int64_t z)
{
    Span s;
    const int64_t sy = y + off[1], sz = z + off[2];
    if (sy < 0 || sy >= n[1] || sz < 0 || sz >= n[2]) return s; // empty
    s.lo = std::max<int64_t>(x0, -static_cast<int64_t>(off[0]));
    s.hi = std::min<int64_t>(x1, static_cast<int64_t>(n[0]) - off[0]);
    if (s.hi < s.lo) s.hi = s.lo;
    s.base = (sy + static_cast<int64_t>(n[1]) * sz) * n[0] + off[0];
    return s;
}

/// One source of a row: its store and where the row lies in it.
struct RowSource
{
    const ChannelStore* store = nullptr;
    const float* dense = nullptr; ///< the store's voxels when dense
    Span span;

    void set(const ChannelStore* s, const Span& sp)
    {
        store = s;
        dense = (s != nullptr && !s->sparse) ? s->values.data : nullptr;
        span = sp;
    }
    bool covers(int64_t x) const { return store != nullptr && x >= span.lo && x < span.hi; }
    /// The value at blended x inside the span.
    float at(int64_t x) const { return dense != nullptr ? dense[span.base + x] : store->voxel(span.base + x); }
    float valueOr0(int64_t x) const { return covers(x) ? at(x) : 0.0f; }
};

/// Linear interpolation of one channel of A and B into dest, over ranges of blended voxels:
/// wB b + wA a, with a or b taken as 0 where the voxel lies outside that frame's grid.
/// Colour channels are weighted by each frame's smoke when dest has smoke.
class MTLinInterpCache : public CIRUtils::CirParallel
{
public:
    MTLinInterpCache() : CIRUtils::CirParallel(nullptr) {}
    ~MTLinInterpCache() override = default;
    const char* getName() override { return "MTLinInterpCache"; }

    void process(CIRUtils::Job& job) override
    {
        const int64_t nx = dest->resolution[0], ny = dest->resolution[1];
        if (nx <= 0 || ny <= 0 || job.end <= job.start) return;
        int64_t i = job.start;
        int64_t x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
        while (i < job.end) {
            const int64_t len = std::min(job.end - i, nx - x);
            row(x, x + len, y, z, i - x);
            i += len;
            x = 0;
            if (++y == ny) {
                y = 0;
                ++z;
            }
        }
    }

    int32_t channel = 0;
    int32_t offA[3] = {0, 0, 0};
    int32_t offB[3] = {0, 0, 0};
    float t = 0.0f;
    float oneMinusT = 1.0f;
    CirrexFrameData* A = nullptr;
    CirrexFrameData* B = nullptr;
    CirrexFrameData* dest = nullptr;
    bool colour = false; ///< weight by smoke (a colour channel, dest has smoke)

private:
    /// Blended x in [x0, x1) of row (y, z), whose first voxel has linear index rowStart.
    void row(int64_t x0, int64_t x1, int64_t y, int64_t z, int64_t rowStart)
    {
        const Span sa = spanOf(A->resolution, offA, x0, x1, y, z);
        const Span sb = spanOf(B->resolution, offB, x0, x1, y, z);
        RowSource a, b, smokeA, smokeB;
        a.set(usableStore(*A, A->channelSlots[channel]), sa);
        b.set(usableStore(*B, B->channelSlots[channel]), sb);
        if (colour) {
            smokeA.set(usableStore(*A, A->channelSlots[kChannelSmoke]), sa);
            smokeB.set(usableStore(*B, B->channelSlots[kChannelSmoke]), sb);
        }
        ChannelSlot& target = dest->channelSlots[channel];
        float* out = target.dense();

        // Stretches of the row in which the covering frames do not change.
        int64_t cuts[6] = {x0, x1, sa.lo, sa.hi, sb.lo, sb.hi};
        for (int64_t& c : cuts) c = std::min(std::max(c, x0), x1);
        std::sort(cuts, cuts + 6);
        for (int k = 0; k + 1 < 6; ++k) {
            const int64_t s = cuts[k], e = cuts[k + 1];
            if (s >= e) continue;
            if (colour || out == nullptr || (a.covers(s) && a.dense == nullptr) || (b.covers(s) && b.dense == nullptr)) {
                stretchGeneric(s, e, rowStart, a, b, smokeA, smokeB, target);
            } else {
                stretchDense(out + rowStart, s, e, a.covers(s) ? a.dense + a.span.base : nullptr,
                             b.covers(s) ? b.dense + b.span.base : nullptr);
            }
        }
    }

    /// Dense sources and target: the loops the compiler vectorises.
    void stretchDense(float* __restrict out, int64_t s, int64_t e, const float* __restrict a,
                      const float* __restrict b) const
    {
        const float wA = oneMinusT, wB = t;
        if (a != nullptr && b != nullptr) {
            for (int64_t x = s; x < e; ++x) out[x] = wB * b[x] + wA * a[x];
        } else if (a != nullptr) {
            for (int64_t x = s; x < e; ++x) out[x] = wB * 0.0f + wA * a[x];
        } else if (b != nullptr) {
            for (int64_t x = s; x < e; ++x) out[x] = wB * b[x] + wA * 0.0f;
        } else {
            for (int64_t x = s; x < e; ++x) out[x] = 0.0f;
        }
    }

    void stretchGeneric(int64_t s, int64_t e, int64_t rowStart, const RowSource& a, const RowSource& b,
                        const RowSource& smokeA, const RowSource& smokeB, ChannelSlot& target) const
    {
        for (int64_t x = s; x < e; ++x) {
            float wA = oneMinusT, wB = t;
            if (colour) {
                wA = oneMinusT * smokeA.valueOr0(x);
                wB = t * smokeB.valueOr0(x);
                const float sum = wA + wB;
                if (sum > 1e-4f) {
                    wA /= sum;
                    wB /= sum;
                } else {
                    wA = wB = 0.0f;
                }
            }
            storeVoxel(target, rowStart + x, wB * b.valueOr0(x) + wA * a.valueOr0(x));
        }
    }
};

bool
nonEmptyBounds(const float b[6])
{
    return b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5];
}

/// (int) of a float, clamped to the int range (frame numbers of frames without one are at
/// its ends).
int32_t
truncateToInt(float v)
{
    if (!(v > -2147483648.0f)) return v != v ? 0 : INT_MIN;
    if (v >= 2147483648.0f) return INT_MAX;
    return static_cast<int32_t>(v);
}

void
setProperties(CirrexFrameData& dest, const CirrexFrameData& A, const CirrexFrameData& B, float t)
{
    const int32_t placeholder = 0;
    dest.setComprData(&placeholder, 1);
    dest.frameNumber = truncateToInt(static_cast<float>(A.frameNumber) * (1.0f - t) +
                                     static_cast<float>(B.frameNumber) * t);
    dest.setInfoIndex(A.infoIndex());
    dest.timeStep = t * A.timeStep;
    dest.frameTag = A.frameTag & B.frameTag;
    // The tag also declares the channels the blend produced (a colour that one frame holds
    // as packed words and the other as three channels, say): writers store only channels
    // the tag declares. The speed channel stays derived unless both frames had their own.
    for (int c = 0; c < kNumChannels; ++c) {
        if (c != kChannelSpeed && c != 31 && dest.channelSlots[c].loaded) dest.frameTag |= 1u << c;
    }
    const double u = t, v = 1.0 - static_cast<double>(t);
    dest.setInfoTime(v * A.infoTime() + u * B.infoTime());
    dest.setInfoValueA(v * A.infoValueA() + u * B.infoValueA());
    dest.setInfoValueB(v * A.infoValueB() + u * B.infoValueB());
    dest.flags = ((A.flags & B.flags) & (kFlagTagBit31 | kFlagFromNex)) | ((A.flags | B.flags) & kFlagHeaderOnly);
    const float empty[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    std::memcpy(dest.particleBounds, empty, sizeof(empty));
    if (nonEmptyBounds(A.particleBounds) && nonEmptyBounds(B.particleBounds)) {
        for (int k = 0; k < 6; ++k) dest.particleBounds[k] = (1.0f - t) * A.particleBounds[k] + t * B.particleBounds[k];
    }
    dest.infoText = !A.infoText.empty() ? A.infoText : B.infoText;
    dest.sourcePath.format("blend %.2f of %s + %s", static_cast<double>(t), A.sourcePath.c_str(),
                           B.sourcePath.c_str());
    const int64_t mA = CIRUtils::fileModificationTime(A.sourcePath.c_str());
    const int64_t mB = CIRUtils::fileModificationTime(B.sourcePath.c_str());
    dest.sourceTime = ((mA > 0 ? mA : 0) >> 1) + ((mB > 0 ? mB : 0) >> 1);
}

} // namespace

GridMatch
correspondGrids(const CirrexFrameData& A, const CirrexFrameData& B, GridCorrespondence& out)
{
    double mA[3][3], mB[3][3], invA[3][3];
    nexblend::matrixOf(A.transform, mA);
    nexblend::matrixOf(B.transform, mB);
    if (!nexblend::invert3(mA, invA)) return GridMatch::kDifferentScale;
    float R[3][3], T[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += mB[r][k] * invA[k][c];
            R[r][c] = static_cast<float>(sum);
        }
    }
    float rowSums2 = 0.0f;
    bool sameAxes = true;
    for (int r = 0; r < 3; ++r) {
        T[r] = B.transform[9 + r] - (R[r][0] * A.transform[9] + R[r][1] * A.transform[10] + R[r][2] * A.transform[11]);
        const float e = R[r][0] + R[r][1] + R[r][2] - 1.0f;
        rowSums2 += e * e;
        // Rows that sum to 1 may still exchange axes: the voxel axes of both frames must
        // agree one by one, or the blend would pair the wrong voxels.
        for (int c = 0; c < 3; ++c) sameAxes = sameAxes && std::fabs(R[r][c] - (r == c ? 1.0f : 0.0f)) <= 0.001f;
    }
    if (!(std::sqrt(rowSums2) <= 0.001f) || !sameAxes) return GridMatch::kDifferentScale;

    int64_t res[3];
    for (int a = 0; a < 3; ++a) {
        const float shifted = std::floor(T[a] + 0.5f);
        if (!(std::fabs(shifted) <= 1073741824.0f)) return GridMatch::kOutOfRange;
        const int64_t d = static_cast<int64_t>(shifted);
        const int64_t nA = A.resolution[a] > 0 ? A.resolution[a] : 0;
        const int64_t nB = B.resolution[a] > 0 ? B.resolution[a] : 0;
        res[a] = std::max(nA + d, nB) - std::min<int64_t>(d, 0);
        if (res[a] > INT_MAX) return GridMatch::kOutOfRange;
        out.d[a] = static_cast<int32_t>(d);
        out.offA[a] = static_cast<int32_t>(-std::max<int64_t>(d, 0));
        out.offB[a] = static_cast<int32_t>(std::min<int64_t>(d, 0));
    }
    for (int a = 0; a < 3; ++a) out.resolution[a] = static_cast<int32_t>(res[a]);
    return GridMatch::kMatched;
}

void
blendChannelsLinear(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t,
                    const GridCorrespondence& grid, uint32_t skip)
{
    // One job object serves all channels: one parallel pass per channel.
    MTLinInterpCache job;
    std::memcpy(job.offA, grid.offA, sizeof(job.offA));
    std::memcpy(job.offB, grid.offB, sizeof(job.offB));
    job.t = t;
    job.oneMinusT = 1.0f - t;
    job.A = &A;
    job.B = &B;
    job.dest = &dest;
    const int64_t voxels = dest.voxelCount();
    for (int c = 0; c < kNumChannels; ++c) {
        if ((skip >> c & 1u) || !dest.channelSlots[c].loaded) continue;
        if (usableStore(A, A.channelSlots[c]) == nullptr || usableStore(B, B.channelSlots[c]) == nullptr) continue;
        job.channel = c;
        job.colour = c >= kChannelColorR && c <= kChannelColorB && dest.channelSlots[kChannelSmoke].loaded;
        job.initThreads(-1);
        job.splitRange(voxels);
        job.runJobs(0);
    }
}

BlendResult
blendFrames(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t, int mode, bool recompute,
            BlendSourceCache& cache)
{
    BlendResult result;
    int g = mode & 0xFF;
    const int p = mode >> 8;

    // 1) The methods that move content along the velocity need A's velocity.
    if (g == kGridVelocityMorph || g == kGridPreciseTracing) {
        bool velocity = true;
        for (int c = kChannelVelocityX; c <= kChannelVelocityZ; ++c) velocity = velocity && usableStore(A, *A.getChannel(c));
        if (!velocity) {
            report("Frame Blending - could not expand the velocity channel, falling back to Interpolation!\n");
            result.code = kBlendLinearFallback;
            g = kGridLinear;
        } else if (g == kGridPreciseTracing) {
            bool origin = true;
            for (int c = 15; c <= 17; ++c) origin = origin && usableStore(A, *A.getChannel(c));
            if (!origin) report("Frame Blending - could not expand the advectionPos channel, blend quality may suffer!\n");
        }
    }

    // 2) How the grids lie against each other.
    GridCorrespondence grid;
    const GridMatch match = correspondGrids(A, B, grid);
    if (match == GridMatch::kDifferentScale) {
        report("Blending frames with different scale!\n");
        return {kBlendRefused, {}};
    }
    if (match == GridMatch::kOutOfRange) {
        report("[ERROR] Blending frames whose grids lie too far apart!\n");
        return {kBlendRefused, {}};
    }

    // 3) Size dest: its grid covers both.
    std::memcpy(dest.resolution, grid.resolution, sizeof(dest.resolution));
    std::memcpy(dest.transform, A.transform, sizeof(dest.transform));
    for (int a = 0; a < 3; ++a) dest.transform[9 + a] += static_cast<float>(-grid.offA[a]);
    for (ChannelSlot& slot : dest.channelSlots) slot.release();

    // 4) A channel for every channel both frames hold, decoded here, before any job runs.
    if (g < 3) {
        for (int c = 0; c < kNumChannels; ++c) {
            if (usableStore(A, *A.getChannel(c)) == nullptr) continue;
            if (usableStore(B, *B.getChannel(c)) == nullptr) continue;
            ChannelSlot& slot = dest.channelSlots[c];
            if (!slot.makeDense(dest.resolution)) return {kBlendRefused, {}};
            slot.loaded = true;
        }
    }

    // 5) Particles.
    dest.groups.setSize(0, nullptr, true);
    if (p == kParticlesById || p == kParticlesDissolve) {
        const BlendResult particles = p == kParticlesById ? blendParticleGroups(dest, A, B, t, grid.offA, grid.offB)
                                                          : dissolveParticleGroups(dest, A, B, t);
        if (particles.code != kBlendDone && result.code == kBlendDone) result.code = particles.code;
        result.message.append(particles.message);
    }

    // 6) Liquid channels come from the blended liquid particles.
    uint32_t produced = 0;
    if (dest.channelSlots[kChannelTemperature].loaded) {
        if (auto* liquid = static_cast<CirrexFrameData::PGroup*>(dest.getParticleGroupByName("Liquid"))) {
            rebuildLiquidChannels(dest, *liquid, produced);
        }
    }

    // 7) Grid channels.
    if (g == kGridLinear) {
        blendChannelsLinear(dest, A, B, t, grid, produced);
    } else if (g == kGridVelocityMorph) {
        if (!computeBlendSources(dest, A, B, grid, produced, recompute, cache)) return {kBlendRefused, {}};
        interpolateUsingVelocity(dest, A, t, grid, produced, cache);
    } else if (g == kGridPreciseTracing) {
        interpolatePreciseTracing(dest, A, B, t, grid, produced);
    }

    // 8) Properties, then the registry.
    setProperties(dest, A, B, t);
    CirrexFrameData::registerFrame(&dest, true);
    return result;
}
