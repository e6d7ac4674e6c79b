/*
 * Smooths a channel's voxels where they form edges, after optionally adding multiplicative noise.
 * smoothChannel makes the channel dense, adds the noise, and computes each interior voxel's edge
 * strength once with MTSmooth pass 0. In each iteration it counts the voxels at or above the
 * threshold, gives each blur job its place in a compact result array, blurs those voxels in pass
 * 1, and writes the results back in the same scan order. Results are held aside until all jobs
 * finish, so every blur in an iteration reads the values from before it, and the threshold grows
 * by a factor of 1.2 each iteration. applySmoothing runs three iterations for each loaded channel
 * in the loader's mask.
 */
#include "core/blend/Smoothing.h"

#include "core/blend/TransformMath.h"
#include "core/threads/CirParallel.h"
#include "core/util/Report.h"

#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

/// c(-1) = c(1) = 1, c(0) = 2: the profile of the blur and gradient kernels.
constexpr float kProfile[3] = {1.0f, 2.0f, 1.0f};
/// 1 / (16 sqrt 3): an edge strength of 1 for a unit step.
constexpr float kEdgeScale = 0.03608439f;

/// The four kernels, 27 weights each, indexed 9 (dz + 1) + 3 (dy + 1) + (dx + 1).
struct Kernels
{
    float blur[27];
    float grad[3][27];

    Kernels()
    {
        for (int dz = -1; dz <= 1; ++dz) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int k = 9 * (dz + 1) + 3 * (dy + 1) + (dx + 1);
                    const float cx = kProfile[dx + 1], cy = kProfile[dy + 1], cz = kProfile[dz + 1];
                    blur[k] = 0.5f * cx * cy * cz; // 0.5 corners, 1 edges, 2 faces, 4 centre: 32
                    // A gradient weights the difference across one axis by the 1, 2, 1 profile of
                    // the other two axes. A unit step in x gives gx = 16 (4 x 4 on the +1 side)
                    // and gy = gz = 0.
                    grad[0][k] = static_cast<float>(dx) * cy * cz;
                    grad[1][k] = static_cast<float>(dy) * cx * cz;
                    grad[2][k] = static_cast<float>(dz) * cx * cy;
                }
            }
        }
    }
};

const Kernels&
kernels()
{
    // Built once on first use; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const Kernels k;
    return k;
}

/// Edge strength per voxel (pass 0, interleaved interior slices) and the blur of the voxels
/// above the bar (pass 1, contiguous ranges of interior slices, results at the job's offset).
class MTSmooth : public CIRUtils::CirParallel
{
public:
    MTSmooth() : CIRUtils::CirParallel(nullptr) {}
    ~MTSmooth() override = default;
    const char* getName() override { return "MTSmooth"; }

    void process(CIRUtils::Job& job) override
    {
        if (job.pass == 0) {
            edges(job);
        } else {
            blur(job);
        }
    }

    CIRUtils::FloatArray edge; ///< edge strength per voxel
    float* values = nullptr;   ///< the channel's voxels (dense)
    int32_t res[3] = {0, 0, 0};
    float voxelToWorld[12] = {};
    float threshold = 0.0f;
    float sparseParameter = 0.5f;
    float noiseAmount = 0.0f;
    CIRUtils::FloatArray result;
    std::vector<int64_t> offsets; ///< per job: active voxels in the slices before its range

private:
    // The weighted sum over the 3 x 3 x 3 neighbourhood. i must be an interior voxel so that all
    // 27 reads stay within the array.
    float apply(const float* kernel, int64_t i) const
    {
        const int64_t nx = res[0], nxy = static_cast<int64_t>(res[0]) * res[1];
        float s = 0.0f;
        int k = 0;
        for (int dz = -1; dz <= 1; ++dz) {
            for (int dy = -1; dy <= 1; ++dy) {
                const float* row = values + i + dz * nxy + dy * nx;
                for (int dx = -1; dx <= 1; ++dx) s += kernel[k++] * row[dx];
            }
        }
        return s;
    }

    void edges(CIRUtils::Job& job)
    {
        const Kernels& K = kernels();
        const int64_t nx = res[0], ny = res[1], nz = res[2];
        // Covers slices 1 to nz - 2, every numThreads-th one per job. Border voxels get no edge
        // value, and no later loop reads them.
        for (int64_t z = job.index + 1; z < nz - 1; z += numThreads) {
            for (int64_t y = 1; y < ny - 1; ++y) {
                for (int64_t x = 1; x < nx - 1; ++x) {
                    const int64_t i = x + nx * (y + ny * z);
                    const float gx = apply(K.grad[0], i), gy = apply(K.grad[1], i), gz = apply(K.grad[2], i);
                    edge.data[i] = kEdgeScale * std::sqrt(gx * gx + gy * gy + gz * gz);
                }
            }
        }
    }

    void blur(CIRUtils::Job& job)
    {
        const Kernels& K = kernels();
        const int64_t nx = res[0], ny = res[1];
        // The job's slices are start + 1 to start + count in the interior numbering. out starts at
        // the count of active voxels before them, so the jobs fill disjoint parts of result.
        int64_t out = offsets[static_cast<size_t>(job.index)];
        for (int64_t z = job.start + 1; z <= job.start + job.count; ++z) {
            for (int64_t y = 1; y < ny - 1; ++y) {
                for (int64_t x = 1; x < nx - 1; ++x) {
                    const int64_t i = x + nx * (y + ny * z);
                    const float e = edge.data[i];
                    // Written so that a NaN edge is skipped, which matches the >= test used when
                    // counting and writing back.
                    if (!(e >= threshold)) continue;
                    const float s = apply(K.blur, i);
                    if (threshold >= 1e-4f) {
                        // w rises from 0 at the threshold to 1 at twice the threshold. Threshold
                        // 0.2 and edge 0.25 give w = 0.25, so the result is 0.75 of the value plus
                        // 0.25 of the blur.
                        float w = (e - threshold) / threshold;
                        w = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
                        result.data[out++] = (1.0f - w) * values[i] + w * s / 32.0f;
                    } else {
                        // Below 1e-4 the ratio is not formed, and the voxel takes the full blur.
                        result.data[out++] = s / 32.0f;
                    }
                }
            }
            if (isAborted()) return;
            // Only job 0 reports progress, as the number of slices it has done.
            if (job.index == 0) progressCounter.store(static_cast<int32_t>(z - (job.start + 1)));
        }
    }
};

/// Multiplicative noise over interleaved slices of a dense channel.
class SmoothingAddNoiseFunc : public CIRUtils::CirParallel
{
public:
    SmoothingAddNoiseFunc(float* values, const int32_t res[3], const float voxelToWorld[12], float amount)
        : CIRUtils::CirParallel(nullptr), mValues(values), mAmount(amount)
    {
        std::memcpy(mRes, res, sizeof(mRes));
        std::memcpy(mVoxelToWorld, voxelToWorld, sizeof(mVoxelToWorld));
    }
    ~SmoothingAddNoiseFunc() override = default;
    const char* getName() override { return "SmoothingAddNoiseFunc"; }

    void process(CIRUtils::Job& job) override
    {
        const int64_t nx = mRes[0], ny = mRes[1], nz = mRes[2];
        for (int64_t z = job.index; z < nz; z += numThreads) {
            for (int64_t y = 0; y < ny; ++y) {
                for (int64_t x = 0; x < nx; ++x) {
                    const float r = smoothingNoiseRandom(x, y, z, mVoxelToWorld);
                    // The factor lies in [1 - amount/2, 1 + amount/2), so amount 0.2 scales by 0.9
                    // to 1.1. It depends only on the voxel's world position, so the same position
                    // gets the same factor.
                    mValues[x + nx * (y + ny * z)] *= 1.0f + (r - 0.5f) * mAmount;
                }
            }
        }
    }

private:
    float* mValues;
    int32_t mRes[3];
    float mVoxelToWorld[12];
    float mAmount;
};

/// Truncation of a float to a 32-bit integer as the processor does it: values outside the
/// range (and NaN) give the lowest integer.
int64_t
truncateToInt32(float s)
{
    // 3.7 gives 3, -3.7 gives -3, and 3e9 gives INT32_MIN.
    if (!(s > -2147483649.0f && s < 2147483648.0f)) return INT32_MIN;
    return static_cast<int64_t>(static_cast<int32_t>(s));
}

uint32_t
highWord(double q)
{
    uint64_t bits;
    std::memcpy(&bits, &q, sizeof(bits));
    // The top 32 bits of the double's bit pattern: the sign, the exponent and the top 20 mantissa
    // bits.
    return static_cast<uint32_t>(bits >> 32);
}

/// Replaces a sparse store with a dense one of the same voxels; false when memory runs out.
bool
makeDense(ChannelSlot& slot, const int32_t res[3], int64_t n)
{
    CIRUtils::FloatArray voxels;
    if (!voxels.setSize(n, nullptr, true)) return false;
    // The voxels are copied out before makeDense replaces the store, then copied into the new
    // dense array.
    slot.store->copyTo(voxels.data, n);
    if (!slot.makeDense(res)) return false;
    std::memcpy(slot.store->values.data, voxels.data, static_cast<size_t>(n) * sizeof(float));
    slot.loaded = true;
    return true;
}

} // namespace

float
smoothingNoiseRandom(int64_t x, int64_t y, int64_t z, const float voxelToWorld[12])
{
    const float* T = voxelToWorld;
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
    float w[3];
    // T holds three rows of three plus a translation: the voxel's x, y and z scale T[0..2],
    // T[3..5] and T[6..8], and T[9..11] is added.
    for (int k = 0; k < 3; ++k) w[k] = fx * T[k] + fy * T[3 + k] + fz * T[6 + k] + T[9 + k];
    float s = w[1] * 13757.0f + w[0] * 79367.0f;
    s = s + w[2] * 609221.0f;
    const uint64_t kMul = 25214903917ull;
    uint64_t h = static_cast<uint64_t>(truncateToInt32(s)) * kMul + 11u;
    // Each round mixes the sine of the state into it and keeps 48 bits before the next multiply.
    // The unsigned arithmetic wraps around.
    for (int round = 0; round < 3; ++round) {
        const double q = std::sin(static_cast<double>(static_cast<int64_t>(h) >> 16));
        h = ((static_cast<uint64_t>(highWord(q)) + h) & 0xFFFFFFFFFFFFull) * kMul + 11u;
    }
    const double q = std::sin(static_cast<double>(static_cast<int64_t>(h) >> 16));
    // Keeps 30 bits of the final state, so dividing by 2^30 gives a value in [0, 1).
    const uint64_t bits = ((static_cast<uint64_t>(highWord(q)) + h) >> 18) & 0x3FFFFFFFull;
    return static_cast<float>(static_cast<double>(bits) * (1.0 / 1073741824.0));
}

bool
smoothChannel(ChannelSlot& slot, const int32_t resolution[3], const float voxelToWorld[12], int iterations,
              const SmoothingSettings& settings)
{
    const auto started = std::chrono::steady_clock::now();
    if (!slot.loaded || slot.store == nullptr) return false;
    if (resolution[0] <= 0 || resolution[1] <= 0 || resolution[2] <= 0) return false;
    const int64_t nx = resolution[0], ny = resolution[1], nz = resolution[2];
    const int64_t n = nx * ny * nz;
    // Channels read from sparse grids are smoothed as dense arrays.
    if (slot.store->sparse && !makeDense(slot, resolution, n)) return false;
    if (slot.store->values.count < n) return false;

    MTSmooth job;
    job.values = slot.store->values.data;
    std::memcpy(job.res, resolution, sizeof(job.res));
    std::memcpy(job.voxelToWorld, voxelToWorld, sizeof(job.voxelToWorld));
    job.threshold = settings.threshold;
    job.sparseParameter = settings.sparseParameter;
    job.noiseAmount = settings.noiseAmount;
    job.initThreads(-1);
    if (!job.edge.setSize(n, nullptr, true)) return false;
    // Pass 0 uses one job per thread; the slices are split into ranges only for pass 1 below.
    job.splitRange(job.numThreads);

    // The noise goes in before the edges, so the edges are measured on the noised values.
    if (settings.noiseAmount > 1e-5f) {
        SmoothingAddNoiseFunc noise(job.values, resolution, voxelToWorld, settings.noiseAmount);
        noise.initThreads(-1);
        noise.splitRange(noise.numThreads);
        noise.runJobs(0);
    }
    job.runJobs(0);

    // Splits the nz - 2 interior slices, numbered from 0.
    job.splitRange(nz - 2 > 0 ? nz - 2 : 0);
    std::vector<int64_t> activeBySlice(static_cast<size_t>(nz > 0 ? nz : 0), 0);
    float threshold = settings.threshold;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        // Active voxels per interior slice, then each job's place in the result array.
        int64_t total = 0;
        for (int64_t z = 1; z < nz - 1; ++z) {
            int64_t count = 0;
            for (int64_t y = 1; y < ny - 1; ++y) {
                const float* e = job.edge.data + nx * (y + ny * z);
                for (int64_t x = 1; x < nx - 1; ++x) count += e[x] >= threshold ? 1 : 0;
            }
            activeBySlice[static_cast<size_t>(z)] = count;
            total += count;
        }
        job.offsets.assign(static_cast<size_t>(job.numThreads), 0);
        {
            int64_t before = 0, z = 1;
            int k = 0;
            // Each job in the list gets the active count of the slices before its first slice,
            // start + 1. With counts 5, 0, 7 in slices 1 to 3 and jobs starting at 0 and 2, the
            // offsets are 0 and 5.
            for (CIRUtils::Job* j = job.jobs; j != nullptr; j = j->next, ++k) {
                for (; z < j->start + 1; ++z) before += activeBySlice[static_cast<size_t>(z)];
                job.offsets[static_cast<size_t>(k)] = before;
            }
        }
        // An allocation failure ends the iterations early. The channel keeps the iterations
        // already done, and the function still returns true.
        if (!job.result.setSize(total, nullptr, true)) break;
        job.threshold = threshold;
        job.runJobs(1);

        // Back into the channel, in the same order.
        int64_t k = 0;
        for (int64_t z = 1; z < nz - 1; ++z) {
            for (int64_t y = 1; y < ny - 1; ++y) {
                const int64_t row = nx * (y + ny * z);
                const float* e = job.edge.data + row;
                for (int64_t x = 1; x < nx - 1; ++x) {
                    // Uses the same scan and test as the count, so k walks result in the order the
                    // jobs filled it.
                    if (e[x] >= threshold) job.values[row + x] = job.result.data[k++];
                }
            }
        }
        threshold *= 1.2f;
        job.result.release();
        job.offsets.clear();
    }
    job.edge.release();
    // Sets the range empty, with the minimum above the maximum.
    slot.rangeMin = slot.store->storeMin = FLT_MAX;
    slot.rangeMax = slot.store->storeMax = -FLT_MAX;
    report("Grid Smooth: %f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return true;
}

void
applySmoothing(FrameLoader& loader)
{
    CirrexFrameData* frame = loader.frame;
    if (frame == nullptr || loader.smoothMask == 0) return;
    float voxelToWorld[12] = {};
    nexblend::invertTransform(frame->transform, voxelToWorld);
    // Bit i of smoothMask selects channel i, for channels 0 to 22.
    for (int i = 0; i <= 22; ++i) {
        if (!(loader.smoothMask >> i & 1)) continue;
        ChannelSlot* slot = frame->getChannel(i);
        if (slot == nullptr || !slot->loaded) continue;
        const SmoothingSettings settings = {loader.smoothParams[0][i], loader.smoothParams[1][i],
                                            loader.smoothParams[2][i]};
        // Three iterations per channel. A channel that cannot be smoothed is skipped and keeps its
        // record.
        if (!smoothChannel(*slot, frame->resolution, voxelToWorld, 3, settings)) continue;
        // A frame written from here on carries the smoothed voxels, not the stored ones; a
        // smoothed speed is a channel of its own, no longer derived from velocity.
        frame->forgetRecord(i);
        if (i == kChannelSpeed) frame->frameTag |= 1u << kChannelSpeed;
    }
}
