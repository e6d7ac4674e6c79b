// Edge-selective smoothing: what it leaves alone (constant fields, voxels below the bar,
// borders, grids too thin for a kernel), what it softens, the noise of a voxel's world
// position, sparse stores, and the loader's smoothing of plain and blended frames.
#include "core/blend/LoadBlended.h"
#include "core/blend/Smoothing.h"
#include "core/blend/TransformMath.h"
#include "core/frame/NexFile.h"
#include "core/util/FrameFiles.h"
#include "tests/blend/BlendTestSupport.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using nextest::fillChannel;
using nextest::gridFrame;
using nextest::gridOf;
using nextest::voxelOf;

// Fixture for the smoothing calls; it derives from WithThreadManager, so each test runs with a
// thread manager set up for the smoothing jobs.
class SmoothingTest : public nextest::WithThreadManager
{
protected:
    /// Smooths channel ch of f three times with the settings.
    void smooth(CirrexFrameData& f, int ch, const SmoothingSettings& settings)
    {
        float voxelToWorld[12];
        // smoothChannel and smoothingNoiseRandom take the inverse of the frame's transform; a
        // singular transform fails here, and an assertion in a void helper only returns from the
        // helper, not from the test.
        ASSERT_TRUE(nexblend::invertTransform(f.transform, voxelToWorld));
        // The 3 is the pass count, and the result must be true or the helper stops.
        ASSERT_TRUE(smoothChannel(f.channelSlots[ch], f.resolution, voxelToWorld, 3, settings));
    }
};

// Threshold first and noise last, as the later tests show by changing one at a time; the middle
// value is 0.5 in every test here.
const SmoothingSettings kNoNoise = {0.0f, 0.5f, 0.0f};

bool
onBorder(const CirrexFrameData& f, int x, int y, int z)
{
    // True for voxels on any of the six faces; the step test expects these to keep their input
    // values exactly.
    return x == 0 || y == 0 || z == 0 || x == f.resolution[0] - 1 || y == f.resolution[1] - 1 ||
           z == f.resolution[2] - 1;
}

TEST_F(SmoothingTest, withoutNoiseAConstantFieldStaysAsItIs)
{
    // Threshold 0, noise 0: every interior voxel gets the full blur, which keeps a constant.
    auto f = gridFrame(7, 6, 5);
    fillChannel(*f, kChannelSmoke, std::vector<float>(7 * 6 * 5, 0.75f));
    // Captures the printed output: even with three passes, one "Grid Smooth: " line is expected
    // per call.
    nextest::OutputCapture capture;
    smooth(*f, kChannelSmoke, kNoNoise);
    for (int i = 0; i < 7 * 6 * 5; ++i) EXPECT_EQ(f->channelSlots[kChannelSmoke].store->values[i], 0.75f) << i;
    EXPECT_EQ(capture.countContaining("Grid Smooth: "), 1);
    // A minimum above the maximum marks the channel's cached value range as stale, so it must be
    // computed again.
    EXPECT_GT(f->channelSlots[kChannelSmoke].rangeMin, f->channelSlots[kChannelSmoke].rangeMax)
        << "the value range is to be computed again";
}

TEST_F(SmoothingTest, aStepIsSoftenedAndTheBorderKept)
{
    // Threshold 0, noise 0: a step from 0 to 1 between x = 7 and x = 8.
    auto f = gridFrame(16, 6, 6);
    // Values go 0 for x = 0..7 and 1 for x = 8..15 in every row.
    const std::vector<float> step = gridOf(f->resolution, [](int x, int, int) { return x >= 8 ? 1.0f : 0.0f; });
    fillChannel(*f, kChannelSmoke, step);
    smooth(*f, kChannelSmoke, kNoNoise);
    for (int z = 0; z < 6; ++z) {
        for (int y = 0; y < 6; ++y) {
            float previous = -1.0f;
            for (int x = 0; x < 16; ++x) {
                const float v = voxelOf(*f, kChannelSmoke, x, y, z);
                if (onBorder(*f, x, y, z)) {
                    // Border voxels are compared with the input at index x + 16 * (y + 6 * z), the
                    // x-fastest layout that voxelOf also reads.
                    EXPECT_EQ(v, step[x + 16 * (y + 6 * z)]);
                    continue;
                }
                // previous starts at -1, so the first interior voxel of a row always passes; after
                // that each voxel must be at least the one before it.
                EXPECT_GE(v, previous) << "still rising";
                previous = v;
            }
        }
    }
    const float below = voxelOf(*f, kChannelSmoke, 7, 3, 3), above = voxelOf(*f, kChannelSmoke, 8, 3, 3);
    EXPECT_GT(below, 0.1f);
    EXPECT_LT(above, 0.9f);
    // The jump was 1 before smoothing, so a difference under 0.5 means it at least halved.
    EXPECT_LT(above - below, 0.5f) << "the jump across the step is less than half of what it was";
}

TEST_F(SmoothingTest, aPositiveThresholdLeavesVoxelsBelowTheGradientBarUntouched)
{
    // Threshold 0.1, noise 0: a gentle ramp (edge strength about 0.012) with a step of 1 at
    // x = 10 (edge strength about 0.59 at x = 9 and 10, the voxels whose kernel spans it).
    auto f = gridFrame(20, 6, 6);
    const std::vector<float> field =
        gridOf(f->resolution, [](int x, int, int) { return 0.01f * x + (x >= 10 ? 1.0f : 0.0f); });
    fillChannel(*f, kChannelSmoke, field);
    // Threshold 0.1 lies between the ramp's edge strength (about 0.012) and the step's (about
    // 0.59), so only x = 9 and 10 qualify.
    smooth(*f, kChannelSmoke, {0.1f, 0.5f, 0.0f});
    // x runs 1..18 so the border voxels at x = 0 and 19 are not checked.
    for (int x = 1; x < 19; ++x) {
        const float v = voxelOf(*f, kChannelSmoke, x, 3, 3), before = field[x + 20 * (3 + 6 * 3)];
        if (x <= 8 || x >= 11) {
            EXPECT_EQ(v, before) << x;
        } else {
            EXPECT_NE(v, before) << x;
        }
    }
}

TEST_F(SmoothingTest, aGridThinnerThanThreeVoxelsOnlyGetsNoise)
{
    // With only 2 voxels along y, no voxel has a neighbour on both sides in y.
    auto f = gridFrame(9, 2, 9, 3.0f, -1.0f, 0.5f);
    fillChannel(*f, kChannelFuel, gridOf(f->resolution, [](int x, int y, int z) { return 1.0f + x * y * z; }));
    // 162 = 9 * 2 * 9 voxels, copied so the result of the noise-free call can be compared with
    // them.
    const std::vector<float> before(f->channelSlots[kChannelFuel].dense(), f->channelSlots[kChannelFuel].dense() + 162);
    smooth(*f, kChannelFuel, kNoNoise);
    EXPECT_EQ(std::vector<float>(f->channelSlots[kChannelFuel].dense(), f->channelSlots[kChannelFuel].dense() + 162),
              before);

    // Noise 0.1: every voxel scaled by a factor in [0.95, 1.05) of its world position.
    smooth(*f, kChannelFuel, {0.0f, 0.5f, 0.1f});
    float voxelToWorld[12];
    ASSERT_TRUE(nexblend::invertTransform(f->transform, voxelToWorld));
    for (int z = 0; z < 9; ++z) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 9; ++x) {
                const int i = x + 9 * (y + 2 * z);
                // r in [0, 1) gives (r - 0.5) * 0.1 in [-0.05, 0.05); for example, r = 0.3 gives a
                // factor of 0.98.
                const float factor = 1.0f + (smoothingNoiseRandom(x, y, z, voxelToWorld) - 0.5f) * 0.1f;
                EXPECT_GE(factor, 0.95f);
                EXPECT_LT(factor, 1.05f);
                // Exact equality: each value must be its noise-free value times this one factor.
                EXPECT_EQ(f->channelSlots[kChannelFuel].store->values[i], before[i] * factor) << i;
            }
        }
    }
}

TEST_F(SmoothingTest, theNoiseOfAVoxelDependsOnlyOnItsWorldPosition)
{
    // Two grids over the same world: the second's voxel (x, y, z) lies at the first's
    // (x + 3, y - 2, z).
    auto a = gridFrame(4, 4, 4), b = gridFrame(4, 4, 4, -3.0f, 2.0f, 0.0f);
    float wa[12], wb[12];
    ASSERT_TRUE(nexblend::invertTransform(a->transform, wa));
    ASSERT_TRUE(nexblend::invertTransform(b->transform, wb));
    std::vector<float> seen;
    for (int x = 0; x < 20; ++x) {
        for (int y = 0; y < 20; ++y) {
            // Coordinates run past the 4-voxel grid and below zero, so the noise is queried at any
            // integer voxel position, not only inside the grid.
            const float r = smoothingNoiseRandom(x + 3, y - 2, 5, wa);
            EXPECT_EQ(r, smoothingNoiseRandom(x, y, 5, wb));
            EXPECT_GE(r, 0.0f);
            EXPECT_LT(r, 1.0f);
            seen.push_back(r);
        }
    }
    std::sort(seen.begin(), seen.end());
    // 400 samples, and more than 300 of them must be distinct.
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 300) << "the numbers vary from voxel to voxel";
}

TEST_F(SmoothingTest, aSparseChannelIsSmoothedAsADenseOne)
{
    auto sparse = gridFrame(10, 9, 8), dense = gridFrame(10, 9, 8);
    auto field = [](int x, int y, int z) { return x > 4 && y < 6 ? 2.0f + 0.1f * z : 0.0f; };
    nextest::fillSparse(*sparse, kChannelSmoke, gridOf(sparse->resolution, field));
    fillChannel(*dense, kChannelSmoke, gridOf(dense->resolution, field));
    smooth(*sparse, kChannelSmoke, {0.05f, 0.5f, 0.1f});
    smooth(*dense, kChannelSmoke, {0.05f, 0.5f, 0.1f});
    // After smoothing the sparse channel must offer a dense array to compare with.
    ASSERT_NE(sparse->channelSlots[kChannelSmoke].dense(), nullptr);
    // 720 = 10 * 9 * 8 floats of 4 bytes, compared bit for bit, so noise and threshold act the
    // same on both stores.
    EXPECT_EQ(std::memcmp(sparse->channelSlots[kChannelSmoke].dense(), dense->channelSlots[kChannelSmoke].dense(),
                          720 * 4),
              0);
}

class LoaderSmoothingTest : public nextest::WithFrameProcessing
{
protected:
    void SetUp() override
    {
        WithFrameProcessing::SetUp();
        // Four # marks in the name stand for the frame number; dir comes from WithFrameProcessing.
        pattern = dir.file("s_####.nex");
    }

    /// A frame whose smoke and fuel are steps; voxel size `scale`.
    void writeFrame(int n, float scale = 1.0f)
    {
        auto f = gridFrame(12, 8, 8);
        // Sets the diagonal of the transform; a frame written with scale 2 differs from one with
        // scale 1, which the refused-blend test relies on.
        f->transform[0] = f->transform[4] = f->transform[8] = scale;
        f->frameNumber = n;
        const std::vector<float> step = gridOf(f->resolution, [](int x, int, int) { return x >= 6 ? 1.0f : 0.0f; });
        fillChannel(*f, kChannelSmoke, step);
        fillChannel(*f, kChannelFuel, step);
        // ExportNex returns 0 on success; the file name is the pattern expanded with n.
        ASSERT_EQ(f->ExportNex(CIRUtils::expandFramePattern(pattern.c_str(), n, "").c_str(), f->frameTag), 0);
    }

    LoadResult load(FrameLoader& loader, int32_t tenths)
    {
        const float none[3] = {0, 0, 0};
        return loadFrame(loader, tenths, pattern.c_str(), 0, 10, none, 1.0f, true, false, true, 0, kLoadFullData, "");
    }

    /// Smoke of the loader's frame next to the step: smoothed or not.
    static bool smoothed(const FrameLoader& loader, int ch)
    {
        // The channel is fetched first, so its voxels are in place before voxelOf reads them.
        loader.frame->getChannel(ch);
        // The step lies between x = 5 (0) and x = 6 (1); only smoothing pulls 6 below 1 and 5
        // above 0.
        return voxelOf(*loader.frame, ch, 6, 4, 4) < 1.0f && voxelOf(*loader.frame, ch, 5, 4, 4) > 0.0f;
    }

    std::string pattern;
};

TEST_F(LoaderSmoothingTest, theLoaderSmoothsTheChannelsOfItsMaskInPlainAndBlendedFrames)
{
    writeFrame(1);
    writeFrame(2);
    FrameLoader shared; // holds the frames as any other reader would
    // This loader holds frame 1, so any later loader that smoothed that same frame would change it
    // under this holder.
    ASSERT_EQ(load(shared, 10).code, kLoadProduced);
    for (const int32_t tenths : {10, 15}) {
        SCOPED_TRACE(tenths);
        nextest::OutputCapture capture;
        FrameLoader loader;
        loader.smoothMask = 1 << kChannelSmoke;
        // Entry 2 of smoke's parameters is set to 0, while the other entries keep their defaults.
        loader.smoothParams[2][kChannelSmoke] = 0.0f;
        ASSERT_EQ(load(loader, tenths).code, kLoadProduced);
        EXPECT_TRUE(smoothed(loader, kChannelSmoke));
        EXPECT_FALSE(smoothed(loader, kChannelFuel));
        EXPECT_NE(loader.frame, shared.frame) << "smoothing never works on a shared frame";
        // One smoothing message per load, for the single channel in the mask.
        EXPECT_EQ(capture.countContaining("Grid Smooth: "), 1);
    }
    // The first loader's frame keeps its sharp step after both loads.
    EXPECT_FALSE(smoothed(shared, kChannelSmoke));
}

TEST_F(LoaderSmoothingTest, frameAAnsweringARefusedBlendIsSmoothedAsAPrivateCopy)
{
    writeFrame(1);
    // Frame 2 gets voxel size 2, so its grid does not match frame 1 and the blend at 15 is
    // refused.
    writeFrame(2, 2.0f);
    FrameLoader shared;
    ASSERT_EQ(load(shared, 10).code, kLoadProduced);
    FrameLoader loader;
    loader.smoothMask = 1 << kChannelSmoke;
    loader.smoothParams[2][kChannelSmoke] = 0.0f;
    ASSERT_EQ(load(loader, 15).code, kBlendRefused);
    ASSERT_NE(loader.frame, nullptr);
    EXPECT_NE(loader.frame, shared.frame);
    // The answer is flagged as private: it is this loader's own copy of frame 1, which it may
    // smooth.
    EXPECT_NE(loader.frame->flags & kFlagPrivate, 0u);
    EXPECT_TRUE(smoothed(loader, kChannelSmoke));
    EXPECT_FALSE(smoothed(shared, kChannelSmoke)) << "the shared frame 1 is not smoothed behind its holders' backs";
}

} // namespace
