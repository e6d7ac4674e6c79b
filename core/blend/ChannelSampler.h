// Reading one channel of a frame in the inner loops of the grid methods: voxels, clamped
// voxel reads and trilinear samples, with the frame's own sampling rules (sampleChannels,
// sampleVoxel) but without their per-call bookkeeping for dense stores.
#ifndef NEX_CORE_BLEND_CHANNELSAMPLER_H
#define NEX_CORE_BLEND_CHANNELSAMPLER_H

#include "core/frame/CirrexFrameData.h"

#include <cmath>
#include <cstdint>

namespace nexblend {

class ChannelSampler
{
public:
    ChannelSampler() = default;

    /// Reads frame's channel ch when it is loaded with a store holding the whole grid.
    ChannelSampler(const CirrexFrameData& frame, int ch)
    {
        const ChannelSlot& slot = frame.channelSlots[ch];
        const int64_t count = frame.voxelCount();
        if (!slot.loaded || slot.store == nullptr || count <= 0) return;
        const ChannelStore* store = slot.store;
        if (store->sparse ? store->sparseGrid == nullptr : store->values.count < count) return;
        mFrame = &frame;
        mSlot = &slot;
        mStore = store;
        mDense = store->sparse ? nullptr : store->values.data;
        for (int a = 0; a < 3; ++a) {
            mN[a] = frame.resolution[a];
            mLast[a] = static_cast<float>(mN[a] - 1);
        }
        mNx = mN[0];
        mNxy = mN[0] * mN[1];
    }

    bool loaded() const { return mStore != nullptr; }
    const int64_t* size() const { return mN; }

    /// Voxel at a linear index inside the grid.
    float at(int64_t i) const { return mDense != nullptr ? mDense[i] : mStore->voxel(i); }
    /// Voxel (x, y, z) inside the grid.
    float at(int64_t x, int64_t y, int64_t z) const { return at(x + mNx * y + mNxy * z); }
    /// Voxel with each coordinate clamped into the grid (a voxel read of the frame).
    float clamped(int64_t x, int64_t y, int64_t z) const
    {
        return at(clamp(x, mN[0]), clamp(y, mN[1]), clamp(z, mN[2]));
    }
    bool inside(int64_t x, int64_t y, int64_t z) const
    {
        return x >= 0 && x < mN[0] && y >= 0 && y < mN[1] && z >= 0 && z < mN[2];
    }

    /// Trilinear sample at a voxel-space position: inside from the cell around it, outside
    /// from the nearest boundary voxels. The same sum, in the same order, as the frame's
    /// sampleChannels.
    float sample(float px, float py, float pz) const
    {
        if (mDense == nullptr) {
            float out = 0.0f;
            const float p[3] = {px, py, pz};
            mFrame->sampleChannels(const_cast<ChannelSlot*>(mSlot), p, &out, 1, 1u, 0u, -1);
            return out;
        }
        if (px >= 0 && px < mLast[0] && py >= 0 && py < mLast[1] && pz >= 0 && pz < mLast[2]) {
            // Inside: the cell's eight corners all exist. Positions are not negative here, so
            // truncation is the floor.
            const int64_t ix = static_cast<int64_t>(px), iy = static_cast<int64_t>(py), iz = static_cast<int64_t>(pz);
            return corners(mDense + ix + mNx * iy + mNxy * iz, px - static_cast<float>(ix), py - static_cast<float>(iy),
                           pz - static_cast<float>(iz), 1, mNx, mNxy);
        }
        // Outside: each coordinate clamped; an axis at its last voxel uses that voxel twice.
        const float p[3] = {px, py, pz};
        int64_t i0[3], step[3];
        float f[3];
        for (int a = 0; a < 3; ++a) {
            float v = p[a];
            if (!(v >= 0.0f)) v = 0.0f;
            if (v > static_cast<float>(mN[a] - 1)) v = static_cast<float>(mN[a] - 1);
            i0[a] = static_cast<int64_t>(v);
            f[a] = v - static_cast<float>(i0[a]);
            step[a] = i0[a] + 1 < mN[a] ? 1 : 0;
        }
        return corners(mDense + i0[0] + mNx * i0[1] + mNxy * i0[2], f[0], f[1], f[2], step[0], mNx * step[1],
                       mNxy * step[2]);
    }

    /// Samples of a run of consecutive voxels k in [begin, end) of a row, voxel k at
    ///     (t S.x[k] + (1 - t) (x0 + k - begin), t S.y[k] + (1 - t) y0, t S.z[k] + (1 - t) z0)
    /// with S the three planes of positions, into out[k]. Each sample is sample()'s value;
    /// whole groups of voxels inside the grid go through vector registers.
    void sampleRun(const float* const S[3], int64_t x0, int64_t y0, int64_t z0, float t, float oneMinusT,
                   int64_t begin, int64_t end, float* out) const;

private:
    /// sampleRun's four-at-a-time part over [k, end): returns where it stopped (fewer than
    /// four voxels left).
    int64_t sampleRun4(const float* const S[3], int64_t x0, float fy, float fz, float t, float oneMinusT,
                       int64_t begin, int64_t k, int64_t end, float* out) const;

    /// The weighted sum of the corners of a cell at c with fractions fx, fy, fz; sx, sy, sz
    /// step to the next corner along each axis.
    static float corners(const float* c, float fx, float fy, float fz, int64_t sx, int64_t sy, int64_t sz)
    {
        const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
        float v = gx * gy * gz * c[0];
        v += fx * gy * gz * c[sx];
        v += gx * fy * gz * c[sy];
        v += fx * fy * gz * c[sx + sy];
        v += gx * gy * fz * c[sz];
        v += fx * gy * fz * c[sx + sz];
        v += gx * fy * fz * c[sy + sz];
        v += fx * fy * fz * c[sx + sy + sz];
        return v;
    }

    static int64_t clamp(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

    const CirrexFrameData* mFrame = nullptr;
    const ChannelSlot* mSlot = nullptr;
    const ChannelStore* mStore = nullptr;
    const float* mDense = nullptr;
    int64_t mN[3] = {0, 0, 0};
    float mLast[3] = {0, 0, 0}; ///< n - 1 per axis: the cell of a position below it exists
    int64_t mNx = 0;
    int64_t mNxy = 0;
};

} // namespace nexblend

#endif
