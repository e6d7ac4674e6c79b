// The grid methods that move content along the velocity: a moving blob ends up half way
// (not as two half-bright blobs), still frames reproduce A, the source search over flat
// fields, the blend sources computed once per pair of frames, and the fall-backs.
#include "core/blend/LoadBlended.h"
#include "core/blend/VelocityBlend.h"
#include "core/frame/NexFile.h"
#include "core/util/FrameFiles.h"
#include "tests/blend/BlendTestSupport.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using nextest::Blended;
using nextest::fillChannel;
using nextest::gridFrame;
using nextest::gridOf;
using nextest::voxelOf;

class VelocityBlendTest : public nextest::WithThreadManager
{
};

/// A Gaussian blob of smoke (sigma 6 voxels, wider than the 6-voxel shift between frames)
/// centred at x = cx, moved by a velocity present in every voxel: timeStep x velocity is the
/// shift.
std::unique_ptr<CirrexFrameData>
blobFrame(float cx)
{
    auto f = gridFrame(60, 24, 24);
    f->timeStep = 0.25f;
    fillChannel(*f, kChannelSmoke, gridOf(f->resolution, [&](int x, int y, int z) {
                    const float dx = x - cx, dy = y - 12.0f, dz = z - 12.0f;
                    return std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0f * 6.0f * 6.0f));
                }));
    fillChannel(*f, kChannelVelocityX, gridOf(f->resolution, [](int, int, int) { return 24.0f; }));
    fillChannel(*f, kChannelVelocityY, gridOf(f->resolution, [](int, int, int) { return 0.0f; }));
    fillChannel(*f, kChannelVelocityZ, gridOf(f->resolution, [](int, int, int) { return 0.0f; }));
    return f;
}

struct Profile
{
    float centreX = 0; ///< centre of mass along x
    float peak = 0;
};

Profile
smokeProfile(const CirrexFrameData& f)
{
    Profile p;
    double mass = 0, moment = 0;
    for (int z = 0; z < f.resolution[2]; ++z) {
        for (int y = 0; y < f.resolution[1]; ++y) {
            for (int x = 0; x < f.resolution[0]; ++x) {
                const float v = voxelOf(f, kChannelSmoke, x, y, z);
                mass += v;
                moment += static_cast<double>(v) * x;
                p.peak = std::fmax(p.peak, v);
            }
        }
    }
    p.centreX = static_cast<float>(moment / mass);
    return p;
}

TEST_F(VelocityBlendTest, aMovingBlobIsCarriedHalfWayInsteadOfCrossFaded)
{
    // t = 0.5 between the blob at x = 24 and at x = 30: half way is x = 27. The cross-fade
    // leaves two half-bright copies in place, dimmer where they overlap; the velocity methods
    // carry one blob of nearly full strength. (The morph's search may settle on the near
    // flank of a symmetric blob, which pulls its centre back a little.)
    auto A = blobFrame(24.0f), B = blobFrame(30.0f);
    struct Case
    {
        int grid;
        float centreWithin;
        float peakAbove;
        float peakBelow;
    };
    const Case cases[] = {{kGridLinear, 0.01f, 0.0f, 0.9f},
                          {kGridVelocityMorph, 1.0f, 0.95f, 1.0f},
                          {kGridPreciseTracing, 0.1f, 0.99f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid);
        Blended d;
        d.run(*A, *B, 0.5f, makeBlendMode(c.grid, kParticlesById));
        ASSERT_EQ(d.result.code, kBlendDone);
        const Profile p = smokeProfile(*d.frame);
        EXPECT_NEAR(p.centreX, 27.0f, c.centreWithin);
        EXPECT_GT(p.peak, c.peakAbove);
        EXPECT_LE(p.peak, c.peakBelow);
    }
}

TEST_F(VelocityBlendTest, framesHeldInSparseStoresBlendAsTheirDenseCopies)
{
    // Smoke and velocity of both frames behind an outside sparse grid, as VDB sources hold
    // them; t = 0.4, both velocity methods.
    const int channels[] = {kChannelSmoke, kChannelVelocityX, kChannelVelocityY, kChannelVelocityZ};
    auto A = blobFrame(24.0f), B = blobFrame(30.0f);
    auto sparseA = blobFrame(24.0f), sparseB = blobFrame(30.0f);
    for (auto* f : {sparseA.get(), sparseB.get()}) {
        for (int c : channels) {
            const float* v = f->channelSlots[c].dense();
            const std::vector<float> values(v, v + f->voxelCount());
            nextest::fillSparse(*f, c, values);
        }
    }
    for (int grid : {kGridVelocityMorph, kGridPreciseTracing}) {
        SCOPED_TRACE(grid);
        Blended dense, sparse;
        dense.run(*A, *B, 0.4f, makeBlendMode(grid, kParticlesById));
        sparse.run(*sparseA, *sparseB, 0.4f, makeBlendMode(grid, kParticlesById));
        ASSERT_EQ(dense.result.code, kBlendDone);
        ASSERT_EQ(sparse.result.code, kBlendDone);
        const int64_t n = dense.frame->voxelCount();
        ASSERT_EQ(sparse.frame->voxelCount(), n);
        for (int c : channels) {
            const float* d = dense.frame->channelSlots[c].dense();
            const float* s = sparse.frame->channelSlots[c].dense();
            ASSERT_NE(d, nullptr);
            ASSERT_NE(s, nullptr);
            for (int64_t i = 0; i < n; ++i) ASSERT_EQ(s[i], d[i]) << "channel " << c << " voxel " << i;
        }
    }
}

TEST_F(VelocityBlendTest, stillIdenticalFramesReproduceAAtEveryWeight)
{
    auto A = gridFrame(9, 7, 5), B = gridFrame(9, 7, 5);
    for (auto* f : {A.get(), B.get()}) {
        fillChannel(*f, kChannelSmoke, gridOf(f->resolution, [](int x, int y, int z) { return std::sin(x + 2.0f * y) + z; }));
        for (int c = kChannelVelocityX; c <= kChannelVelocityZ; ++c) {
            fillChannel(*f, c, std::vector<float>(9 * 7 * 5, 0.0f));
        }
    }
    for (const float t : {0.3f, 0.8f}) {
        Blended d;
        d.run(*A, *B, t, makeBlendMode(kGridVelocityMorph, kParticlesById));
        ASSERT_EQ(d.result.code, kBlendDone);
        // t P0 + (1 - t) P0 is P0 up to rounding.
        const int64_t n = A->voxelCount();
        const float* blended = d.frame->channelSlots[kChannelSmoke].dense();
        const float* a = A->channelSlots[kChannelSmoke].dense();
        for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(blended[i], a[i], 1e-5f) << i;
        const float* source = d.cache[kChannelSmoke];
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source[40], 40 % 9) << "the source of a voxel is the voxel itself (x plane)";
        EXPECT_EQ(source[n + 40], 40 / 9 % 7) << "(y plane)";
    }
}

TEST_F(VelocityBlendTest, overAFlatFieldTheSearchWalksTheDisplacementAndKeepsItsStart)
{
    // A constant channel has no gradient: the search walks along the displacement in unit
    // steps; within 20 steps it gets as far as the displacement and keeps the voxel itself,
    // beyond that it ends where it started, half way.
    struct Case
    {
        float velocity; // timeStep 1
        float sourceX;  // of voxel (0, 0, 0) of the blend's grid, whose A voxel is x = 40
    };
    const Case cases[] = {{-10.0f, 40.0f}, {-18.5f, 40.0f}, {-60.0f, 40.0f + 30.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity);
        auto A = gridFrame(100, 1, 1), B = gridFrame(100, 1, 1);
        for (auto* f : {A.get(), B.get()}) {
            f->timeStep = 1.0f;
            fillChannel(*f, kChannelFuel, std::vector<float>(100, 0.5f));
            fillChannel(*f, kChannelVelocityX, std::vector<float>(100, c.velocity));
            fillChannel(*f, kChannelVelocityY, std::vector<float>(100, 0.0f));
            fillChannel(*f, kChannelVelocityZ, std::vector<float>(100, 0.0f));
        }
        Blended d;
        d.run(*A, *B, 0.5f, makeBlendMode(kGridVelocityMorph, kParticlesById));
        ASSERT_EQ(d.result.code, kBlendDone);
        EXPECT_FLOAT_EQ(d.cache[kChannelFuel][40], c.sourceX);
    }
}

TEST_F(VelocityBlendTest, preciseTracingGoesOnWithoutTheAdvectionOriginSayingSo)
{
    nextest::OutputCapture capture;
    auto C = blobFrame(24.0f), D = blobFrame(30.0f);
    Blended d;
    d.run(*C, *D, 0.5f, makeBlendMode(kGridPreciseTracing, kParticlesById));
    EXPECT_EQ(d.result.code, kBlendDone);
    EXPECT_EQ(capture.count("Frame Blending - could not expand the advectionPos channel, blend quality may suffer!\n"),
              1);
}

TEST_F(VelocityBlendTest, preciseTracingOfStillFramesIsLinearInsideAndCopiesOutside)
{
    // B's grid 3 voxels along x from A's; velocities below half a voxel per frame.
    auto A = gridFrame(10, 4, 3), B = gridFrame(10, 4, 3, 3.0f, 0.0f, 0.0f);
    auto fa = [](int x, int y, int z) { return 1.0f + x + 10.0f * y + 100.0f * z; };
    auto fb = [](int x, int y, int z) { return 0.5f * x - 3.0f * y + 7.0f * z; };
    fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
    fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
    for (auto* f : {A.get(), B.get()}) {
        fillChannel(*f, kChannelVelocityX, std::vector<float>(120, 10.0f)); // 10 / 30 voxel per frame
        fillChannel(*f, kChannelVelocityY, std::vector<float>(120, 0.0f));
        fillChannel(*f, kChannelVelocityZ, std::vector<float>(120, 0.0f));
    }
    const float t = 0.25f;
    Blended d;
    d.run(*A, *B, t, makeBlendMode(kGridPreciseTracing, kParticlesById));
    ASSERT_EQ(d.result.code, kBlendDone);
    ASSERT_EQ(d.frame->resolution[0], 13);
    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 13; ++x) {
                const bool inA = x >= 3, inB = x < 10;
                const float a = inA ? fa(x - 3, y, z) : 0.0f, b = inB ? fb(x, y, z) : 0.0f;
                const float expected = inA && inB ? (1.0f - t) * a + t * b : a + b;
                ASSERT_EQ(voxelOf(*d.frame, kChannelSmoke, x, y, z), expected) << x << "," << y << "," << z;
            }
        }
    }
}

TEST_F(VelocityBlendTest, liquidChannelsRebuiltFromParticlesAreLeftAlone)
{
    auto A = blobFrame(24.0f), B = blobFrame(30.0f);
    for (auto* f : {A.get(), B.get()}) {
        fillChannel(*f, kChannelTemperature, std::vector<float>(static_cast<size_t>(f->voxelCount()), 5.0f));
        nextest::addGroup(*f, {"Liquid", {1}, {10, 10, 10}, {}, {}, {}, {}, -1});
    }
    for (int g : {kGridVelocityMorph, kGridPreciseTracing}) {
        Blended d;
        d.run(*A, *B, 0.5f, makeBlendMode(g, kParticlesById));
        ASSERT_EQ(d.result.code, kBlendDone);
        EXPECT_EQ(voxelOf(*d.frame, kChannelTemperature, 10, 10, 10), 1.0f) << "a particle's own voxel";
        EXPECT_EQ(voxelOf(*d.frame, kChannelTemperature, 50, 2, 2), 0.0f) << "far from the particles, not 5";
        EXPECT_EQ(d.cache[kChannelTemperature], nullptr);
    }
}

class BlendSourceCacheTest : public nextest::WithFrameProcessing
{
protected:
    void SetUp() override
    {
        WithFrameProcessing::SetUp();
        pattern = dir.file("blob_####.nex");
        for (int n = 1; n <= 3; ++n) {
            auto f = blobFrame(18.0f + 6.0f * n);
            f->frameNumber = n;
            ASSERT_EQ(f->ExportNex(CIRUtils::expandFramePattern(pattern.c_str(), n, "").c_str(), f->frameTag), 0);
        }
    }

    LoadResult load(FrameLoader& loader, int32_t quarters, int grid)
    {
        const float none[3] = {0, 0, 0};
        return loadFrame(loader, quarters, pattern.c_str(), makeBlendMode(grid, kParticlesById), 4, none, 1.0f, true,
                         false, true, 0, kLoadFullData, "");
    }

    std::string pattern;
};

TEST_F(BlendSourceCacheTest, theSourcesAreSearchedOncePerPairOfFrames)
{
    FrameLoader loader;
    const int64_t before = blendSourceSearches();
    // Smoke and velocity are blended: four channels, and the speed derived from velocity.
    ASSERT_EQ(load(loader, 5, kGridVelocityMorph).code, kBlendDone);
    const int64_t perPair = blendSourceSearches() - before;
    EXPECT_EQ(perPair, 5);
    const Profile first = smokeProfile(*loader.frame);
    for (const int32_t quarters : {6, 7}) {
        ASSERT_EQ(load(loader, quarters, kGridVelocityMorph).code, kBlendDone);
        EXPECT_EQ(blendSourceSearches() - before, perPair) << "same pair, same sources";
    }
    const Profile last = smokeProfile(*loader.frame);
    EXPECT_NEAR(last.centreX - first.centreX, 3.0f, 1.0f) << "1.25 to 1.75 moves the blob by half a frame";
    ASSERT_EQ(load(loader, 9, kGridVelocityMorph).code, kBlendDone);
    EXPECT_EQ(blendSourceSearches() - before, 2 * perPair) << "a new pair";
}

TEST_F(BlendSourceCacheTest, aLinearBlendFirstLeavesTheSourcesToBeSearchedLater)
{
    FrameLoader loader;
    ASSERT_EQ(load(loader, 5, kGridLinear).code, kBlendDone);
    const int64_t before = blendSourceSearches();
    ASSERT_EQ(load(loader, 6, kGridVelocityMorph).code, kBlendDone);
    EXPECT_GT(blendSourceSearches(), before);
    EXPECT_NEAR(smokeProfile(*loader.frame).centreX, 27.0f, 1.0f);
}

} // namespace
