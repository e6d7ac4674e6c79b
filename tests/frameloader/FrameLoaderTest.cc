// Frame loading: sharing through the registry, remembered failures, frame positions, frames
// made in memory, and saving with retries.
#include "core/frame/NexFile.h"
#include "core/load/FrameLoader.h"
#include "core/util/FrameFiles.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Size is used only for frames made in memory; file loads pass zeros.
const float kNoSize[3] = {0.0f, 0.0f, 0.0f};
// Passed with every file load here; a load with another mapping gets a frame of its own.
const char* const kMapping = "2,Smoke_cir;";

/// Writes a small nex frame with a smoke channel whose voxels hold value + index.
void
writeFrame(const std::string& path, int frameNumber, float value)
{
    // 4 × 3 × 2 gives the 24 voxels filled below.
    CirrexFrameData frame;
    frame.resolution[0] = 4;
    frame.resolution[1] = 3;
    frame.resolution[2] = 2;
    frame.frameNumber = frameNumber;
    ChannelSlot& slot = frame.channelSlots[kChannelSmoke];
    ASSERT_TRUE(slot.makeDense(frame.resolution));
    // Voxel i holds value + i, so a frame written with 10 reads back 15 at index 5.
    for (int i = 0; i < 24; ++i) slot.store->values[i] = value + static_cast<float>(i);
    slot.loaded = true;
    // The tag bit selects the smoke channel as the one ExportNex writes.
    frame.frameTag = 1u << kChannelSmoke;
    ASSERT_EQ(frame.ExportNex(path.c_str(), frame.frameTag), 0);
}

// Fixes the other loadFrame arguments to the ones every file test here shares: no size, full data
// and the smoke mapping unless a test passes its own.
LoadResult
load(FrameLoader& loader, int32_t time, const std::string& pattern, int ticksPerFrame = 1, bool exact = true,
     const char* mapping = kMapping)
{
    return loadFrame(loader, time, pattern.c_str(), 0, ticksPerFrame, kNoSize, 1.0f, true, false, exact, 0,
                     kLoadFullData, mapping);
}

class FrameLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 32 bits keeps the values raw so the reads compare exactly; TearDown puts the default
        // settings back so later tests write as usual.
        nexfile::WriteSettings exact;
        exact.bits = 32; // raw floats: values read back exactly
        nexfile::setWriteSettings(exact);
    }
    void TearDown() override { nexfile::setWriteSettings(nexfile::WriteSettings()); }

    nextest::TempDir dir;
};

TEST_F(FrameLoaderTest, twoLoadersShareOneFrameOfAnUnchangedFile)
{
    writeFrame(dir.file("a_0001.nex"), 1, 10.0f);
    nextest::OutputCapture capture;
    FrameLoader first, second;
    EXPECT_EQ(load(first, 1, dir.file("a_####.nex")).code, kLoadProduced);
    // The second loader finds the first one's frame for the same unchanged file and takes another
    // reference instead of reading it again; only that sharing prints a ++ message.
    EXPECT_EQ(load(second, 1, dir.file("a_####.nex")).code, kLoadProduced);
    ASSERT_NE(first.frame, nullptr);
    EXPECT_EQ(first.frame, second.frame);
    EXPECT_EQ(first.frame->refCount, 2);
    EXPECT_EQ(capture.countContaining("CirrexFrameData refCount++ "), 1);
    EXPECT_EQ(capture.countContaining(" 2, I:0, " + dir.file("a_0001.nex")), 1);
    // Written with 10, so voxel 5 holds 10 + 5.
    EXPECT_EQ(first.frame->getChannelData(kChannelSmoke)[5], 15.0f);

    // Each loader release drops one reference; the frame lives until the second one.
    releaseLoader(first);
    EXPECT_EQ(second.frame->refCount, 1);
    releaseLoader(second);
    EXPECT_EQ(capture.countContaining("CirrexFrameData refCount-- "), 2);
}

TEST_F(FrameLoaderTest, differentMappingOrTouchedFileReadsAgain)
{
    const std::string path = dir.file("a_0001.nex");
    writeFrame(path, 1, 10.0f);
    FrameLoader first, other, touched;
    ASSERT_EQ(load(first, 1, dir.file("a_####.nex")).code, kLoadProduced);

    ASSERT_EQ(load(other, 1, dir.file("a_####.nex"), 1, true, "1,Temperature_cir;").code, kLoadProduced);
    EXPECT_NE(other.frame, first.frame) << "another mapping is another frame";

    // A new modification time makes the file another file.
    struct utimbuf later = {first.frame->sourceTime + 10, first.frame->sourceTime + 10};
    ASSERT_EQ(::utime(path.c_str(), &later), 0);
    ASSERT_EQ(load(touched, 1, dir.file("a_####.nex")).code, kLoadProduced);
    EXPECT_NE(touched.frame, first.frame);
    EXPECT_EQ(touched.frame->refCount, 1);
    EXPECT_EQ(first.frame->refCount, 1);
}

TEST_F(FrameLoaderTest, repeatedRequestIsAnsweredByTheHeldFrame)
{
    writeFrame(dir.file("a_0001.nex"), 1, 10.0f);
    FrameLoader loader;
    ASSERT_EQ(load(loader, 1, dir.file("a_####.nex")).code, kLoadProduced);
    CirrexFrameData* held = loader.frame;
    // The same time and pattern are answered by the frame already held, with no new reference.
    EXPECT_EQ(load(loader, 1, dir.file("a_####.nex")).code, kLoadNothingToDo);
    EXPECT_EQ(loader.frame, held);
    EXPECT_EQ(held->refCount, 1);
}

TEST_F(FrameLoaderTest, brokenFileIsNotOpenedAgainButMissingFileIsRetried)
{
    // A file with its footer but nothing readable before it: broken (code 4).
    const std::string broken = dir.file("b_0001.nex");
    // Four junk bytes and four zero bytes, then an eight-byte little-endian offset of 4, four more
    // bytes and the eight-character tag, so the file has a footer whose data cannot be read.
    std::vector<unsigned char> bytes = {'X', 'X', 'X', 'X', 0, 0, 0, 0};
    const int64_t dataOffset = 4;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(dataOffset >> (8 * i)));
    for (unsigned char c : {5, 0, 0, 0}) bytes.push_back(c);
    for (char c : std::string("NEXA2CIR")) bytes.push_back(static_cast<unsigned char>(c));
    ASSERT_TRUE(nextest::writeFileBytes(broken, bytes));

    nextest::OutputCapture capture;
    FrameLoader loader;
    EXPECT_EQ(load(loader, 1, dir.file("b_####.nex")).code, kLoadFailed);
    // The failure code is kept with the request, so asking again returns NothingToDo and the
    // broken-file message still counts one.
    EXPECT_EQ(loader.failCode, 4);
    EXPECT_EQ(capture.countContaining("ImportNex broken file"), 1);
    // The same request is answered from memory: the file is not read again.
    EXPECT_EQ(load(loader, 1, dir.file("b_####.nex")).code, kLoadNothingToDo);
    EXPECT_EQ(capture.countContaining("ImportNex broken file"), 1);
    // Another request is tried.
    EXPECT_EQ(load(loader, 2, dir.file("b_####.nex")).code, kLoadFailed);

    // A missing file (code 3) is not remembered: every request looks again.
    FrameLoader missing;
    // A missing file is looked for on each request, so once it is written the same request
    // succeeds.
    EXPECT_EQ(load(missing, 1, dir.file("m_####.nex")).code, kLoadFailed);
    EXPECT_EQ(load(missing, 1, dir.file("m_####.nex")).code, kLoadFailed);
    writeFrame(dir.file("m_0001.nex"), 1, 1.0f);
    EXPECT_EQ(load(missing, 1, dir.file("m_####.nex")).code, kLoadProduced);
}

TEST_F(FrameLoaderTest, fileWithoutFooterGivesCodeSeven)
{
    // 64 bytes with no footer give kLoadNoFooter and leave the loader without a frame.
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("c_0001.nex"), std::vector<unsigned char>(64, 'x')));
    FrameLoader loader;
    EXPECT_EQ(load(loader, 1, dir.file("c_####.nex")).code, kLoadNoFooter);
    EXPECT_EQ(loader.frame, nullptr);
}

TEST_F(FrameLoaderTest, timeIsCountedInTicks)
{
    writeFrame(dir.file("t_0002.nex"), 2, 20.0f);
    FrameLoader loader;
    // With 10 ticks per frame, time 20 is frame 2.
    ASSERT_EQ(load(loader, 20, dir.file("t_####.nex"), 10).code, kLoadProduced);
    EXPECT_EQ(loader.frame->frameNumber, 2);

    // A position between frames needs blending, which this build does not do.
    FrameLoader between;
    // Time 15 is 1.5 frames, between frames 2 and 1, so it fails with a message and is not
    // recorded as a failed time.
    const LoadResult r = load(between, 15, dir.file("t_####.nex"), 10);
    EXPECT_EQ(r.code, kLoadFailed);
    EXPECT_STREQ(r.message.c_str(), "frame interpolation is not available");
    EXPECT_EQ(between.failedTime, INT_MIN) << "not remembered as a failure";
}

TEST_F(FrameLoaderTest, nearestFrameUnlessExact)
{
    writeFrame(dir.file("n_0003.nex"), 3, 3.0f);
    writeFrame(dir.file("n_0008.nex"), 8, 8.0f);
    FrameLoader nearest, exact;
    // Time 5 lies 2 from frame 3 and 3 from frame 8, so the nearest is 3; an exact request for 5
    // fails.
    ASSERT_EQ(load(nearest, 5, dir.file("n_####.nex"), 1, false).code, kLoadProduced);
    EXPECT_EQ(nearest.frame->frameNumber, 3);
    EXPECT_EQ(load(exact, 5, dir.file("n_####.nex"), 1, true).code, kLoadFailed);
}

TEST_F(FrameLoaderTest, emptyPatternMakesAFrameInMemory)
{
    FrameLoader loader;
    const float size[3] = {10.4f, 20.6f, 5.0f};
    const LoadResult r =
        loadFrame(loader, 0, "", 0, 1, size, 0.5f, true, /*keepAxes=*/true, true, 0, kLoadFullData, "");
    ASSERT_EQ(r.code, kLoadProduced);
    CirrexFrameData* frame = loader.frame;
    // Each resolution is the size rounded to the nearest whole number: 10.4 gives 10, 20.6 gives
    // 21 and 5.0 gives 5.
    EXPECT_EQ(frame->resolution[0], 10);
    EXPECT_EQ(frame->resolution[1], 21);
    EXPECT_EQ(frame->resolution[2], 5);
    // A frame made in memory is marked private.
    EXPECT_NE(frame->flags & kFlagPrivate, 0u);
    EXPECT_EQ(frame->frameNumber, 0);

    // Without keepAxes the frame is brought into the other axis convention once.
    FrameLoader swapped;
    ASSERT_EQ(loadFrame(swapped, 0, "", 0, 1, size, 0.5f, true, false, true, 0, kLoadFullData, "").code,
              kLoadProduced);
    EXPECT_EQ(swapped.frame->axesSwapped, 1);
}

TEST_F(FrameLoaderTest, makeEmptyFrameTransformAndMapping)
{
    CirrexFrameData* frame = nullptr;
    const float size[3] = {10.4f, 20.6f, 5.0f};
    ASSERT_TRUE(makeEmptyFrame(frame, size, 0.5f, false));
    // For this size and a voxel size of 0.5, the test expects 2 on the diagonal and 5, 10, 0 in
    // the last three entries.
    const float expected[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 5, 10, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(frame->transform[i], expected[i]) << i;
    // rfind from position 0 only checks that the mapping starts with these two channels.
    EXPECT_EQ(std::string(frame->channelMapping.c_str()).rfind("1,Temperature_cir;2,Smoke_cir;", 0), 0u);
    CirrexFrameData::releaseFrame(frame);
}

TEST_F(FrameLoaderTest, tooSmallVoxelSizeFailsAndIsTriedAgain)
{
    nextest::OutputCapture capture;
    FrameLoader loader;
    const float size[3] = {10.4f, 20.6f, 5.0f};
    // The tiny voxel size makes the call fail with no frame made.
    EXPECT_EQ(loadFrame(loader, 0, "", 0, 1, size, 0.0005f, true, true, true, 0, kLoadFullData, "").code, kLoadFailed);
    EXPECT_EQ(loader.frame, nullptr);
    // Code 3 is not remembered, so the same request is made again rather than answered 1.
    EXPECT_EQ(loadFrame(loader, 0, "", 0, 1, size, 0.0005f, true, true, true, 0, kLoadFullData, "").code, kLoadFailed);
}

TEST_F(FrameLoaderTest, headerOnlyFrameIsNotSharedWithFullRequests)
{
    writeFrame(dir.file("h_0001.nex"), 1, 1.0f);
    FrameLoader header, full;
    // A header-only load sets the header-only flag, and the full request that follows gets a
    // separate frame with smoke data.
    ASSERT_EQ(loadFrame(header, 1, dir.file("h_####.nex").c_str(), 0, 1, kNoSize, 1.0f, true, false, true, 0,
                        kLoadHeaderOnly, kMapping)
                  .code,
              kLoadProduced);
    EXPECT_NE(header.frame->flags & kFlagHeaderOnly, 0u);
    ASSERT_EQ(load(full, 1, dir.file("h_####.nex")).code, kLoadProduced);
    EXPECT_NE(full.frame, header.frame);
    EXPECT_NE(full.frame->getChannelData(kChannelSmoke), nullptr);
}

TEST_F(FrameLoaderTest, privateFramesAreNeverShared)
{
    writeFrame(dir.file("p_0001.nex"), 1, 1.0f);
    CirrexFrameData* mine = nullptr;
    CirrexFrameData* other = nullptr;
    // The two calls differ only in their ninth argument; with it true the frame comes back marked
    // private, and the second load gets a frame of its own instead of sharing it.
    ASSERT_EQ(loadFrameFile(mine, 1, dir.file("p_####.nex").c_str(), kMapping, -1, true, true, true, true, false), 0);
    EXPECT_NE(mine->flags & kFlagPrivate, 0u) << "the reader must not clear the private mark";
    ASSERT_EQ(loadFrameFile(other, 1, dir.file("p_####.nex").c_str(), kMapping, -1, true, true, true, false, false), 0);
    EXPECT_NE(mine, other);
    CirrexFrameData::releaseFrame(mine);
    CirrexFrameData::releaseFrame(other);
}

TEST_F(FrameLoaderTest, unknownExtensionsAreNotFound)
{
    CirrexFrameData frame;
    // An unknown extension gives 3, the same as an empty path, and leaves sourcePath empty.
    for (const char* name : {"x.abc", "x.vdb"}) {
        ASSERT_TRUE(nextest::writeFileBytes(dir.file(name), {1, 2, 3}));
        EXPECT_EQ(readFrameFile(frame, dir.file(name).c_str(), "", 0, -1, true, false), 3) << name;
    }
    EXPECT_EQ(readFrameFile(frame, "", "", 0, -1, true, false), 3);
    EXPECT_TRUE(frame.sourcePath.empty());
}

TEST_F(FrameLoaderTest, fieldSourcesWithoutTheFieldPluginAreAMissingPlugin)
{
    // "F3D" is read as Field3D (extensions compare case-insensitively); no plug-in is bound
    // in this program, for full and header-only reads alike.
    CirrexFrameData frame;
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("x.F3D"), {1, 2, 3}));
    for (bool headerOnly : {false, true}) {
        // Both the full and the header-only read return 2 and set no source path.
        EXPECT_EQ(readFrameFile(frame, dir.file("x.F3D").c_str(), "2,density", 0, -1, true, headerOnly), 2)
            << headerOnly;
        EXPECT_TRUE(frame.sourcePath.empty());
    }
}

TEST_F(FrameLoaderTest, saveExpandsThePatternWithTheFrameNumber)
{
    writeFrame(dir.file("s_0004.nex"), 4, 4.0f);
    FrameLoader loader;
    ASSERT_EQ(load(loader, 4, dir.file("s_####.nex")).code, kLoadProduced);
    nextest::OutputCapture capture;
    // The four # marks become the zero-padded frame number 0004, and the save creates the missing
    // out directory, as the existence check below shows.
    EXPECT_EQ(saveFrame(*loader.frame, dir.file("out/d_####.nex").c_str(), loader.frame->frameTag), 0);
    EXPECT_TRUE(nextest::fileExists(dir.file("out/d_0004.nex")));
    // count matches whole lines, so each line must appear exactly once.
    EXPECT_EQ(capture.count("Save Frame 4\n"), 1);
    EXPECT_EQ(capture.count("Save Frame Try 0\n"), 1);
    EXPECT_EQ(capture.count("Save Frame Result 0\n"), 1);
}

TEST_F(FrameLoaderTest, unwritableDestinationIsTriedSixTimes)
{
    writeFrame(dir.file("u_0001.nex"), 1, 1.0f);
    FrameLoader loader;
    ASSERT_EQ(load(loader, 1, dir.file("u_####.nex")).code, kLoadProduced);
    // A regular file where the destination's directory should be.
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    nextest::OutputCapture capture;
    // A regular file stands where the directory should be, so every attempt fails and the save
    // returns 10.
    EXPECT_EQ(saveFrame(*loader.frame, dir.file("blocked/x.nex").c_str(), 0), 10);
    // Attempts are numbered 0 to 5, and there is no seventh one.
    for (int attempt = 0; attempt < 6; ++attempt) {
        EXPECT_EQ(capture.count("Save Frame Try " + std::to_string(attempt) + "\n"), 1);
    }
    EXPECT_EQ(capture.count("Save Frame Try 6\n"), 0);
    EXPECT_EQ(capture.count("Save Frame Result 10\n"), 1);
}

} // namespace
