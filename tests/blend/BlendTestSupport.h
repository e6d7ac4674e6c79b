// Frames built in memory for the blending tests: channels, particle groups, sparse stores.
#ifndef NEX_TESTS_BLEND_BLENDTESTSUPPORT_H
#define NEX_TESTS_BLEND_BLENDTESTSUPPORT_H

#include "core/blend/BlendFrames.h"
#include "core/blend/LoadBlended.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/NexFile.h"
#include "core/frame/PGroup.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nextest {

/// Voxel values of a grid of resolution n from a function of (x, y, z).
inline std::vector<float>
gridOf(const int32_t n[3], const std::function<float(int, int, int)>& f)
{
    std::vector<float> v(static_cast<size_t>(n[0]) * n[1] * n[2]);
    for (int z = 0; z < n[2]; ++z) {
        for (int y = 0; y < n[1]; ++y) {
            for (int x = 0; x < n[0]; ++x) v[static_cast<size_t>(x + n[0] * (y + n[1] * z))] = f(x, y, z);
        }
    }
    return v;
}

/// A frame of identity transform (one voxel per world unit) with its offset.
inline std::unique_ptr<CirrexFrameData>
gridFrame(int nx, int ny, int nz, float ox = 0.0f, float oy = 0.0f, float oz = 0.0f)
{
    auto f = makeFrame(nx, ny, nz, INT32_MAX);
    f->transform[9] = ox;
    f->transform[10] = oy;
    f->transform[11] = oz;
    return f;
}

/// Value of channel ch at voxel (x, y, z) through the store.
inline float
voxelOf(const CirrexFrameData& f, int ch, int x, int y, int z)
{
    const ChannelStore* s = f.channelSlots[ch].store;
    return s->voxel(x + static_cast<int64_t>(f.resolution[0]) * (y + static_cast<int64_t>(f.resolution[1]) * z));
}

/// Voxels held by an outside sparse grid: here simply a vector behind the accessor.
class FakeSparseGrid : public SparseChannelAccessor
{
public:
    FakeSparseGrid(std::vector<float> values, const int32_t n[3]) : mValues(std::move(values))
    {
        std::memcpy(mN, n, sizeof(mN));
    }
    float get(int64_t i) const override { return mValues[static_cast<size_t>(i)]; }
    void set(int64_t i, float value) override { mValues[static_cast<size_t>(i)] = value; }
    float sample(float x, float y, float z) const override
    {
        // Trilinear with each coordinate clamped into the grid, the corners summed in the
        // order a dense store's sample sums them: both stores give the same blends.
        const float p[3] = {x, y, z};
        int64_t i0[3], step[3];
        float f[3];
        for (int a = 0; a < 3; ++a) {
            float v = p[a] >= 0.0f ? p[a] : 0.0f;
            if (v > static_cast<float>(mN[a] - 1)) v = static_cast<float>(mN[a] - 1);
            i0[a] = static_cast<int64_t>(v);
            f[a] = v - static_cast<float>(i0[a]);
            step[a] = i0[a] + 1 < mN[a] ? 1 : 0;
        }
        const int64_t nx = mN[0], nxy = static_cast<int64_t>(mN[0]) * mN[1];
        const int64_t sx = step[0], sy = nx * step[1], sz = nxy * step[2];
        auto c = [&](int64_t o) { return mValues[static_cast<size_t>(i0[0] + nx * i0[1] + nxy * i0[2] + o)]; };
        const float gx = 1.0f - f[0], gy = 1.0f - f[1], gz = 1.0f - f[2];
        float v = gx * gy * gz * c(0);
        v += f[0] * gy * gz * c(sx);
        v += gx * f[1] * gz * c(sy);
        v += f[0] * f[1] * gz * c(sx + sy);
        v += gx * gy * f[2] * c(sz);
        v += f[0] * gy * f[2] * c(sx + sz);
        v += gx * f[1] * f[2] * c(sy + sz);
        v += f[0] * f[1] * f[2] * c(sx + sy + sz);
        return v;
    }
    void release() override {}

private:
    std::vector<float> mValues;
    int32_t mN[3];
};

/// Gives a frame's channel a sparse store over the values.
inline void
fillSparse(CirrexFrameData& frame, int ch, const std::vector<float>& values)
{
    ChannelSlot& slot = frame.channelSlots[ch];
    slot.release();
    slot.store = new ChannelStore;
    slot.store->sparse = true;
    slot.store->sparseGrid = new FakeSparseGrid(values, frame.resolution);
    std::memcpy(slot.store->size, frame.resolution, sizeof(slot.store->size));
    slot.loaded = true;
    frame.frameTag |= 1u << ch;
}

/// A particle group's channels, particle after particle.
struct GroupFixture
{
    std::string name;
    std::vector<int64_t> ids;            ///< empty: no identifier channel
    std::vector<float> positions;        ///< 3 per particle
    std::vector<float> velocities;       ///< 3 per particle, or empty
    std::vector<float> ages;             ///< 1 per particle, or empty
    std::vector<float> colours;          ///< 3 per particle, or empty
    std::vector<int32_t> flags;          ///< particle channel 12 ("flg"), or empty
    int32_t count = -1;                  ///< -1: from positions
};

inline CirrexFrameData::PGroup&
addGroup(CirrexFrameData& frame, const GroupFixture& fixture)
{
    const int index = frame.groups.count;
    EXPECT_TRUE(frame.groups.setSize(index + 1, nullptr, false));
    CirrexFrameData::PGroup& g = frame.groups[index];
    g.name = fixture.name.c_str();
    g.frame = &frame;
    g.count = fixture.count >= 0 ? fixture.count : static_cast<int32_t>(fixture.positions.size() / 3);
    auto set = [&](int channel, const void* data, size_t bytes) {
        if (bytes == 0) return;
        EXPECT_TRUE(g.setChannelData(channel, data, static_cast<int64_t>(bytes)));
        g.channelMask |= 1 << channel;
    };
    set(kParticlePosition, fixture.positions.data(), fixture.positions.size() * 4);
    set(kParticleVelocity, fixture.velocities.data(), fixture.velocities.size() * 4);
    set(kParticleAge, fixture.ages.data(), fixture.ages.size() * 4);
    set(kParticleColor, fixture.colours.data(), fixture.colours.size() * 4);
    set(12, fixture.flags.data(), fixture.flags.size() * 4);
    set(kParticleId, fixture.ids.data(), fixture.ids.size() * 8);
    return g;
}

/// The decoded values of a group's channel as T.
template <class T>
std::vector<T>
channelValues(CirrexFrameData::PGroup& g, int channel)
{
    const CIRUtils::ByteArray* d = g.decodedData(channel, false);
    if (d == nullptr) return {};
    std::vector<T> out(static_cast<size_t>(d->count) / sizeof(T));
    std::memcpy(out.data(), d->data, out.size() * sizeof(T));
    return out;
}

/// A fixture for loading frames between frames: a thread manager, blending and smoothing
/// installed into the frame loader, files written with exact floats, and a directory.
class WithFrameProcessing : public WithThreadManager
{
protected:
    void SetUp() override
    {
        WithThreadManager::SetUp();
        nexfile::WriteSettings exact;
        exact.bits = 32; // raw floats: values read back exactly
        nexfile::setWriteSettings(exact);
        installFrameProcessing();
    }
    void TearDown() override
    {
        setFrameProcessing(nullptr, nullptr);
        nexfile::setWriteSettings(nexfile::WriteSettings());
        WithThreadManager::TearDown();
    }

    TempDir dir;
};

/// A blend of two frames into a fresh frame, released at the end of the test.
struct Blended
{
    Blended() = default;
    Blended(const Blended&) = delete;
    Blended& operator=(const Blended&) = delete;
    ~Blended()
    {
        if (frame == nullptr) return;
        if (registered) {
            CirrexFrameData::releaseFrame(frame);
        } else {
            delete frame;
        }
        for (float*& c : cache) {
            std::free(c);
            c = nullptr;
        }
    }

    void run(CirrexFrameData& A, CirrexFrameData& B, float t, int mode = 0)
    {
        frame = new CirrexFrameData;
        result = blendFrames(*frame, A, B, t, mode, true, cache);
        registered = result.code != kBlendRefused;
    }

    CirrexFrameData* frame = nullptr;
    bool registered = false;
    BlendResult result;
    BlendSourceCache cache = {};
};

} // namespace nextest

#endif
