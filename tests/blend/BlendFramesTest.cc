// Blending two frames into the frame between them: how the grids are matched and sized, the
// linear method (colour weighted by smoke, sparse stores read through their accessor), the
// refusal of frames of different scale, and the properties of the blended frame.
#include "core/blend/BlendFrames.h"
#include "core/load/FrameLoader.h"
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

class BlendFramesTest : public nextest::WithThreadManager
{
};

float
fa(int x, int y, int z)
{
    return 1.0f + static_cast<float>(x) + 10.0f * y + 100.0f * z;
}

float
fb(int x, int y, int z)
{
    return -3.0f + 0.5f * x * x - 7.0f * y + 11.0f * z;
}

// Both frames share resolution and offset, so every voxel of each channel blends alone. EXPECT_EQ
// on floats means the blend must give the very float this expression gives, not merely a close
// one.
TEST_F(BlendFramesTest, identicalGridsBlendEveryVoxelAsOneMinusTATimesPlusTB)
{
    auto A = gridFrame(7, 5, 3, 2, 1, 0);
    auto B = gridFrame(7, 5, 3, 2, 1, 0);
    // Smoke and fuel take fa and fb in opposite frames, so a mix-up of channels or of A and B
    // changes the values.
    fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
    fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
    fillChannel(*A, kChannelFuel, gridOf(A->resolution, fb));
    fillChannel(*B, kChannelFuel, gridOf(B->resolution, fa));
    // At t = 0.5 the swapped channels would agree (0.5 fa + 0.5 fb either way), so the weights
    // 0.25 and 0.9 are what tell A from B.
    for (const float t : {0.25f, 0.5f, 0.9f}) {
        Blended d;
        d.run(*A, *B, t);
        ASSERT_EQ(d.result.code, kBlendDone);
        // With matching grids the result keeps A's resolution and A's transform byte for byte.
        EXPECT_EQ(std::memcmp(d.frame->resolution, A->resolution, sizeof(A->resolution)), 0);
        EXPECT_EQ(std::memcmp(d.frame->transform, A->transform, sizeof(A->transform)), 0);
        for (int z = 0; z < 3; ++z) {
            for (int y = 0; y < 5; ++y) {
                for (int x = 0; x < 7; ++x) {
                    EXPECT_EQ(voxelOf(*d.frame, kChannelSmoke, x, y, z), t * fb(x, y, z) + (1.0f - t) * fa(x, y, z));
                    EXPECT_EQ(voxelOf(*d.frame, kChannelFuel, x, y, z), t * fa(x, y, z) + (1.0f - t) * fb(x, y, z));
                }
            }
        }
    }
}

TEST_F(BlendFramesTest, shiftedGridsGiveAGridCoveringBothWithZeroOutsideEachFrame)
{
    // B's offset 3 voxels above A's along x puts A's voxel i at B's voxel i + 3, and the
    // reverse for -3; along y a shift of 1.
    struct Case
    {
        float shiftX;
        int width;        // of the blended grid
        int aFirst;       // blended x of A's voxel 0
        int bFirst;       // blended x of B's voxel 0
        float offsetX;    // of the blended transform
    };
    // A shift of 3 gives a row 10 + 3 = 13 wide, with A at blended x 3 to 12, B at 0 to 9 and
    // offset 3. For -3 the starts swap and the offset is 0. A shift of 0.4, under one voxel, keeps
    // width 10 and both starts at 0.
    const Case cases[] = {{3.0f, 13, 3, 0, 3.0f}, {-3.0f, 13, 0, 3, 0.0f}, {0.4f, 10, 0, 0, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shiftX);
        auto A = gridFrame(10, 4, 2);
        // B's offset of 1 along y widens the blended grid to 4 + 1 = 5 rows, hence resolution[1]
        // of 5 and transform[10] of 1.
        auto B = gridFrame(10, 4, 2, c.shiftX, 1.0f, 0.0f);
        fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
        fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
        const float t = 0.25f;
        Blended d;
        d.run(*A, *B, t);
        ASSERT_EQ(d.result.code, kBlendDone);
        ASSERT_EQ(d.frame->resolution[0], c.width);
        ASSERT_EQ(d.frame->resolution[1], 5);
        ASSERT_EQ(d.frame->resolution[2], 2);
        EXPECT_EQ(d.frame->transform[9], c.offsetX);
        EXPECT_EQ(d.frame->transform[10], 1.0f);
        for (int z = 0; z < 2; ++z) {
            for (int y = 0; y < 5; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    // Along y, B covers blended rows 0 to 3 and A rows 1 to 4.
                    const int ax = x - c.aFirst, bx = x - c.bFirst, ay = y - 1;
                    // ay < 4 needs no test because y < 5. Along y only B's upper edge, y < 4, is
                    // checked.
                    const bool inA = ax >= 0 && ax < 10 && ay >= 0, inB = bx >= 0 && bx < 10 && y < 4;
                    // A frame adds 0 where it has no voxel, so edge voxels carry one frame's
                    // weighted value. For shift 3 at x = 0, y = 0, only B is present and the voxel
                    // is 0.25 * fb(0, 0, z).
                    const float a = inA ? fa(ax, ay, z) : 0.0f, b = inB ? fb(bx, y, z) : 0.0f;
                    ASSERT_EQ(voxelOf(*d.frame, kChannelSmoke, x, y, z), t * b + (1.0f - t) * a)
                        << x << "," << y << "," << z;
                }
            }
        }
    }
}

// A holds temperature and smoke and B holds smoke and fuel. Only smoke is common, so only smoke
// may be loaded or reported by hasChannel.
TEST_F(BlendFramesTest, channelsMissingFromEitherFrameAreLeftOut)
{
    auto A = gridFrame(4, 4, 4);
    auto B = gridFrame(4, 4, 4);
    fillChannel(*A, kChannelTemperature, gridOf(A->resolution, fa));
    fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
    fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
    fillChannel(*B, kChannelFuel, gridOf(B->resolution, fb));
    Blended d;
    d.run(*A, *B, 0.5f);
    ASSERT_EQ(d.result.code, kBlendDone);
    for (int c = 0; c < kNumChannels; ++c) {
        EXPECT_EQ(d.frame->channelSlots[c].loaded, c == kChannelSmoke) << c;
        EXPECT_EQ(d.frame->hasChannel(c) != 0, c == kChannelSmoke) << c;
    }
}

TEST_F(BlendFramesTest, framesOfDifferentScaleOrAxesAreRefused)
{
    struct Case
    {
        const char* what;
        float transform[9];
    };
    // Each case replaces B's 3 x 3 axes with a scaled, an exchanged or a rotated set. Copying only
    // 9 floats leaves B's offset in transform[9..11] as gridFrame set it.
    const Case cases[] = {
        {"twice the voxels along y", {1, 0, 0, 0, 2, 0, 0, 0, 1}},
        {"y and z exchanged", {1, 0, 0, 0, 0, 1, 0, 1, 0}},
        {"x turned about z", {0, 1, 0, -1, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto A = gridFrame(4, 4, 4);
        auto B = gridFrame(4, 4, 4);
        std::memcpy(B->transform, c.transform, sizeof(c.transform));
        fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
        fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
        nextest::OutputCapture capture;
        // The registry size is taken first so a refused blend can be shown to register no frame.
        // Blended::run marks a refused result unregistered, so its destructor deletes the frame
        // instead of releasing it.
        const int registered = CirrexFrame::FrameDataArray::instance().size();
        Blended d;
        d.run(*A, *B, 0.5f);
        EXPECT_EQ(d.result.code, kBlendRefused);
        // A refusal is reported through the printed line, with no message in the result.
        EXPECT_TRUE(d.result.message.empty());
        EXPECT_EQ(capture.count("Blending frames with different scale!\n"), 1);
        EXPECT_EQ(CirrexFrame::FrameDataArray::instance().size(), registered) << "a refused blend is not registered";
    }
}

TEST_F(BlendFramesTest, colourIsWeightedBySmoke)
{
    // Voxel 0: smoke only in A; voxel 1: no smoke; voxel 2: smoke 1 in A, 3 in B.
    auto A = gridFrame(3, 1, 1);
    auto B = gridFrame(3, 1, 1);
    fillChannel(*A, kChannelSmoke, {1.0f, 0.0f, 1.0f});
    // Voxel 0 gives B's colour zero weight, voxel 1 gives both colours zero weight, and voxel 2
    // gives unequal weights.
    fillChannel(*B, kChannelSmoke, {0.0f, 0.0f, 3.0f});
    for (int c = kChannelColorR; c <= kChannelColorB; ++c) {
        // A's voxel 0 colour, 0.2 * c, differs per channel, so a channel read in place of another
        // shows.
        fillChannel(*A, c, {0.2f * c, 0.7f, 0.1f});
        fillChannel(*B, c, {0.9f, 0.3f, 0.5f});
    }
    const float t = 0.5f;
    Blended d;
    d.run(*A, *B, t);
    ASSERT_EQ(d.result.code, kBlendDone);
    for (int c = kChannelColorR; c <= kChannelColorB; ++c) {
        // B's smoke is 0 there, so its weight is 0 and A's colour comes through unchanged.
        EXPECT_EQ(voxelOf(*d.frame, c, 0, 0, 0), 0.2f * c) << "A's colour exactly";
        // With no smoke in either frame the colour is 0, not the plain average 0.5 of 0.7 and 0.3.
        EXPECT_EQ(voxelOf(*d.frame, c, 1, 0, 0), 0.0f);
        // At t = 0.5 each weight is half its frame's smoke. The expected value is (1.5 * 0.5 + 0.5
        // * 0.1) / 2 = 0.4, checked with FLOAT_EQ because of the division.
        const float wA = 0.5f * 1.0f, wB = 0.5f * 3.0f;
        EXPECT_FLOAT_EQ(voxelOf(*d.frame, c, 2, 0, 0), (wB * 0.5f + wA * 0.1f) / (wA + wB));
    }
    // Smoke itself blends plainly: 0.5 * 1 + 0.5 * 3 = 2.
    EXPECT_EQ(voxelOf(*d.frame, kChannelSmoke, 2, 0, 0), 2.0f) << "smoke itself is plain";
}

TEST_F(BlendFramesTest, sparseStoresAreReadThroughTheirAccessor)
{
    auto A = gridFrame(6, 5, 4);
    auto B = gridFrame(6, 5, 4, 2, 0, 0);
    auto denseA = gridFrame(6, 5, 4);
    auto denseB = gridFrame(6, 5, 4, 2, 0, 0);
    // Smoke and red are sparse in A and fuel is sparse in B, so sparse stores are read on both
    // sides of the blend. denseA and denseB hold the same values and offsets densely and give the
    // reference result.
    for (int c : {kChannelSmoke, kChannelColorR}) {
        nextest::fillSparse(*A, c, gridOf(A->resolution, fa));
        fillChannel(*B, c, gridOf(B->resolution, fb));
        fillChannel(*denseA, c, gridOf(A->resolution, fa));
        fillChannel(*denseB, c, gridOf(B->resolution, fb));
    }
    nextest::fillSparse(*B, kChannelFuel, gridOf(B->resolution, fb));
    fillChannel(*A, kChannelFuel, gridOf(A->resolution, fa));
    fillChannel(*denseB, kChannelFuel, gridOf(B->resolution, fb));
    fillChannel(*denseA, kChannelFuel, gridOf(A->resolution, fa));
    Blended sparse, dense;
    sparse.run(*A, *B, 0.3f);
    dense.run(*denseA, *denseB, 0.3f);
    ASSERT_EQ(sparse.result.code, kBlendDone);
    const int64_t n = dense.frame->voxelCount();
    ASSERT_EQ(sparse.frame->voxelCount(), n);
    for (int c : {kChannelSmoke, kChannelColorR, kChannelFuel}) {
        ASSERT_TRUE(sparse.frame->channelSlots[c].loaded) << c;
        // The comparison is byte for byte, so sparse reads must give the same floats as dense
        // ones. FakeSparseGrid::sample adds its corners in the dense order for this. The result is
        // read through dense(), so dense stores are expected in it even from sparse sources.
        EXPECT_EQ(std::memcmp(sparse.frame->channelSlots[c].dense(), dense.frame->channelSlots[c].dense(),
                              static_cast<size_t>(n) * 4),
                  0)
            << c;
    }
}

TEST_F(BlendFramesTest, headerOnlyModeGivesPropertiesWithoutChannelsOrGroups)
{
    auto A = gridFrame(4, 4, 4);
    auto B = gridFrame(4, 4, 4);
    fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
    fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
    // One particle at (1,1,1) in A and one at (2,2,2) in B, both with id 1; count -1 takes the
    // count from the positions.
    nextest::addGroup(*A, {"sparks", {1}, {1, 1, 1}, {}, {}, {}, {}, -1});
    nextest::addGroup(*B, {"sparks", {1}, {2, 2, 2}, {}, {}, {}, {}, -1});
    A->frameNumber = 3;
    B->frameNumber = 4;
    Blended d;
    // In header-only mode channels and groups are left out, while frame number and resolution
    // still come from A.
    d.run(*A, *B, 0.5f, kBlendModeHeaderOnly);
    ASSERT_EQ(d.result.code, kBlendDone);
    for (const ChannelSlot& slot : d.frame->channelSlots) EXPECT_FALSE(slot.loaded);
    EXPECT_EQ(d.frame->groups.count, 0);
    EXPECT_EQ(d.frame->frameNumber, 3);
    EXPECT_EQ(d.frame->resolution[0], 4);
}

TEST_F(BlendFramesTest, propertiesAreInterpolatedOrTakenFromEitherFrame)
{
    auto A = gridFrame(2, 2, 2);
    auto B = gridFrame(2, 2, 2);
    A->frameNumber = 10;
    B->frameNumber = 11;
    A->sourcePath = "/cache/a_0010.nex";
    B->sourcePath = "/cache/a_0011.nex";
    // The expected step, 0.25 * 0.04 = 0.01, is t times A's step, not the interpolation 0.75 *
    // 0.04 + 0.25 * 1 = 0.28.
    A->timeStep = 0.04f;
    B->timeStep = 1.0f;
    // The info values interpolate at t = 0.25: time 0.75 * 1 + 0.25 * 3 = 1.5, value A -1.5 + 0.5
    // = -1, value B 6. The index stays A's 7.
    A->setInfoTime(1.0);
    B->setInfoTime(3.0);
    A->setInfoValueA(-2.0);
    B->setInfoValueA(2.0);
    A->setInfoValueB(8.0);
    B->setInfoValueB(0.0);
    A->setInfoIndex(7);
    B->setInfoIndex(9);
    // The expected tag is the bitwise AND of both: 0x80000006 & 0x80000014 = 0x80000004.
    A->frameTag = 0x80000006u;
    B->frameTag = 0x80000014u;
    A->flags = kFlagTagBit31 | kFlagFromNex | kFlagPrivate;
    B->flags = kFlagTagBit31 | kFlagHeaderOnly;
    // Each bound entry interpolates. For example 0.75 * 4 + 0.25 * 8 = 5 in the fourth entry and
    // 0.25 * 8 = 2 in the second give {1, 2, 0, 5, 5, 4}.
    const float boundsA[6] = {0, 0, 0, 4, 4, 4}, boundsB[6] = {4, 8, 0, 8, 8, 4};
    std::memcpy(A->particleBounds, boundsA, sizeof(boundsA));
    std::memcpy(B->particleBounds, boundsB, sizeof(boundsB));
    // Only B has info text, and the result takes it.
    B->infoText = "from B";

    Blended d;
    d.run(*A, *B, 0.25f);
    ASSERT_EQ(d.result.code, kBlendDone);
    const CirrexFrameData& f = *d.frame;
    EXPECT_EQ(f.frameNumber, 10);
    EXPECT_STREQ(f.sourcePath.c_str(), "blend 0.25 of /cache/a_0010.nex + /cache/a_0011.nex");
    EXPECT_FLOAT_EQ(f.timeStep, 0.25f * 0.04f);
    EXPECT_DOUBLE_EQ(f.infoTime(), 1.5);
    EXPECT_DOUBLE_EQ(f.infoValueA(), -1.0);
    EXPECT_DOUBLE_EQ(f.infoValueB(), 6.0);
    EXPECT_EQ(f.infoIndex(), 7);
    EXPECT_EQ(f.frameTag, 0x80000004u);
    EXPECT_EQ(f.flags, kFlagTagBit31 | kFlagHeaderOnly) << "tag bit and nex bit AND, header-only OR, no private";
    const float bounds[6] = {1, 2, 0, 5, 5, 4};
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(f.particleBounds[k], bounds[k]);
    EXPECT_STREQ(f.infoText.c_str(), "from B");
    EXPECT_EQ(f.comprDataSzInts, 1);
    // The blended frame is held once in the registry.
    EXPECT_EQ(f.refCount, 1);

    // Bounds are blended only when both frames have some.
    B->particleBounds[0] = 1e20f;
    // B's first minimum now lies above its first maximum. The expected result keeps 1e20 and -1e20
    // at entries 0 and 5 instead of mixing A's box with B's.
    B->particleBounds[3] = -1e20f;
    Blended e;
    e.run(*A, *B, 0.5f);
    EXPECT_EQ(e.frame->particleBounds[0], 1e20f);
    EXPECT_EQ(e.frame->particleBounds[5], -1e20f);
}

TEST_F(BlendFramesTest, velocityMethodsFallBackToLinearWithCode5)
{
    auto A = gridFrame(3, 3, 3);
    auto B = gridFrame(3, 3, 3);
    fillChannel(*A, kChannelSmoke, gridOf(A->resolution, fa));
    fillChannel(*B, kChannelSmoke, gridOf(B->resolution, fb));
    // Neither frame has a velocity channel, so both velocity methods report the fallback code,
    // print once and still give the linear blend. At (1,2,0) that is 0.5 * (-16.5) + 0.5 * 22 =
    // 2.75.
    for (int g : {kGridVelocityMorph, kGridPreciseTracing}) {
        nextest::OutputCapture capture;
        Blended d;
        d.run(*A, *B, 0.5f, makeBlendMode(g, kParticlesById));
        EXPECT_EQ(d.result.code, kBlendLinearFallback);
        EXPECT_EQ(capture.count("Frame Blending - could not expand the velocity channel, falling back to "
                                "Interpolation!\n"),
                  1);
        EXPECT_EQ(voxelOf(*d.frame, kChannelSmoke, 1, 2, 0), 0.5f * fb(1, 2, 0) + 0.5f * fa(1, 2, 0));
    }
}

TEST_F(BlendFramesTest, colourHeldAsPackedWordsInOneFrameIsWrittenWithTheBlend)
{
    // A carries its colour as packed words, B as three channels: neither tag bit is common,
    // yet the blend holds colour, and a file written from it must keep it.
    auto A = gridFrame(2, 2, 1);
    auto B = gridFrame(2, 2, 1);
    fillChannel(*A, kChannelSmoke, {1, 1, 1, 1});
    fillChannel(*B, kChannelSmoke, {1, 1, 1, 1});
    // A holds colour only as packed words in a record. Setting A's packed-colour tag bit below
    // leaves B's separate colour bits absent from A's tag.
    nextest::RecordList().addPackedColour({0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}).installIn(*A);
    A->frameTag |= 1u << kChannelPackedColor;
    for (int c = kChannelColorR; c <= kChannelColorB; ++c) fillChannel(*B, c, {0.0f, 0.0f, 0.0f, 0.0f});
    Blended d;
    d.run(*A, *B, 0.5f);
    ASSERT_EQ(d.result.code, kBlendDone);
    ASSERT_TRUE(d.frame->hasChannel(kChannelColorR));

    nextest::TempDir dir;
    const std::string path = dir.file("blend.nex");
    // The file is written with the blend's own tag, so colour must be present in that tag for it
    // to be written.
    ASSERT_EQ(d.frame->ExportNex(path.c_str(), d.frame->frameTag), 0);
    CirrexFrameData back;
    ASSERT_EQ(back.ImportNex(path.c_str(), true, false), 0);
    const float* red = back.getChannelData(kChannelColorR);
    ASSERT_NE(red, nullptr);
    // With equal smoke, each red is half of A's unpacked red plus half of B's 0. The tolerance
    // covers the default write settings, which this fixture does not set to 32-bit floats.
    EXPECT_NEAR(red[0], 0.5f, 1e-3f);
    EXPECT_NEAR(red[1], 0.0f, 1e-3f);
    EXPECT_NEAR(red[3], 0.5f, 1e-3f);
}

} // namespace
