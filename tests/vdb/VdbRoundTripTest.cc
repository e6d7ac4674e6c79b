// Frames written as VDB files by our exporter, with each output option, come back through our
// own import (and on into nex) as the frame that was written: the same box and transform and
// every written channel, including channels zero everywhere, which sparse files keep as grids
// without active voxels. The box items of our metadata are trusted only in our own files and
// only when they can be the frame's box.
#include "core/channels/Discovery.h"
#include "core/channels/ImportEntries.h"
#include "core/channels/MappingString.h"
#include "core/frame/IOError.h"
#include "core/frame/NexFile.h"
#include "core/load/FrameLoader.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/TempDir.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using openvdb::Coord;

constexpr int kNx = 11, kNy = 9, kNz = 17;
const int kGridChannels[] = {kChannelTemperature, kChannelSmoke, kChannelVelocityX,
                             kChannelVelocityY,   kChannelVelocityZ, kChannelFuel};

/// Where the non-zero voxels of the test frame lie.
enum class Content { FarCorner, NearCorner, Nothing };

/// An 11 x 9 x 17 frame of uniform voxel size with temperature and y velocity zero
/// everywhere and the other channels non-zero only inside one corner block (so the box of
/// the active voxels is much smaller than the frame's).
std::unique_ptr<CirrexFrameData>
makeFrame(float voxelSize, Content content)
{
    auto frame = std::make_unique<CirrexFrameData>();
    frame->resolution[0] = kNx;
    frame->resolution[1] = kNy;
    frame->resolution[2] = kNz;
    const float m = 1.0f / voxelSize;
    const float t[12] = {m, 0, 0, 0, m, 0, 0, 0, m, 1.25f, -2.0f, 3.5f};
    std::memcpy(frame->transform, t, sizeof(t));
    const auto inCorner = [content](int64_t i) {
        const int64_t x = i % kNx, y = i / kNx % kNy, z = i / (kNx * kNy);
        switch (content) {
        case Content::FarCorner: return x >= 8 && y >= 6 && z >= 13;
        case Content::NearCorner: return x <= 2 && y <= 1 && z <= 3;
        case Content::Nothing: return false;
        }
        return false;
    };
    for (int ch : kGridChannels) {
        ChannelSlot& slot = frame->channelSlots[ch];
        EXPECT_TRUE(slot.makeDense(frame->resolution));
        for (int64_t i = 0; i < frame->voxelCount(); ++i) {
            float v = 0.0f;
            if (inCorner(i) && ch != kChannelTemperature && ch != kChannelVelocityY) {
                v = static_cast<float>(ch) * 0.75f + 0.013f * static_cast<float>(i % 97) - 0.4f;
                // Exact zeros and negative zeros among the data stay zeros.
                if (i % 5 == 0) v = ch == kChannelFuel ? -0.0f : 0.0f;
            }
            slot.store->values[i] = v;
        }
        slot.loaded = true;
        frame->frameTag |= 1u << ch;
    }
    return frame;
}

/// The values of channel ch, voxel by voxel (empty when the frame does not hold it).
std::vector<float>
channelValues(CirrexFrameData& frame, int ch)
{
    std::vector<float> out;
    if (!frame.hasChannel(ch)) return out;
    ChannelSlot* slot = frame.getChannel(ch);
    if (slot == nullptr || !slot->loaded || slot->store == nullptr) return out;
    out.resize(static_cast<size_t>(frame.voxelCount()));
    for (int64_t i = 0; i < frame.voxelCount(); ++i) out[static_cast<size_t>(i)] = slot->store->voxel(i);
    return out;
}

/// Checks that got holds the box, transform and written channels of source.
void
expectSameFrame(CirrexFrameData& source, CirrexFrameData& got, uint32_t writtenChannels, bool half,
                const char* stage)
{
    SCOPED_TRACE(stage);
    for (int a = 0; a < 3; ++a) ASSERT_EQ(got.resolution[a], source.resolution[a]) << "axis " << a;
    for (int k = 0; k < 12; ++k) {
        EXPECT_NEAR(got.transform[k], source.transform[k], 1e-5 * std::max(1.0f, std::fabs(source.transform[k])))
            << "transform element " << k;
    }
    EXPECT_EQ(got.frameTag & 0x7fffffffu, writtenChannels);
    for (int ch : kGridChannels) {
        const bool written = (writtenChannels & (1u << ch)) != 0;
        const std::vector<float> values = channelValues(got, ch);
        if (!written) {
            EXPECT_TRUE(values.empty()) << "channel " << ch << " was not written";
            continue;
        }
        ASSERT_EQ(values.size(), static_cast<size_t>(source.voxelCount())) << "channel " << ch << " is missing";
        const float* expected = source.getChannelData(ch);
        ASSERT_NE(expected, nullptr);
        for (int64_t i = 0; i < source.voxelCount(); ++i) {
            const float e = expected[i], v = values[static_cast<size_t>(i)];
            // Half floats keep 11 significant bits; velocity goes to world units and back.
            const float tolerance = half ? std::fabs(e) * 0x1p-11f : std::fabs(e) * 1e-6f;
            ASSERT_NEAR(v, e, tolerance) << "channel " << ch << " voxel " << i;
        }
    }
}

class VdbRoundTripTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        installVdbFormats();
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
    }
    static void TearDownTestSuite() { CIRUtils::releaseGlobalThreadManager(); }

    void SetUp() override
    {
        mSettings = nexfile::writeSettings();
        // Raw floats in nex: what is compared is what the VDB leg keeps.
        nexfile::WriteSettings exact = mSettings;
        exact.bits = 20;
        nexfile::setWriteSettings(exact);
    }
    void TearDown() override { nexfile::setWriteSettings(mSettings); }

    std::string writeGrids(const std::string& name, const openvdb::GridPtrVec& grids, const openvdb::MetaMap& meta)
    {
        const std::string path = mDir.file(name);
        openvdb::io::File(path).write(grids, meta);
        return path;
    }

    nexfile::WriteSettings mSettings;
    nextest::TempDir mDir;
};

TEST_F(VdbRoundTripTest, everyOutputOptionGivesBackTheFrameAsWritten)
{
    const uint32_t all = (1u << kChannelTemperature) | (1u << kChannelSmoke) | kVelocityChannelBits |
                         (1u << kChannelFuel);
    struct Case
    {
        const char* name;
        bool sparse, vectorVelocity, half;
        const char* channels; // null: every channel
        uint32_t written;
        float voxelSize;
        Content content;
    };
    const Case cases[] = {
        {"dense", false, false, false, nullptr, all, 0.5f, Content::FarCorner},
        {"sparse", true, false, false, nullptr, all, 0.5f, Content::FarCorner},
        {"sparse near corner", true, false, false, nullptr, all, 0.5f, Content::NearCorner},
        {"sparse nothing", true, false, false, nullptr, all, 0.5f, Content::Nothing},
        {"vectorvel", false, true, false, nullptr, all, 0.3f, Content::FarCorner},
        {"sparse vectorvel", true, true, false, nullptr, all, 0.3f, Content::FarCorner},
        {"sparse vectorvel nothing", true, true, false, nullptr, all, 0.5f, Content::Nothing},
        {"sparse scalar velocity other voxel size", true, false, false, nullptr, all, 0.3f, Content::FarCorner},
        {"sparse channels zero and smoke", true, false, false, "1,Smoke_cir", (1u << kChannelTemperature) | (1u << kChannelSmoke),
         0.5f, Content::FarCorner},
        {"sparse vectorvel channels velocity fuel", true, true, false, "4,5,6,10",
         kVelocityChannelBits | (1u << kChannelFuel), 0.5f, Content::NearCorner},
        {"half", false, false, true, nullptr, all, 0.5f, Content::FarCorner},
        {"sparse vectorvel half", true, true, true, nullptr, all, 0.3f, Content::FarCorner},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = makeFrame(c.voxelSize, c.content);
        VdbExportOptions options;
        options.sparse = c.sparse;
        options.vectorVelocity = c.vectorVelocity;
        options.half = c.half;
        if (c.channels != nullptr) {
            std::string message;
            ASSERT_TRUE(parseVdbChannelList(c.channels, options, message)) << message;
        }
        const std::string prefix = "case" + std::to_string(index++);
        const std::string vdbPath = mDir.file(prefix + "_0001.vdb");
        ASSERT_EQ(exportFrameVDBWith(vdbPath.c_str(), *source, static_cast<int>(source->frameTag), options),
                  CacheIO::IO_OK);

        // As the converter reads a VDB sequence: the mapping from the names of its grids.
        const CIRUtils::CirString mapping = CacheIO::makeDefaultMappingString(mDir.file(prefix + "_####.vdb").c_str());
        CirrexFrameData imported;
        ASSERT_EQ(readFrameFile(imported, vdbPath.c_str(), mapping.c_str(), 1.0, -1, false, false), CacheIO::IO_OK)
            << mapping.c_str();
        EXPECT_NE(imported.flags & kFlagFromNex, 0u);
        expectSameFrame(*source, imported, c.written, c.half, "VDB import");

        const std::string nexPath = mDir.file(prefix + ".nex");
        ASSERT_EQ(imported.ExportNex(nexPath.c_str(), imported.frameTag), CacheIO::IO_OK);
        CirrexFrameData reread;
        ASSERT_EQ(reread.ImportNex(nexPath.c_str(), true, false), CacheIO::IO_OK);
        expectSameFrame(*source, reread, c.written, c.half, "nex written from the import");
    }
}

/// A file with one scalar grid "Smoke_cir" active on [2, 4]^3 and an empty grid
/// "Temperature_cir", with the given file metadata.
openvdb::GridPtrVec
cornerGrids()
{
    auto smoke = openvdb::FloatGrid::create(0.0f);
    smoke->setName("Smoke_cir");
    smoke->denseFill(openvdb::CoordBBox(Coord(2), Coord(4)), 3.0f, /*active=*/true);
    smoke->tree().setValueOn(Coord(3, 3, 3), 9.0f);
    auto temperature = openvdb::FloatGrid::create(0.0f);
    temperature->setName("Temperature_cir");
    return {smoke, temperature};
}

void
insertBox(openvdb::MetaMap& meta, const openvdb::Vec3i& resolution, const openvdb::Vec3i& origin)
{
    meta.insertMeta("CirrexResolution", openvdb::Vec3IMetadata(resolution));
    meta.insertMeta("CirrexIndexOrigin", openvdb::Vec3IMetadata(origin));
}

TEST_F(VdbRoundTripTest, boxAndZeroChannelsOnlyFromSoundMetadataOfOwnFiles)
{
    const uint32_t tag = (1u << kChannelTemperature) | (1u << kChannelSmoke);
    struct Case
    {
        const char* name;
        bool ownMarker; // "CirrexVDBVer"
        bool tagMarker; // "CirrexFrameTag"
        openvdb::Vec3i resolution, origin;
        bool typedBox;  // box items of the types we write
        int expected[3]; // resolution of the imported frame
        int first[3];    // grid index of the frame's first voxel
        bool zeroChannel;
    };
    const Case cases[] = {
        {"own, sound box", true, true, {10, 10, 10}, {0, 0, 0}, true, {10, 10, 10}, {0, 0, 0}, true},
        {"own, box with an origin", true, true, {8, 9, 10}, {-2, 1, 0}, true, {8, 9, 10}, {-2, 1, 0}, true},
        {"own, box equal to the active box", true, true, {3, 3, 3}, {2, 2, 2}, true, {3, 3, 3}, {2, 2, 2}, true},
        {"own, negative resolution", true, true, {-10, 10, 10}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, true},
        {"own, zero resolution", true, true, {10, 0, 10}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, true},
        {"own, huge resolution", true, true, {INT_MAX, INT_MAX, INT_MAX}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, true},
        {"own, end beyond the index range", true, true, {10, 10, 10}, {INT_MAX - 5, 0, 0}, true, {3, 3, 3}, {2, 2, 2},
         true},
        {"own, active voxels outside the box", true, true, {4, 4, 4}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, true},
        {"own, box items of another type", true, true, {10, 10, 10}, {0, 0, 0}, false, {3, 3, 3}, {2, 2, 2}, true},
        {"foreign with our box items", false, false, {10, 10, 10}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, false},
        {"foreign with our tag and box", false, true, {10, 10, 10}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, false},
        {"own without a tag", true, false, {10, 10, 10}, {0, 0, 0}, true, {3, 3, 3}, {2, 2, 2}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openvdb::MetaMap meta;
        if (c.ownMarker) meta.insertMeta("CirrexVDBVer", openvdb::Int32Metadata(0));
        if (c.tagMarker) meta.insertMeta("CirrexFrameTag", openvdb::Int32Metadata(static_cast<int32_t>(tag)));
        if (c.typedBox) {
            insertBox(meta, c.resolution, c.origin);
        } else {
            meta.insertMeta("CirrexResolution", openvdb::Vec3DMetadata(openvdb::Vec3d(10, 10, 10)));
            meta.insertMeta("CirrexIndexOrigin", openvdb::StringMetadata("0 0 0"));
        }
        const std::string path = writeGrids("meta" + std::to_string(index++) + ".vdb", cornerGrids(), meta);

        CirrexFrameData frame;
        int own = -1;
        CacheIO::GridMappingList mappings;
        CacheIO::parseMappingString("1,Temperature_cir;2,Smoke_cir;", mappings);
        ASSERT_EQ(importFrameVDB(path.c_str(), &frame, &own, false, mappings.data, mappings.count, -1),
                  CacheIO::IO_OK);
        EXPECT_EQ(own, c.ownMarker ? 1 : 0);
        for (int a = 0; a < 3; ++a) ASSERT_EQ(frame.resolution[a], c.expected[a]) << "axis " << a;
        // Grid index (3, 3, 3) holds 9; the frame's voxel (0, 0, 0) is grid index `first`.
        const int64_t nx = frame.resolution[0], ny = frame.resolution[1];
        const int64_t i = (3 - c.first[0]) + nx * ((3 - c.first[1]) + ny * (3 - c.first[2]));
        ASSERT_TRUE(frame.channelSlots[kChannelSmoke].loaded);
        EXPECT_EQ(frame.channelSlots[kChannelSmoke].store->voxel(i), 9.0f);
        EXPECT_EQ(frame.channelSlots[kChannelSmoke].store->voxel(0), c.first[0] == 2 ? 3.0f : 0.0f);
        // World position of the frame's voxel (0, 0, 0): the grids' unit transform puts it at
        // the grid index itself.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(frame.transform[9 + a], -static_cast<float>(c.first[a]), 1e-5);
        const ChannelSlot& temperature = frame.channelSlots[kChannelTemperature];
        EXPECT_EQ(temperature.loaded, c.zeroChannel);
        if (c.zeroChannel) {
            ASSERT_NE(temperature.store, nullptr);
            const int64_t n = frame.voxelCount();
            for (int64_t v : {int64_t(0), i, n - 1}) EXPECT_EQ(temperature.store->voxel(v), 0.0f);
        }
    }
}

TEST_F(VdbRoundTripTest, anEmptyGridOfAChannelTheTagDoesNotListStaysOut)
{
    // An own file whose tag lists only smoke: its empty temperature grid is not a channel.
    openvdb::MetaMap meta;
    meta.insertMeta("CirrexVDBVer", openvdb::Int32Metadata(0));
    meta.insertMeta("CirrexFrameTag", openvdb::Int32Metadata(1 << kChannelSmoke));
    insertBox(meta, openvdb::Vec3i(6, 6, 6), openvdb::Vec3i(0, 0, 0));
    const std::string path = writeGrids("untagged.vdb", cornerGrids(), meta);
    CirrexFrameData frame;
    ASSERT_EQ(CacheIO::importFrameVDBWithMappings(path.c_str(), &frame, "1,Temperature_cir;2,Smoke_cir;", false, -1,
                                                  &importFrameVDB),
              CacheIO::IO_OK);
    EXPECT_EQ(frame.resolution[0], 6);
    EXPECT_TRUE(frame.channelSlots[kChannelSmoke].loaded);
    EXPECT_FALSE(frame.channelSlots[kChannelTemperature].loaded);
    EXPECT_FALSE(frame.hasChannel(kChannelTemperature));
}

} // namespace
