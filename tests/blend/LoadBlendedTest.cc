// The frame loader's requests between stored frames: the blend of two files, sharing of the
// source frames, the blend-source cache kept while the pair stays, and the answers when one
// or both frames cannot be loaded or cannot be blended.
#include "core/blend/LoadBlended.h"
#include "core/blend/BlendFrames.h"
#include "core/frame/NexFile.h"
#include "core/util/FrameFiles.h"
#include "tests/blend/BlendTestSupport.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const float kNoSize[3] = {0.0f, 0.0f, 0.0f};

class LoadBlendedTest : public nextest::WithFrameProcessing
{
protected:
    void SetUp() override
    {
        WithFrameProcessing::SetUp();
        // Each number replaces the #### in the pattern, giving one file per frame in the test
        // directory.
        pattern = dir.file("a_####.nex");
    }

    /// Frame `number` as a file: 4 x 3 x 2 smoke of value + index, voxel size `scale`.
    void writeFrame(int number, float value, float scale = 1.0f)
    {
        auto f = nextest::gridFrame(4, 3, 2);
        // A scale other than 1 on the three diagonal entries gives the file voxels of another size
        // from the rest.
        f->transform[0] = f->transform[4] = f->transform[8] = scale;
        f->frameNumber = number;
        std::vector<float> smoke(24);
        // Smoke of value + i makes frames written at 100 and 300 blend at t = 0.5 to 200 + i.
        for (int i = 0; i < 24; ++i) smoke[i] = value + static_cast<float>(i);
        nextest::fillChannel(*f, kChannelSmoke, smoke);
        ASSERT_EQ(f->ExportNex(path(number).c_str(), f->frameTag), 0);
    }
    std::string path(int number) const { return CIRUtils::expandFramePattern(pattern.c_str(), number, "").c_str(); }

    /// Time in tenths of a frame.
    LoadResult load(FrameLoader& loader, int32_t tenths, int kind = kLoadFullData, int mode = 0)
    {
        // The time is given in tenths, 10 per frame, so 15 asks for halfway between frames 1 and
        // 2.
        return loadFrame(loader, tenths, pattern.c_str(), mode, 10, kNoSize, 1.0f, true, false, true, 0, kind, "");
    }

    std::string pattern;
};

TEST_F(LoadBlendedTest, aPositionBetweenTwoFilesIsTheirBlend)
{
    writeFrame(1, 100.0f);
    writeFrame(2, 300.0f);
    // The registry grows by three while the pair is held: frames A and B and their blend.
    // releaseLoader brings it back.
    const int registered = CirrexFrame::FrameDataArray::instance().size();
    FrameLoader loader;
    const LoadResult r = load(loader, 15);
    ASSERT_EQ(r.code, kBlendDone);
    EXPECT_TRUE(r.message.empty());
    ASSERT_NE(loader.frame, nullptr);
    EXPECT_EQ(loader.resultFrame, loader.frame);
    EXPECT_EQ(loader.frame->sourcePath, CIRUtils::CirString(("blend 0.50 of " + path(1) + " + " + path(2)).c_str()));
    EXPECT_EQ(loader.frame->frameNumber, 1);
    const float* smoke = loader.frame->getChannelData(kChannelSmoke);
    ASSERT_NE(smoke, nullptr);
    // Exact equality holds because the fixture writes raw 32-bit floats, and 0.5 * 100 + 0.5 * 300
    // is exact.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(smoke[i], 200.0f + static_cast<float>(i));
    ASSERT_NE(loader.frameA, nullptr);
    ASSERT_NE(loader.frameB, nullptr);
    EXPECT_EQ(loader.frameA->sourcePath, CIRUtils::CirString(path(1).c_str()));
    EXPECT_EQ(CirrexFrame::FrameDataArray::instance().size(), registered + 3);

    // The same position again: nothing to do.
    EXPECT_EQ(load(loader, 15).code, kLoadNothingToDo);
    releaseLoader(loader);
    EXPECT_EQ(CirrexFrame::FrameDataArray::instance().size(), registered);
}

TEST_F(LoadBlendedTest, theSourcesAndTheirBlendBuffersStayWhileThePairStays)
{
    for (int n = 1; n <= 3; ++n) writeFrame(n, 10.0f * n);
    FrameLoader loader;
    // 12 tenths blends frames 1 and 2 at t = 0.2.
    ASSERT_EQ(load(loader, 12).code, kBlendDone);
    CirrexFrameData* a = loader.frameA;
    CirrexFrameData* b = loader.frameB;
    EXPECT_EQ(loader.scratchValid, 1);
    // A buffer the blend would have left for this pair.
    loader.scratch[5] = static_cast<float*>(std::malloc(16));

    // 17 tenths still lies between frames 1 and 2.
    ASSERT_EQ(load(loader, 17).code, kBlendDone);
    EXPECT_EQ(loader.frameA, a) << "shared, not read again";
    EXPECT_EQ(loader.frameB, b);
    EXPECT_NE(loader.scratch[5], nullptr) << "kept for the same pair";

    // 25 tenths moves to the pair 2 and 3, so the old B becomes the new A.
    ASSERT_EQ(load(loader, 25).code, kBlendDone);
    EXPECT_EQ(loader.frameA, b) << "frame 2 moves from the B slot to the A slot through the registry";
    EXPECT_EQ(loader.scratch[5], nullptr) << "freed when the pair changes";

    loader.scratch[5] = static_cast<float*>(std::malloc(16));
    // 30 tenths is exactly frame 3, a plain load with no pair, so the planted buffer is freed and
    // frameA cleared.
    ASSERT_EQ(load(loader, 30).code, kLoadProduced);
    EXPECT_EQ(loader.scratch[5], nullptr) << "freed by a plain load";
    EXPECT_EQ(loader.frameA, nullptr);
}

TEST_F(LoadBlendedTest, whenOneNeighbourIsMissingTheOtherAnswers)
{
    writeFrame(1, 5.0f);
    // 15 tenths misses frame 2 and 5 tenths misses frame 0. In both the single frame 1 is loaded
    // as a plain frame.
    for (const int tenths : {15, 5}) {
        SCOPED_TRACE(tenths);
        FrameLoader loader;
        ASSERT_EQ(load(loader, tenths).code, kLoadProduced);
        ASSERT_NE(loader.frame, nullptr);
        EXPECT_EQ(loader.frame->sourcePath, CIRUtils::CirString(path(1).c_str()));
        EXPECT_EQ(loader.resultFrame, loader.frame);
        EXPECT_EQ(loader.frameA, nullptr);
        EXPECT_EQ(loader.frameB, nullptr);
    }
}

TEST_F(LoadBlendedTest, whenBothNeighboursAreMissingTheRequestFails)
{
    struct Case
    {
        const char* what;
        bool junk; // files without a footer, else no files
        int32_t code;
    };
    // The "no footers" case runs second because its junk files stay in the directory.
    const Case cases[] = {{"no files", false, kLoadFailed}, {"no footers", true, kLoadNoFooter}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.junk) {
            // Both neighbours become 64 bytes of the same value, files with no footer.
            for (int n : {1, 2}) ASSERT_TRUE(nextest::writeFileBytes(path(n), std::vector<unsigned char>(64, 7)));
        }
        FrameLoader loader;
        EXPECT_EQ(load(loader, 15).code, c.code);
        EXPECT_EQ(loader.frame, nullptr);
        EXPECT_EQ(loader.resultFrame, nullptr);
    }
}

TEST_F(LoadBlendedTest, framesOfDifferentScaleLeaveFrameAUnblended)
{
    writeFrame(1, 1.0f);
    // Frame 2 has voxels twice as large, so the blend is refused but frame A still answers alone.
    writeFrame(2, 2.0f, 2.0f);
    nextest::OutputCapture capture;
    const int registered = CirrexFrame::FrameDataArray::instance().size();
    FrameLoader loader;
    EXPECT_EQ(load(loader, 15).code, kBlendRefused);
    ASSERT_NE(loader.frame, nullptr);
    EXPECT_EQ(loader.frame->sourcePath, CIRUtils::CirString(path(1).c_str()));
    EXPECT_EQ(loader.resultFrame, loader.frame);
    EXPECT_EQ(loader.frameA, nullptr);
    EXPECT_EQ(loader.frameB, nullptr);
    // No scratch is kept for a refused pair.
    EXPECT_EQ(loader.scratchValid, 0);
    EXPECT_EQ(CirrexFrame::FrameDataArray::instance().size(), registered + 1) << "frame A only";
    EXPECT_EQ(capture.count("Blending frames with different scale!\n"), 1);
}

TEST_F(LoadBlendedTest, particleGroupsWithoutIdentifiersAreReported)
{
    for (int n : {1, 2}) {
        auto f = nextest::gridFrame(2, 2, 2);
        f->frameNumber = n;
        // The group has one particle and an empty id list, so it carries no identifier channel.
        nextest::addGroup(*f, {"spray", {}, {0, 0, 0}, {}, {}, {}, {}, -1});
        ASSERT_EQ(f->ExportNex(path(n).c_str(), 0), 0);
    }
    nextest::OutputCapture capture;
    FrameLoader loader;
    const LoadResult r = load(loader, 15);
    EXPECT_EQ(r.code, kBlendNoParticleIds);
    // The result's message names the group that lacks ids.
    EXPECT_STREQ(r.message.c_str(), "spray");
    EXPECT_EQ(capture.count("Frame Blending - particle systems can't blend due to missing ID channel: spray\n"), 1);
}

TEST_F(LoadBlendedTest, aHeaderOnlyRequestBlendsPropertiesOnly)
{
    writeFrame(1, 1.0f);
    writeFrame(2, 2.0f);
    FrameLoader loader;
    // 14 tenths gives t = 0.40, as the source path shows.
    ASSERT_EQ(load(loader, 14, kLoadHeaderOnly).code, kBlendDone);
    ASSERT_NE(loader.frame, nullptr);
    EXPECT_NE(loader.frame->flags & kFlagHeaderOnly, 0u);
    for (const ChannelSlot& slot : loader.frame->channelSlots) EXPECT_FALSE(slot.loaded);
    EXPECT_STREQ(loader.frame->sourcePath.c_str(), ("blend 0.40 of " + path(1) + " + " + path(2)).c_str());
}

TEST_F(LoadBlendedTest, aFixedBlendBlendsWithTheGivenFrame)
{
    writeFrame(1, 0.0f);
    writeFrame(3, 40.0f);
    FrameLoader loader;
    // A fixed blend frame and weight pair frame 1 with frame 3 even at the whole-frame time 10.
    loader.blendFrame = 3;
    loader.blendWeight = 0.25f;
    ASSERT_EQ(load(loader, 10).code, kBlendDone);
    const float* smoke = loader.frame->getChannelData(kChannelSmoke);
    ASSERT_NE(smoke, nullptr);
    // Voxel 2 holds 2 in frame 1 and 42 in frame 3: 0.75 * 2 + 0.25 * 42 = 12.
    EXPECT_EQ(smoke[2], 12.0f);
}

} // namespace
