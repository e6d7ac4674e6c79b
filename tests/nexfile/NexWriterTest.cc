// How ExportNex treats the file system: a failed write leaves an existing destination as it
// was and no temporary file behind; a successful one replaces the destination whole (its
// permissions kept, a symbolic link followed), creates missing directories, and releases
// every lock. Also the piecewise write and the locks between readers and writers.
#include "core/frame/NexFile.h"
#include "core/util/FailureReason.h"
#include "tests/nexfile/NexTestSupport.h"
#include "tests/support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace nextest;

namespace {

// With the default side of 8 the smoke channel holds 512 voxels.
std::unique_ptr<CirrexFrameData>
smallFrame(int nx = 8)
{
    auto f = makeFrame(nx, nx, nx);
    f->frameNumber = 5;
    setDecodedChannel(*f, kChannelSmoke, ramp(f->voxelCount(), 0, 1, 61));
    return f;
}

struct FailureCase
{
    // Used as the test name suffix and by PrintTo.
    const char* name;
    /// Makes the frame whose write fails, and the condition that makes it fail while alive.
    std::function<std::unique_ptr<CirrexFrameData>(std::unique_ptr<nextest::FileSizeLimit>&)> setUp;
    const char* message;
};

void
PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedWriteTest : public ::testing::TestWithParam<FailureCase>
{
protected:
    // Resets the global write settings, which the fileSizeLimit case changes, so later tests start
    // from the defaults.
    void TearDown() override { nexfile::setWriteSettings(nexfile::WriteSettings()); }

    TempDir mDir;
};

TEST_P(FailedWriteTest, LeavesTheDestinationUntouchedAndNoTemporary)
{
    const FailureCase& c = GetParam();
    const std::string path = mDir.file("frame.nex");
    // Content that is no nex file at all; after a failed write it must read back byte for byte.
    const Bytes previous = {'o', 'l', 'd', ' ', 'c', 'a', 'c', 'h', 'e'};
    ASSERT_TRUE(writeFileBytes(path, previous));

    std::unique_ptr<nextest::FileSizeLimit> limit;
    std::unique_ptr<CirrexFrameData> f = c.setUp(limit);
    OutputCapture capture;
    const int result = f->ExportNex(path.c_str(), f->frameTag);
    // The limit is dropped before the checks so that reading back and listing run without it.
    limit.reset();
    EXPECT_EQ(result, 10);
    EXPECT_GE(capture.count(c.message), 1) << c.message;
    EXPECT_EQ(readFileBytes(path), previous);
    // A listing with only frame.nex shows that no temporary file was left behind.
    EXPECT_EQ(listDir(mDir.path()), std::vector<std::string>{"frame.nex"});
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedWriteTest,
    ::testing::Values(
        FailureCase{"channelThatCannotBeEncoded",
                    [](std::unique_ptr<nextest::FileSizeLimit>&) {
                        // A record of an older file that is no channel stream at all.
                        auto f = smallFrame(4);
                        const int32_t garbage[] = {kChannelTemperature, 2, 0x12345678, 0x1ABCDEF0};
                        f->setComprData(garbage, 4);
                        // Version 4 makes the writer treat the stored record as one from an older
                        // file, which it must encode again.
                        f->fileVersion = 4;
                        // Setting the tag bit makes the writer try to write this channel.
                        f->frameTag |= 1u << kChannelTemperature;
                        return f;
                    },
                    "[ERROR] Could not encode channel 1 for writing\n"},
        FailureCase{"storeOfAnotherSize",
                    [](std::unique_ptr<nextest::FileSizeLimit>&) {
                        auto f = smallFrame(4);
                        // The resolution now claims 4 × 4 × 5 = 80 voxels while the store holds
                        // 64, so encoding the smoke channel fails.
                        f->resolution[2] = 5; // the decoded store holds 4 x 4 x 4 voxels
                        return f;
                    },
                    "[ERROR] Could not encode channel 2 for writing\n"},
        FailureCase{"fileSizeLimit",
                    [](std::unique_ptr<nextest::FileSizeLimit>& limit) {
                        // 40³ = 64000 voxels at 4 bytes each is 256000 bytes when written with 32
                        // raw bits, far above the 65536-byte limit below.
                        auto f = smallFrame(40); // 256 KB of raw floats
                        nexfile::WriteSettings raw;
                        raw.bits = 32;
                        nexfile::setWriteSettings(raw);
                        limit = std::make_unique<nextest::FileSizeLimit>(64 * 1024);
                        return f;
                    },
                    "Exception has been thrown while writing the simulation cache file!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class NexWriterTest : public ::testing::Test
{
protected:
    void TearDown() override { nexfile::setWriteSettings(nexfile::WriteSettings()); }

    TempDir mDir;
};

TEST_F(NexWriterTest, CreatesMissingDirectories)
{
    const std::string path = mDir.file("a/b/c/frame_0005.nex");
    auto f = smallFrame();
    OutputCapture quiet;
    // The three missing directories a, b and c are created by the write itself.
    ASSERT_EQ(f->ExportNex(path.c_str(), f->frameTag), 0);
    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.frame->frameNumber, 5);
    EXPECT_EQ(listDir(mDir.file("a/b/c")), std::vector<std::string>{"frame_0005.nex"});
}

TEST_F(NexWriterTest, ReplacingKeepsPermissionsAndReleasesTheLocks)
{
    const std::string path = mDir.file("frame.nex");
    ASSERT_TRUE(writeFileBytes(path, {'x'}));
    // The file is given mode 0640 before the replacement, and the mode must still be 0640
    // afterwards.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto f = smallFrame();
    OutputCapture capture;
    ASSERT_EQ(f->ExportNex(path.c_str(), f->frameTag), 0);
    EXPECT_EQ(capture.countContaining("Channels data size in file is "), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
    EXPECT_EQ(readNex(path).result, 0);
    EXPECT_EQ(listDir(mDir.path()), std::vector<std::string>{"frame.nex"});
}

TEST_F(NexWriterTest, SymbolicLinkDestinationWritesTheFileItPointsTo)
{
    const std::string real = mDir.file("real.nex");
    const std::string link = mDir.file("link.nex");
    ASSERT_TRUE(writeFileBytes(real, {'x'}));
    // A relative target, resolved against mDir, where real.nex lives.
    ASSERT_EQ(::symlink("real.nex", link.c_str()), 0);
    auto f = smallFrame();
    OutputCapture quiet;
    ASSERT_EQ(f->ExportNex(link.c_str(), f->frameTag), 0);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    // The link itself is kept; only the file it points to is replaced.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readNex(real).result, 0);
}

TEST_F(NexWriterTest, FrameReadWithoutItsDataIsNotWritten)
{
    auto f = smallFrame();
    const std::string source = mDir.file("source.nex");
    {
        OutputCapture quiet;
        ASSERT_EQ(f->ExportNex(source.c_str(), f->frameTag), 0);
    }
    ReadOutcome headerOnly = readNex(source, true);
    ASSERT_EQ(headerOnly.result, 0);
    const std::string path = mDir.file("copy.nex");
    OutputCapture capture;
    // A frame read with headerOnly has no channel data, so writing it is refused with code 10 and
    // no file is created.
    EXPECT_EQ(headerOnly.frame->ExportNex(path.c_str(), headerOnly.frame->frameTag), 10);
    EXPECT_EQ(capture.countContaining("[ERROR] A frame read without its data cannot be written"), 1);
    EXPECT_FALSE(fileExists(path));
}

/// A channel store over an external grid that gives 1 everywhere.
class ConstantGrid : public SparseChannelAccessor
{
public:
    // Every voxel reads as 1, so the test needs no real grid data.
    float get(int64_t) const override { return 1.0f; }
    void set(int64_t, float) override {}
    float sample(float, float, float) const override { return 1.0f; }
    void release() override {}
};

TEST_F(NexWriterTest, ChannelTooLargeForADenseChannelIsRefused)
{
    // A sparse grid can span more voxels than one channel can hold: refused, never written
    // with a wrapped voxel count.
    for (const int32_t side : {1 << 11, 1 << 21, INT32_MAX}) {
        SCOPED_TRACE(side);
        CirrexFrameData frame;
        frame.resolution[0] = frame.resolution[1] = frame.resolution[2] = side;
        auto* store = new ChannelStore;
        store->sparse = true;
        store->sparseGrid = new ConstantGrid;
        for (int a = 0; a < 3; ++a) store->size[a] = side;
        frame.channelSlots[kChannelSmoke].store = store;
        frame.channelSlots[kChannelSmoke].loaded = true;
        frame.frameTag = 1u << kChannelSmoke;
        const std::string path = mDir.file("huge.nex");
        OutputCapture quiet;
        EXPECT_EQ(frame.ExportNex(path.c_str(), frame.frameTag), 10);
        EXPECT_NE(nex::failureReason().find("more than a nex channel can hold"), std::string::npos)
            << nex::failureReason();
        EXPECT_FALSE(fileExists(path));
    }
}

TEST_F(NexWriterTest, EmptyPathFails)
{
    auto f = smallFrame();
    // Both a null path and an empty path give the failure code 10.
    EXPECT_EQ(f->ExportNex(nullptr, 0), 10);
    EXPECT_EQ(f->ExportNex("", 0), 10);
}

// A reader takes a shared lock: while another open file holds the exclusive lock (a writer
// of the old kind, in this or another process), it waits its retries out and gives up.
TEST_F(NexWriterTest, ReaderGivesUpWhileTheFileIsLockedForWriting)
{
    const std::string path = mDir.file("frame.nex");
    auto f = smallFrame();
    {
        OutputCapture quiet;
        ASSERT_EQ(f->ExportNex(path.c_str(), f->frameTag), 0);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The exclusive lock is taken on a separate open file description, as another writer would
    // hold it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The reader's shared lock cannot be granted, so after its retries it returns 3.
    EXPECT_EQ(readNex(path).result, 3);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_EQ(readNex(path).result, 0);
}

TEST(WriteCacheDataTest, WritesLongDataInPiecesAndReportsAShortPiece)
{
    TempDir dir;
    // 100 bytes, exactly 1 MiB, and 2.5 MiB, which goes out as pieces of 1 MiB, 1 MiB and 0.5 MiB.
    const int64_t sizes[] = {100, 0x100000, 0x280000};
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data(static_cast<size_t>(size));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
        const std::string path = dir.file("data.bin");
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        nexfile::WriteCacheData(data.data(), size, file);
        ASSERT_EQ(std::fclose(file), 0);
        EXPECT_EQ(readFileBytes(path), data);

        // A device that is always full: the first piece is not written whole.
        FILE* full = std::fopen("/dev/full", "wb");
        // Systems without /dev/full skip the failure half of the check.
        if (full == nullptr) continue;
        // Without buffering the first fwrite reaches the device and fails at once, instead of the
        // failure appearing only at fclose.
        std::setvbuf(full, nullptr, _IONBF, 0);
        OutputCapture capture;
        EXPECT_THROW(nexfile::WriteCacheData(data.data(), size, full), nexfile::IOErrException);
        std::fclose(full);
        // The first piece is the whole buffer up to 1 MiB: 100 for the small case and 0x100000 for
        // the other two.
        const int64_t piece = size < 0x100000 ? size : 0x100000;
        EXPECT_EQ(capture.count("WriteCacheData failed, expected " + std::to_string(piece) + ", got 0\n"), 1);
    }
}

} // namespace
