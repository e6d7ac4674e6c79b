// VDB export, checked with readers we did not write: OpenVDB's Python module for the float
// grids, and OpenVDB's own point attribute handles for the point data grids.
#include "core/channels/ChannelNames.h"
#include "core/load/FrameLoader.h"
#include "core/load/SaveTail.h"
#include "core/particles/ParticleCodec.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DumpedGrid
{
    std::string name;
    int64_t activeVoxels = 0;
    int box[6] = {};
    double voxelSize = 0;
    double xform[16] = {};
    std::string type;
    std::vector<float> values;
    std::vector<int> active;
};

struct Dump
{
    std::map<std::string, std::string> meta;
    std::vector<DumpedGrid> grids;
    bool ok = false;
};

/// Runs vdb_dump.py under the system Python (the one the OpenVDB module is built for).
Dump
dumpVdb(const std::string& path, const std::vector<std::string>& names = {})
{
    std::string command = "/usr/bin/python3 '" VDB_DUMP_SCRIPT "' '" + path + "'";
    for (const std::string& n : names) command += " '" + n + "'";
    Dump dump;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return dump;
    std::string text;
    std::array<char, 65536> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    dump.ok = ::pclose(pipe) == 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "meta") {
            std::string key, value;
            in >> key >> value;
            dump.meta[key] = value;
        } else if (kind == "grid") {
            DumpedGrid g;
            in >> g.name >> g.activeVoxels;
            for (int& b : g.box) in >> b;
            in >> g.voxelSize;
            dump.grids.push_back(g);
        } else if (kind == "xform" && !dump.grids.empty()) {
            for (double& m : dump.grids.back().xform) in >> m;
        } else if (kind == "type" && !dump.grids.empty()) {
            std::string name;
            in >> name >> dump.grids.back().type;
        } else if (kind == "active" && !dump.grids.empty()) {
            int a;
            while (in >> a) dump.grids.back().active.push_back(a);
        } else if (kind == "values" && !dump.grids.empty()) {
            float v;
            while (in >> v) dump.grids.back().values.push_back(v);
        }
    }
    return dump;
}

/// The given grid names in the order the file stores their grids. OpenVDB's readers list a
/// file's grids sorted by name, so the order is taken from where each grid descriptor (which
/// begins with the name) first appears in the bytes.
std::vector<std::string>
fileOrder(const std::string& path, std::vector<std::string> names)
{
    const std::vector<unsigned char> bytes = nextest::readFileBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return text.find(a) < text.find(b);
    });
    for (const std::string& n : names) {
        if (text.find(n) == std::string::npos) return {};
    }
    return names;
}

/// A frame of nx x ny x nz voxels with a uniform voxel size and an offset.
std::unique_ptr<CirrexFrameData>
makeFrame(int nx, int ny, int nz, float voxelSize, const float offset[3])
{
    auto frame = std::make_unique<CirrexFrameData>();
    frame->resolution[0] = nx;
    frame->resolution[1] = ny;
    frame->resolution[2] = nz;
    frame->frameNumber = 7;
    const float m = 1.0f / voxelSize;
    const float t[12] = {m, 0, 0, 0, m, 0, 0, 0, m, offset[0], offset[1], offset[2]};
    std::memcpy(frame->transform, t, sizeof(t));
    return frame;
}

/// Fills channel ch with f(i) for every voxel index i.
template <class F>
void
fillChannel(CirrexFrameData& frame, int ch, F f)
{
    ChannelSlot& slot = frame.channelSlots[ch];
    ASSERT_TRUE(slot.makeDense(frame.resolution));
    for (int64_t i = 0; i < frame.voxelCount(); ++i) slot.store->values[i] = f(i);
    slot.loaded = true;
    frame.frameTag |= 1u << ch;
}

class VdbExportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        installVdbFormats();
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
    }
    static void TearDownTestSuite() { CIRUtils::releaseGlobalThreadManager(); }

    nextest::TempDir dir;
};

// Checks a dense export of four channels filled out of order: grid order, metadata, active counts,
// box, values and transform.
TEST_F(VdbExportTest, channelGridsInOrderWithVelocityInWorldUnits)
{
    // A 5 x 4 x 3 frame holds 60 voxels; with voxel size 0.25 each voxel is a quarter of a world
    // unit on a side.
    const float offset[3] = {2, 3, 1};
    auto frame = makeFrame(5, 4, 3, 0.25f, offset);
    // Filled out of order: the file order is fixed, not the order of filling.
    fillChannel(*frame, kChannelVelocityZ, [](int64_t i) { return -2.0f * i; });
    // Smoke is zero at every seventh voxel (i = 0, 7, 14, ...), so the active count of 60 below
    // shows that a dense export keeps zero voxels active.
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return i % 7 == 0 ? 0.0f : 0.5f + i; });
    fillChannel(*frame, kChannelVelocityX, [](int64_t i) { return 1.0f * i; });
    fillChannel(*frame, kChannelVelocityY, [](int64_t) { return 4.0f; });

    const std::string path = dir.file("f.vdb");
    // The tag 1234 passed here is what the CirrexFrameTag metadata must hold; it is separate from
    // the bits fillChannel set in frame->frameTag.
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 1234), 0);
    const std::vector<std::string> names = {"Smoke_cir", "VelocityX_cir", "VelocityY_cir", "VelocityZ_cir"};
    // fileOrder is given the names in filling order and must return them in channel order, so the
    // equality shows where the bytes place each grid, whatever order the channels were filled in.
    EXPECT_EQ(fileOrder(path, {"VelocityZ_cir", "VelocityY_cir", "Smoke_cir", "VelocityX_cir"}), names);
    const Dump d = dumpVdb(path, names);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.grids.size(), 4u);
    // Metadata comes back from the dump as text, so the version and the tag are compared as
    // strings.
    EXPECT_EQ(d.meta.at("CirrexVDBVer"), "0");
    EXPECT_EQ(d.meta.at("CirrexFrameTag"), "1234");

    const int channels[] = {kChannelSmoke, kChannelVelocityX, kChannelVelocityY, kChannelVelocityZ};
    for (int k = 0; k < 4; ++k) {
        const DumpedGrid& g = d.grids[k];
        EXPECT_EQ(g.activeVoxels, 60) << g.name << ": every voxel active, zeros included";
        // Boxes are inclusive, so 5 x 4 x 3 voxels give a maximum corner of (4,3,2).
        const int box[6] = {0, 0, 0, 4, 3, 2};
        for (int b = 0; b < 6; ++b) EXPECT_EQ(g.box[b], box[b]) << g.name;
        ASSERT_EQ(g.values.size(), 60u);
        // Smoke (k == 0) is written as stored. Velocity grids are multiplied by the voxel size
        // into world units: VelocityX voxel 8, stored as 8, reads 2.
        const float scale = k == 0 ? 1.0f : 0.25f;
        const float* v = frame->channelSlots[channels[k]].store->values.data;
        // Exact equality holds because multiplying by 0.25, a power of two, introduces no rounding
        // for these values.
        for (int i = 0; i < 60; ++i) ASSERT_EQ(g.values[i], v[i] * scale) << g.name << " voxel " << i;
        EXPECT_DOUBLE_EQ(g.voxelSize, 0.25);
        // Voxel (0,0,0) is at the world position whose voxel coordinates are 0: -offset * s.
        EXPECT_DOUBLE_EQ(g.xform[12], -0.5);
        EXPECT_DOUBLE_EQ(g.xform[13], -0.75);
        EXPECT_DOUBLE_EQ(g.xform[14], -0.25);
        // Entry 0 is the voxel-to-world scale on x, which equals the voxel size for this uniform
        // frame.
        EXPECT_DOUBLE_EQ(g.xform[0], 0.25);
    }
}

// Checks that velocity is scaled by a voxel size of 0.5, and that a channel that is zero
// everywhere still becomes a fully active dense grid.
TEST_F(VdbExportTest, halfVoxelSizeHalvesVelocity)
{
    const float offset[3] = {0, 0, 0};
    // 3 x 3 x 3 gives 27 voxels at 0.5 world units each.
    auto frame = makeFrame(3, 3, 3, 0.5f, offset);
    fillChannel(*frame, kChannelVelocityY, [](int64_t i) { return 3.0f + i; });
    fillChannel(*frame, kChannelTemperature, [](int64_t) { return 0.0f; });
    const std::string path = dir.file("half.vdb");
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 0), 0);
    const Dump d = dumpVdb(path, {"Temperature_cir", "VelocityY_cir"});
    ASSERT_EQ(d.grids.size(), 2u);
    EXPECT_EQ(d.grids[0].name, "Temperature_cir");
    // Temperature is zero everywhere, yet all 27 voxels are active because the export is dense.
    EXPECT_EQ(d.grids[0].activeVoxels, 27);
    EXPECT_EQ(d.grids[1].name, "VelocityY_cir");
    EXPECT_DOUBLE_EQ(d.grids[1].voxelSize, 0.5);
    // Voxel i stores 3 + i and reads back half of that: voxel 4 stores 7 and reads 3.5.
    for (int i = 0; i < 27; ++i) EXPECT_EQ(d.grids[1].values[i], (3.0f + i) * 0.5f);
}

// Round-trips a frame through nex and saveFrame, then checks the grid order and that every grid
// value equals the decoded channel.
TEST_F(VdbExportTest, decodedChannelsOfANexFrameMatchTheGrids)
{
    // Through the saver: a frame read back from nex, its channels decoded on demand.
    const float offset[3] = {1, 1, 0};
    // 9 x 7 x 5 gives the 315 voxels compared below.
    auto frame = makeFrame(9, 7, 5, 0.1f, offset);
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return std::sin(0.1f * i) * std::sin(0.1f * i); });
    // Fuel steps from 0 to 1 after voxel 200, so it holds runs of equal values.
    fillChannel(*frame, kChannelFuel, [](int64_t i) { return i > 200 ? 1.0f : 0.0f; });
    // The nex file is written with the frame's own tag, whose smoke and fuel bits fillChannel set,
    // so both channels are stored.
    ASSERT_EQ(frame->ExportNex(dir.file("in.nex").c_str(), frame->frameTag), 0);
    CirrexFrameData read;
    ASSERT_EQ(read.ImportNex(dir.file("in.nex").c_str(), true, false), 0);
    // The #### in the pattern expands to frameNumber 7, which makeFrame set, giving x_0007.vdb,
    // and the out directory does not exist beforehand.
    ASSERT_EQ(saveFrame(read, dir.file("out/x_####.vdb").c_str(), read.frameTag), 0);
    const std::string path = dir.file("out/x_0007.vdb");
    ASSERT_TRUE(nextest::fileExists(path)) << "the directory is made and the frame number expands";
    // Fuel is listed first but must come after Smoke in the bytes.
    EXPECT_EQ(fileOrder(path, {"Fuel_cir", "Smoke_cir"}), (std::vector<std::string>{"Smoke_cir", "Fuel_cir"}));
    const Dump d = dumpVdb(path, {"Smoke_cir", "Fuel_cir"});
    ASSERT_EQ(d.grids.size(), 2u);
    EXPECT_EQ(d.meta.at("CirrexFrameTag"), std::to_string(read.frameTag));
    const int channels[] = {kChannelSmoke, kChannelFuel};
    for (int k = 0; k < 2; ++k) {
        // The reference is what read decodes, not the values originally filled, so the comparison
        // tests the export rather than the nex round trip.
        const float* v = read.getChannelData(channels[k]);
        ASSERT_EQ(d.grids[k].values.size(), 315u);
        for (int i = 0; i < 315; ++i) ASSERT_EQ(d.grids[k].values[i], v[i]) << k << " " << i;
    }
}

// Exports a float grid beside a point group holding typed channels, then reads the points with
// OpenVDB's attribute handles.
TEST_F(VdbExportTest, pointGridsHoldEveryTypedChannel)
{
    const float offset[3] = {4, 4, 0};
    // An 8 x 8 x 8 frame gives 512 voxels; voxel size 0.5 and offset (4,4,0) are used below to
    // work out world positions.
    auto frame = makeFrame(8, 8, 8, 0.5f, offset);
    fillChannel(*frame, kChannelSmoke, [](int64_t) { return 1.0f; });
    // Two groups: noPositions claims 3 particles but stores no position channel, and must be left
    // out of the file.
    frame->groups.setSize(2, nullptr, true);
    CirrexFrameData::PGroup& empty = frame->groups[0];
    empty.name = "noPositions";
    empty.count = 3;
    CirrexFrameData::PGroup& g = frame->groups[1];
    g.frame = frame.get();
    g.name = "sparks";
    const int n = 5;
    g.count = n;
    const float P[n][3] = {{0.5f, 0.5f, 0.5f}, {1.25f, 2.5f, 3.75f}, {7.9f, 0.1f, 4.0f}, {3, 3, 3}, {6.5f, 7.5f, 1.5f}};
    const float V[n][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-1, -2, -4}};
    // The identifiers are not in ascending order, so points are matched by identifier below and
    // never by their order in the leaves.
    const int64_t ids[n] = {40, 10, 30, 20, 50};
    const float age[n] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const int32_t flg[n] = {1, -2, 3, -4, 5};
    std::memcpy(g.allocChannel(kParticlePosition), P, sizeof(P));
    // Velocity stored compressed, so it is decoded through the group during the export.
    CIRUtils::ChannelEncoding exact;
    // Velocity is encoded at 32 bits so that its decoded values can be compared with float
    // equality.
    exact.bits = 32;
    g.channels[kParticleVelocity].method = kParticleStream;
    ASSERT_TRUE(encodeParticleChannel(kParticleStream, kParticleVelocity, n, V, sizeof(V),
                                      g.channels[kParticleVelocity].compressed, exact));
    std::memcpy(g.allocChannel(kParticleId), ids, sizeof(ids));
    std::memcpy(g.allocChannel(kParticleAge), age, sizeof(age));
    // Channel 12 holds int32 values; the descriptor check below expects it to become the attribute
    // flg of type int32.
    std::memcpy(g.allocChannel(12), flg, sizeof(flg));
    // A channel without an element type never becomes an attribute.
    g.channels[7].method = kParticleRaw;
    g.channels[7].compressed.setSize(4, nullptr, true);
    ASSERT_TRUE(g.hasChannel(7));

    const std::string path = dir.file("points.vdb");
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 5), 0);

    // The float grid with our Python reader (by name: it cannot open point grids).
    const Dump d = dumpVdb(path, {"Smoke_cir"});
    ASSERT_EQ(d.grids.size(), 1u);
    EXPECT_EQ(d.grids[0].activeVoxels, 512);

    // The point grid with OpenVDB's own attribute handles.
    EXPECT_EQ(fileOrder(path, {"sparks", "Smoke_cir"}), (std::vector<std::string>{"Smoke_cir", "sparks"}))
        << "the channel grid, then the point grid; the group without positions is left out";
    // The point grid is read with the library itself, because vdb_dump.py reads only the float
    // grids.
    openvdb::io::File file(path);
    file.open();
    // gridPtrCast yields a null pointer when the grid read is not a PointDataGrid, which the
    // ASSERT_TRUE below catches.
    auto points = openvdb::gridPtrCast<openvdb::points::PointDataGrid>(file.readGrid("sparks"));
    file.close();
    ASSERT_TRUE(points);
    EXPECT_EQ(points->getName(), "sparks");
    EXPECT_DOUBLE_EQ(points->transform().voxelSize()[0], 0.5);

    // The first leaf's descriptor is taken as the attribute layout to check.
    auto leaf = points->tree().cbeginLeaf();
    ASSERT_TRUE(leaf);
    const openvdb::points::AttributeSet::Descriptor& descriptor = leaf->attributeSet().descriptor();
    // None of these names was stored for sparks, so none of them may appear as an attribute.
    for (const char* absent : {"temperature", "fuel", "uvw", "pscale", "Cd"}) {
        EXPECT_EQ(descriptor.find(absent), openvdb::points::AttributeSet::INVALID_POS) << absent;
    }
    // The position, velocity, identifier, age and flg attributes must each have exactly the value
    // type of the channel that fed it.
    EXPECT_EQ(descriptor.valueType(descriptor.find("P")), "vec3s");
    EXPECT_EQ(descriptor.valueType(descriptor.find("v")), "vec3s");
    EXPECT_EQ(descriptor.valueType(descriptor.find("id")), "int64");
    EXPECT_EQ(descriptor.valueType(descriptor.find("age")), "float");
    EXPECT_EQ(descriptor.valueType(descriptor.find("flg")), "int32");

    // Each point found by its identifier: world position = stored position x voxel-to-world.
    int seen = 0;
    for (; leaf; ++leaf) {
        openvdb::points::AttributeHandle<openvdb::Vec3f> pHandle(leaf->constAttributeArray("P"));
        openvdb::points::AttributeHandle<openvdb::Vec3f> vHandle(leaf->constAttributeArray("v"));
        openvdb::points::AttributeHandle<int64_t> idHandle(leaf->constAttributeArray("id"));
        openvdb::points::AttributeHandle<float> ageHandle(leaf->constAttributeArray("age"));
        openvdb::points::AttributeHandle<int32_t> flgHandle(leaf->constAttributeArray("flg"));
        for (auto index = leaf->beginIndexOn(); index; ++index) {
            // pHandle gives the position inside the voxel in index space; adding the voxel
            // coordinate and mapping through the grid transform gives the world position.
            const openvdb::Vec3d world =
                points->transform().indexToWorld(index.getCoord().asVec3d() + pHandle.get(*index));
            const int64_t id = idHandle.get(*index);
            int j = 0;
            while (j < n && ids[j] != id) ++j;
            ASSERT_LT(j, n) << "identifier " << id;
            for (int a = 0; a < 3; ++a) {
                // Particle positions are in frame voxel coordinates, so world = 0.5 * (P -
                // offset): particle 1 at (1.25, 2.5, 3.75) lands at (-1.375, -0.75, 1.875).
                EXPECT_NEAR(world[a], 0.5 * (P[j][a] - offset[a]), 1e-5) << "particle " << j;
                // Velocity is multiplied by the voxel size: particle 4's (-1, -2, -4) reads (-0.5,
                // -1, -2).
                EXPECT_FLOAT_EQ(vHandle.get(*index)[a], V[j][a] * 0.5f) << "velocity in world units";
            }
            EXPECT_FLOAT_EQ(ageHandle.get(*index), age[j]);
            EXPECT_EQ(flgHandle.get(*index), flg[j]);
            ++seen;
        }
    }
    // Every point found matched a known identifier, so a count of 5 means no particle was lost.
    EXPECT_EQ(seen, n);
}

// Checks that a frame with no channels still gives a readable file that carries the metadata.
TEST_F(VdbExportTest, frameWithoutChannelsStillGivesAFileWithTheMetadata)
{
    const float offset[3] = {0, 0, 0};
    auto frame = makeFrame(2, 2, 2, 1.0f, offset);
    const std::string path = dir.file("empty.vdb");
    // A tag of -1 must come back as the text "-1".
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, -1), 0);
    const Dump d = dumpVdb(path);
    ASSERT_TRUE(d.ok);
    // d.ok shows the script read the file, and the empty list shows that no grid was made up for
    // the absent channels.
    EXPECT_TRUE(d.grids.empty());
    EXPECT_EQ(d.meta.at("CirrexFrameTag"), "-1");
}

// Checks that a failed write leaves the old file intact and leaves no temporary file, both when
// the path cannot be created and when the library refuses the frame.
TEST_F(VdbExportTest, failedWriteLeavesNothingBehindAndKeepsTheOldFile)
{
    const float offset[3] = {0, 0, 0};
    auto frame = makeFrame(2, 2, 2, 1.0f, offset);
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return 1.0f * i; });
    // Unwritable: the parent is a file.
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("blocked"), {0}));
    EXPECT_EQ(exportFrameVDBCommon(dir.file("blocked/x.vdb").c_str(), *frame, 0), 10);
    EXPECT_EQ(saveFrame(*frame, dir.file("blocked/y_####.vdb").c_str(), 0), 10);

    // A frame the library refuses (a singular transform) fails without touching the old file.
    const std::string path = dir.file("keep.vdb");
    ASSERT_TRUE(nextest::writeFileBytes(path, {'o', 'l', 'd'}));
    // Only the first nine floats, the 3 x 3 scale part, are zeroed; the offset stays. The
    // resulting map cannot be inverted.
    std::memset(frame->transform, 0, 9 * sizeof(float));
    EXPECT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 0), 10);
    EXPECT_EQ(nextest::readFileBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));

    // No temporary file is left behind.
    std::vector<std::string> names;
    // Lists every entry of the test's directory, including dot entries.
    DIR* d = ::opendir(dir.path().c_str());
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    // Any name with ".vdb." inside it is treated as a leftover temporary file.
    for (const std::string& name : names) EXPECT_EQ(name.find(".vdb."), std::string::npos) << name;
}

/// Replaces what the first group stores for a particle channel by four bytes of 0x55 stored
/// with method: no zlib stream, and fewer bytes than three particles take.
void
storeBytes(CirrexFrameData& frame, int channel, int method)
{
    // Only the first group is touched; clear() drops what the record held before the method and
    // bytes are set.
    CirrexFrameData::PGroup::ChannelRecord& record = frame.groups[0].channels[channel];
    record.clear();
    record.method = method;
    // Four bytes is fewer than the 12 that three float ages take, or the 36 that three positions
    // take.
    ASSERT_TRUE(record.compressed.setSize(4, nullptr, true));
    std::memset(record.compressed.data, 0x55, 4);
}

// Damages one channel at a time in an otherwise good frame; every case must fail as broken, report
// its exact reason, keep the old file and leave no temporary file.
TEST_F(VdbExportTest, aChannelThatCannotBeDecodedFailsTheFrameAndWritesNothing)
{
    const float offset[3] = {0, 0, 0};
    // Each case damages one channel of an otherwise good frame: smoke in memory, three
    // particles with positions and ages.
    struct Case
    {
        // name labels the case in SCOPED_TRACE, damage changes the good frame, and reason is the
        // exact failure text expected.
        const char* name;
        void (*damage)(CirrexFrameData& frame);
        const char* reason;
    };
    const Case cases[] = {
        {"gridRecord",
         [](CirrexFrameData& f) {
             // The first word of each record is the channel index; setting that channel's tag bit
             // lists it as present, so the export tries to decode the record.
             const int32_t record[] = {kChannelTemperature, 2, 0x77777777, 0x77777777};
             ASSERT_TRUE(f.setComprData(record, 4));
             f.frameTag |= 1u << kChannelTemperature;
         },
         "damaged channel stream in channel Temperature_cir"},
        {"gridRecordOfMoreValuesThanTheGrid",
         [](CirrexFrameData& f) {
             // A constant zone of 9 values for a grid of 8.
             const int32_t record[] = {kChannelFuel, 3, 0x0901FC01, 0x00000000, 0x00000000};
             ASSERT_TRUE(f.setComprData(record, 5));
             f.frameTag |= 1u << kChannelFuel;
         },
         "damaged channel stream in channel Fuel_cir: more values than the grid holds"},
        {"gridRecordBehindARecordThatRunsPastTheData",
         [](CirrexFrameData& f) {
             // The fuel record claims more words than there are: the temperature record
             // behind it cannot be found, though the tag word lists it.
             const int32_t record[] = {kChannelFuel, 99, 0, kChannelTemperature, 1, 0};
             ASSERT_TRUE(f.setComprData(record, 6));
             f.frameTag |= 1u << kChannelTemperature;
         },
         "damaged channel stream in channel Temperature_cir"},
        {"packedColour",
         [](CirrexFrameData& f) {
             // The expected reason names ColorR_cir, so a broken packed colour record is reported
             // under the red channel's name.
             const int32_t record[] = {kChannelPackedColor, 4, 8, 0, 0x12345678, 0x12345678};
             ASSERT_TRUE(f.setComprData(record, 6));
             f.frameTag |= 1u << kChannelPackedColor;
         },
         "damaged channel stream in channel ColorR_cir"},
        {"particleChannel", [](CirrexFrameData& f) { storeBytes(f, kParticleAge, kParticleZip); },
         "damaged particle channel age of group sparks"},
        {"particlePositions", [](CirrexFrameData& f) { storeBytes(f, kParticlePosition, kParticleZip); },
         "damaged particle channel P of group sparks"},
        {"particleChannelShorterThanTheGroup", [](CirrexFrameData& f) { storeBytes(f, kParticleAge, kParticleRaw); },
         "particle channel age of group sparks holds fewer values than the group has particles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh 2 x 2 x 2 frame for each case, so damage from one case never carries into the
        // next.
        auto frame = makeFrame(2, 2, 2, 1.0f, offset);
        frame->fileVersion = 6;
        fillChannel(*frame, kChannelSmoke, [](int64_t i) { return 1.0f * i; });
        ASSERT_TRUE(frame->groups.setSize(1, nullptr, true));
        CirrexFrameData::PGroup& group = frame->groups[0];
        group.frame = frame.get();
        group.name = "sparks";
        group.count = 3;
        const float positions[9] = {0, 0, 0, 1, 1, 1, 0.5f, 0.5f, 0.5f};
        // Three particles: 36 bytes of positions and 12 bytes of ages.
        ASSERT_TRUE(group.setChannelData(kParticlePosition, positions, sizeof(positions)));
        const float ages[3] = {1, 2, 3};
        ASSERT_TRUE(group.setChannelData(kParticleAge, ages, sizeof(ages)));
        // Damage comes last, so each case breaks exactly one channel of a frame that would
        // otherwise export.
        c.damage(*frame);

        const std::string path = dir.file("frame.vdb");
        // "old" is written first, so the check below can show the failed export never touched the
        // existing file.
        ASSERT_TRUE(nextest::writeFileBytes(path, {'o', 'l', 'd'}));
        nextest::OutputCapture quiet;
        // The reason is cleared before the export, so the text compared below comes only from this
        // case.
        nex::clearFailureReason();
        // Data that cannot be decoded must give IO_BROKEN rather than a write failure.
        EXPECT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 0), CacheIO::IO_BROKEN);
        EXPECT_EQ(nex::failureReason(), c.reason);
        EXPECT_EQ(nextest::readFileBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));
        // The directory must hold only frame.vdb: no temporary file and no partial output under
        // another name.
        EXPECT_EQ(nextest::listDir(dir.path()), std::vector<std::string>{"frame.vdb"}) << "no temporary file";
    }
}

// Checks that replacing a file keeps its permission bits, and that exporting through a symbolic
// link writes the link's target.
TEST_F(VdbExportTest, replacingKeepsPermissionsAndWritesThroughSymbolicLinks)
{
    const float offset[3] = {0, 0, 0};
    auto frame = makeFrame(2, 2, 2, 1.0f, offset);
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return 1.0f * i; });

    const std::string path = dir.file("frame.vdb");
    ASSERT_TRUE(nextest::writeFileBytes(path, {'o', 'l', 'd'}));
    // Mode 0640 is set before replacing, so the check below shows the new file took the old file's
    // mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(dumpVdb(path).ok);

    const std::string link = dir.file("link.vdb");
    // The link target is relative, so it resolves inside the test's directory.
    ASSERT_EQ(::symlink("frame.vdb", link.c_str()), 0);
    ASSERT_EQ(exportFrameVDBCommon(link.c_str(), *frame, 0), 0);
    // lstat inspects the link itself; it must still be a link, which means the target was written
    // rather than the link replaced by a plain file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Dumping through the real path shows that the target now holds a valid file with one grid.
    const Dump d = dumpVdb(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.grids.size(), 1u);
}

/// A frame that crosses leaf borders on every axis, with smoke holding zeros (also -0),
/// a constant block and ordinary values, temperature zero everywhere, and velocity.
std::unique_ptr<CirrexFrameData>
makeOptionsFrame()
{
    const float offset[3] = {1, 2, 3};
    // 11 x 9 x 17 gives 1683 voxels. With 8-voxel leaves, every axis crosses at least one leaf
    // border: x and y at 8, z at 8 and 16.
    auto frame = makeFrame(11, 9, 17, 0.5f, offset);
    fillChannel(*frame, kChannelSmoke, [](int64_t i) {
        // Residue 0 gives +0 and residue 1 gives -0. Both compare equal to 0.0f, so the sparse
        // checks treat -0 as zero.
        if (i % 5 == 0) return 0.0f;
        if (i % 5 == 1) return -0.0f;
        // Voxels 800 to 1199 outside those residues hold 2, the constant block; others hold 0.001
        // * i, so voxel 7 holds 0.007.
        return i >= 800 && i < 1200 ? 2.0f : 0.001f * static_cast<float>(i);
    });
    fillChannel(*frame, kChannelTemperature, [](int64_t) { return 0.0f; });
    // X is zero at every third voxel, Y at every fourth, Z at every sixth, so all three are zero
    // only at multiples of 12 (i = 0, 12, 24, ...).
    fillChannel(*frame, kChannelVelocityX, [](int64_t i) { return i % 3 == 0 ? 0.0f : 1.0f + i; });
    fillChannel(*frame, kChannelVelocityY, [](int64_t i) { return i % 4 == 0 ? 0.0f : -3.0f * i; });
    fillChannel(*frame, kChannelVelocityZ, [](int64_t i) { return i % 6 == 0 ? 0.0f : 0.25f; });
    // Fuel is near 12345.678 everywhere and never zero; its large magnitude is what the half-float
    // tolerance below is tested against.
    fillChannel(*frame, kChannelFuel, [](int64_t i) { return 1.0e-3f * i + 12345.678f; });
    return frame;
}

// Checks a sparse export: exactly the non-zero voxels are active, values are exact within the box,
// and the resolution and origin are stored as metadata.
TEST_F(VdbExportTest, sparseGridsActivateExactlyTheNonZeroVoxelsAndKeepTheBox)
{
    auto frame = makeOptionsFrame();
    VdbExportOptions options;
    options.sparse = true;
    const std::string path = dir.file("sparse.vdb");
    ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, 77, options), 0);
    const Dump d = dumpVdb(path, {"Temperature_cir", "Smoke_cir", "VelocityX_cir"});
    ASSERT_TRUE(d.ok);
    // These two metadata entries are written by the sparse export; the dense file below must lack
    // CirrexResolution.
    EXPECT_EQ(d.meta.at("CirrexResolution"), "(11,9,17)");
    EXPECT_EQ(d.meta.at("CirrexIndexOrigin"), "(0,0,0)");
    EXPECT_EQ(d.meta.at("CirrexFrameTag"), "77");
    ASSERT_EQ(d.grids.size(), 3u);
    EXPECT_EQ(d.grids[0].activeVoxels, 0) << "a channel zero everywhere is an empty grid";
    const int64_t n = frame->voxelCount();
    for (size_t k = 1; k < 3; ++k) {
        const DumpedGrid& g = d.grids[k];
        // k = 1 is smoke, unscaled; k = 2 is velocity X, multiplied by the voxel size 0.5.
        const int ch = k == 1 ? kChannelSmoke : kChannelVelocityX;
        const float scale = k == 1 ? 1.0f : 0.5f;
        const float* v = frame->getChannelData(ch);
        ASSERT_NE(v, nullptr);
        int64_t nonZero = 0;
        // Since -0.0f != 0.0f is false, negative zeros are counted as zero here, as they must be
        // in the grid.
        for (int64_t i = 0; i < n; ++i) nonZero += v[i] != 0.0f;
        EXPECT_EQ(g.activeVoxels, nonZero) << g.name;
        // The active box starts at the first non-zero voxel, so read values over the whole
        // frame through the dumped box.
        const int bx = g.box[3] - g.box[0] + 1, by = g.box[4] - g.box[1] + 1;
        ASSERT_EQ(g.active.size(), g.values.size()) << g.name;
        for (int64_t i = 0; i < n; ++i) {
            // x varies fastest, then y: i = 1000 gives x = 10, y = 90 % 9 = 0, z = 1000 / 99 = 10.
            const int x = static_cast<int>(i % 11), y = static_cast<int>(i / 11 % 9), z = static_cast<int>(i / 99);
            const bool inside = x >= g.box[0] && x <= g.box[3] && y >= g.box[1] && y <= g.box[4] &&
                                z >= g.box[2] && z <= g.box[5];
            // Every voxel outside the active box must be zero, whether +0 or -0.
            if (!inside) {
                ASSERT_EQ(v[i], 0.0f) << g.name << " voxel " << i << " lies outside the active box";
                continue;
            }
            // j is the voxel's place in the dumped arrays, counted from the box's minimum corner
            // with x fastest.
            const size_t j = static_cast<size_t>((x - g.box[0]) + bx * ((y - g.box[1]) + by * (z - g.box[2])));
            // Inside the box, active must be 1 exactly where the frame is non-zero, and every
            // value, zeros included, must match.
            ASSERT_EQ(g.active[j], v[i] != 0.0f ? 1 : 0) << g.name << " voxel " << i;
            ASSERT_EQ(g.values[j], v[i] * scale) << g.name << " voxel " << i;
        }
    }

    // The same frame dense: every voxel active, no box metadata.
    const std::string densePath = dir.file("dense.vdb");
    // Default options give a dense export, used here for comparison.
    ASSERT_EQ(exportFrameVDBWith(densePath.c_str(), *frame, 77, VdbExportOptions()), 0);
    const Dump dense = dumpVdb(densePath, {"Temperature_cir"});
    ASSERT_EQ(dense.grids.size(), 1u);
    // Temperature, zero everywhere, is still active at all 1683 voxels when dense.
    EXPECT_EQ(dense.grids[0].activeVoxels, n);
    EXPECT_EQ(dense.meta.count("CirrexResolution"), 0u);
}

// Checks that with vectorVelocity the three velocity channels become one vec3s grid named vel,
// scaled to world units, in both dense and sparse modes.
TEST_F(VdbExportTest, vectorVelocityIsOneGridInWorldUnits)
{
    struct Case
    {
        const char* name;
        bool sparse;
    };
    for (const Case& c : {Case{"dense", false}, Case{"sparse", true}}) {
        SCOPED_TRACE(c.name);
        auto frame = makeOptionsFrame();
        VdbExportOptions options;
        options.vectorVelocity = true;
        options.sparse = c.sparse;
        const std::string path = dir.file(std::string("vel_") + c.name + ".vdb");
        ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, 0, options), 0);
        // The whole file as a string, so the search below finds the scalar name anywhere in it.
        const std::string bytes = [&] {
            const std::vector<unsigned char> b = nextest::readFileBytes(path);
            return std::string(b.begin(), b.end());
        }();
        EXPECT_EQ(bytes.find("VelocityX_cir"), std::string::npos) << "no scalar velocity grids";
        // vel must take the velocity channels' place between Smoke_cir and Fuel_cir.
        EXPECT_EQ(fileOrder(path, {"Fuel_cir", "vel", "Smoke_cir"}),
                  (std::vector<std::string>{"Smoke_cir", "vel", "Fuel_cir"}));
        const Dump d = dumpVdb(path, {"vel"});
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.grids.size(), 1u);
        const DumpedGrid& g = d.grids[0];
        EXPECT_EQ(g.type, "vec3s");
        EXPECT_DOUBLE_EQ(g.voxelSize, 0.5);
        const int64_t n = frame->voxelCount();
        const float* v[3];
        for (int a = 0; a < 3; ++a) v[a] = frame->getChannelData(kChannelVelocityX + a);
        int64_t expectedActive = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Dense makes every voxel active; sparse leaves out only voxels where all three
            // components are zero. Those are the 141 multiples of 12 below 1683, so 1542 voxels
            // are active.
            expectedActive += !c.sparse || v[0][i] != 0.0f || v[1][i] != 0.0f || v[2][i] != 0.0f;
        }
        EXPECT_EQ(g.activeVoxels, expectedActive);
        // In both modes the box is the full frame, because non-zero voxels reach every face: voxel
        // 1682 sits at (10, 8, 16) with a non-zero X.
        const int box[6] = {0, 0, 0, 10, 8, 16};
        for (int b = 0; b < 6; ++b) ASSERT_EQ(g.box[b], box[b]);
        ASSERT_EQ(g.values.size(), static_cast<size_t>(3 * n));
        for (int64_t i = 0; i < n; ++i) {
            // The dumped values interleave the three components per voxel, each multiplied by 0.5.
            for (int a = 0; a < 3; ++a) ASSERT_EQ(g.values[static_cast<size_t>(3 * i + a)], v[a][i] * 0.5f) << i;
            const bool anyNonZero = v[0][i] != 0.0f || v[1][i] != 0.0f || v[2][i] != 0.0f;
            ASSERT_EQ(g.active[static_cast<size_t>(i)], !c.sparse || anyNonZero ? 1 : 0) << i;
        }
    }
}

// Checks that vectorVelocity with Y missing keeps the X and Z channels as scalar float grids.
TEST_F(VdbExportTest, vectorVelocityNeedsAllThreeComponents)
{
    // With one component missing the others stay scalar grids: nothing is invented.
    const float offset[3] = {0, 0, 0};
    // With voxel size 1, velocity values are not scaled.
    auto frame = makeFrame(3, 3, 3, 1.0f, offset);
    fillChannel(*frame, kChannelVelocityX, [](int64_t i) { return 1.0f * i; });
    fillChannel(*frame, kChannelVelocityZ, [](int64_t i) { return 2.0f * i; });
    VdbExportOptions options;
    options.vectorVelocity = true;
    const std::string path = dir.file("partial.vdb");
    ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, 0, options), 0);
    const Dump d = dumpVdb(path, {"VelocityX_cir", "VelocityZ_cir"});
    ASSERT_EQ(d.grids.size(), 2u);
    EXPECT_EQ(d.grids[0].type, "float");
    // Voxel 26 is the last of 27; Z stores 2 * 26 = 52.
    EXPECT_EQ(d.grids[1].values[26], 52.0f);
}

// Checks that the half option rounds grid values to half precision while point attributes keep
// full 32-bit floats.
TEST_F(VdbExportTest, halfFloatGridsReadBackWithinHalfPrecision)
{
    auto frame = makeOptionsFrame();
    frame->groups.setSize(1, nullptr, true);
    CirrexFrameData::PGroup& g = frame->groups[0];
    g.frame = frame.get();
    g.name = "sparks";
    g.count = 2;
    const float P[2][3] = {{1, 1, 1}, {2, 2, 2}};
    // In half precision the step between 1024 and 2048 is 1, so 1234.5678 cannot survive as a
    // half; reading it back exactly shows the attribute kept full floats.
    const float age[2] = {0.1f, 1234.5678f};
    std::memcpy(g.allocChannel(kParticlePosition), P, sizeof(P));
    std::memcpy(g.allocChannel(kParticleAge), age, sizeof(age));
    VdbExportOptions options;
    options.half = true;
    // Half and vector velocity together, so the vec3s grid is also checked in half precision.
    options.vectorVelocity = true;
    const std::string path = dir.file("half.vdb");
    ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, 0, options), 0);
    const Dump d = dumpVdb(path, {"Fuel_cir", "Smoke_cir", "vel"});
    ASSERT_EQ(d.grids.size(), 3u);
    bool rounded = false;
    const int64_t n = frame->voxelCount();
    for (int k = 0; k < 3; ++k) {
        const DumpedGrid& grid = d.grids[k];
        // The vel grid (k == 2) holds three components per voxel; the others hold one.
        const int components = k == 2 ? 3 : 1;
        ASSERT_EQ(grid.values.size(), static_cast<size_t>(components * n)) << grid.name;
        for (int64_t i = 0; i < n; ++i) {
            for (int a = 0; a < components; ++a) {
                const int ch = k == 0 ? kChannelFuel : (k == 1 ? kChannelSmoke : kChannelVelocityX + a);
                const float expected = frame->getChannelData(ch)[i] * (k == 2 ? 0.5f : 1.0f);
                const float got = grid.values[static_cast<size_t>(components * i + a)];
                // 11 significant bits; values below the smallest normal half keep an absolute step.
                ASSERT_NEAR(got, expected, std::max(std::fabs(expected) * 0x1p-11f, 0x1p-24f))
                    << grid.name << " voxel " << i;
                // If no value had changed, the check below would fail, showing the grids were not
                // in fact stored as halves.
                rounded = rounded || got != expected;
            }
        }
    }
    EXPECT_TRUE(rounded) << "the grids were saved as half floats";

    // Point attributes keep full floats.
    openvdb::io::File file(path);
    file.open();
    auto points = openvdb::gridPtrCast<openvdb::points::PointDataGrid>(file.readGrid("sparks"));
    file.close();
    ASSERT_TRUE(points);
    std::vector<float> ages;
    for (auto leaf = points->tree().cbeginLeaf(); leaf; ++leaf) {
        openvdb::points::AttributeHandle<float> handle(leaf->constAttributeArray("age"));
        for (auto index = leaf->beginIndexOn(); index; ++index) ages.push_back(handle.get(*index));
    }
    // Sorted, because the order of points across leaves is not assumed.
    std::sort(ages.begin(), ages.end());
    EXPECT_EQ(ages, (std::vector<float>{0.1f, 1234.5678f}));
}

// Checks that a channel list picks which grids and groups are written, and that the stored tag
// keeps only the bits of channels actually written.
TEST_F(VdbExportTest, channelListSelectsGridsAndGroupsAndTheTagListsWhatWasWritten)
{
    struct Case
    {
        const char* list;
        std::vector<std::string> grids; // in file order, point grids last
        uint32_t tag;
    };
    // The tag expected when every available channel is written: temperature, smoke, the velocity
    // bits, fuel and the high bit.
    const uint32_t all = (1u << kChannelTemperature) | (1u << kChannelSmoke) | kVelocityChannelBits |
                         (1u << kChannelFuel) | 0x80000000u;
    // As the expected grids show, a number picks a channel by index and a name picks a channel or
    // a group. "other" names nothing present and adds nothing, and the group smoke is never
    // listed, so it is never written.
    const Case cases[] = {
        {"2", {"Smoke_cir"}, (1u << kChannelSmoke) | 0x80000000u},
        {"Fuel_cir,1", {"Temperature_cir", "Fuel_cir"}, (1u << kChannelTemperature) | (1u << kChannelFuel) | 0x80000000u},
        {"sparks", {"sparks"}, 0x80000000u},
        {"5,sparks,VelocityZ_cir", {"VelocityY_cir", "VelocityZ_cir", "sparks"},
         (1u << kChannelVelocityY) | (1u << kChannelVelocityZ) | 0x80000000u},
        // A listed channel the frame lacks is not written and not in the tag.
        {"7,2", {"Smoke_cir"}, (1u << kChannelSmoke) | 0x80000000u},
        {"1,2,4,5,6,10,sparks,other",
         {"Temperature_cir", "Smoke_cir", "VelocityX_cir", "VelocityY_cir", "VelocityZ_cir", "Fuel_cir", "sparks"},
         all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        auto frame = makeOptionsFrame();
        // The high bit is set on the frame's tag, and every case expects it kept alongside the
        // bits of the channels written.
        frame->frameTag |= 0x80000000u;
        // Two groups with one particle each at (1,2,3); the group smoke shares no grid name with
        // the channel Smoke_cir.
        frame->groups.setSize(2, nullptr, true);
        const char* names[2] = {"sparks", "smoke"};
        for (int k = 0; k < 2; ++k) {
            CirrexFrameData::PGroup& g = frame->groups[k];
            g.frame = frame.get();
            g.name = names[k];
            g.count = 1;
            const float P[3] = {1, 2, 3};
            std::memcpy(g.allocChannel(kParticlePosition), P, sizeof(P));
        }
        VdbExportOptions options;
        std::string message;
        // The list is parsed into options; on refusal, message explains why.
        ASSERT_TRUE(parseVdbChannelList(c.list, options, message)) << message;
        const std::string path = dir.file("sel.vdb");
        // With the high bit set, the tag is negative as an int; the cast passes its bits through
        // unchanged.
        ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, static_cast<int>(frame->frameTag), options), 0);
        openvdb::io::File file(path);
        file.open();
        std::vector<std::string> found;
        // The reader lists names in its own order, so both lists are sorted before comparing the
        // sets; the order in the file is checked separately with fileOrder.
        for (auto it = file.beginName(); it != file.endName(); ++it) found.push_back(*it);
        // The tag is read back as int32 and cast to uint32, so a tag with the high bit set
        // compares equal.
        const auto tag = file.getMetadata()->metaValue<int32_t>("CirrexFrameTag");
        file.close();
        std::vector<std::string> expected = c.grids;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(fileOrder(path, c.grids), c.grids);
        EXPECT_EQ(static_cast<uint32_t>(tag), c.tag);
    }
}

// Every one of these lists must be refused, and each refusal must come with a message.
TEST_F(VdbExportTest, channelListRefusesWhatCannotBeWritten)
{
    // Covers an empty list, leading, trailing and doubled commas, several numbers that are
    // refused, and a number too large for 32 bits.
    for (const char* list : {"", "2,", ",2", "2,,4", "11", "3", "0", "18", "32", "99999999999"}) {
        VdbExportOptions options;
        std::string message;
        EXPECT_FALSE(parseVdbChannelList(list, options, message)) << "'" << list << "'";
        EXPECT_FALSE(message.empty()) << "'" << list << "'";
    }
}

TEST_F(VdbExportTest, decodedChannelsAreReleasedAfterTheirGridsAndDecodedAgainOnDemand)
{
    // Under AddressSanitizer this also checks that nothing reads a released channel.
    const float offset[3] = {0, 0, 0};
    // 10 x 12 x 9 gives 1080 voxels.
    auto source = makeFrame(10, 12, 9, 1.0f, offset);
    fillChannel(*source, kChannelSmoke, [](int64_t i) { return i % 3 == 0 ? 0.0f : 0.5f * i; });
    fillChannel(*source, kChannelVelocityX, [](int64_t i) { return 1.0f * i; });
    fillChannel(*source, kChannelVelocityY, [](int64_t i) { return -1.0f * i; });
    fillChannel(*source, kChannelVelocityZ, [](int64_t i) { return 2.0f * i; });
    for (int ch : {kChannelColorR, kChannelColorG, kChannelColorB}) {
        // Each colour channel holds (i * ch) mod 256 over 255, so values lie between 0 and 1.
        fillChannel(*source, ch, [ch](int64_t i) { return static_cast<float>((i * ch) % 256) / 255.0f; });
    }
    // Going through nex gives read stored records, which it can release and then decode again.
    ASSERT_EQ(source->ExportNex(dir.file("in.nex").c_str(), source->frameTag), 0);

    CirrexFrameData read;
    ASSERT_EQ(read.ImportNex(dir.file("in.nex").c_str(), true, false), 0);
    const int channels[] = {kChannelSmoke, kChannelVelocityX, kChannelVelocityY, kChannelVelocityZ,
                            kChannelColorR, kChannelColorG, kChannelColorB};
    std::vector<std::vector<float>> before;
    // Each channel is decoded once and copied as the reference; this also leaves every channel
    // decoded before the first export.
    for (int ch : channels) {
        const float* v = read.getChannelData(ch);
        ASSERT_NE(v, nullptr);
        before.emplace_back(v, v + read.voxelCount());
    }
    VdbExportOptions vector;
    vector.vectorVelocity = true;
    vector.sparse = true;
    // Default, then sparse vector, then default again; the third export runs after the second has
    // released the channels, so it must decode them again itself.
    for (const VdbExportOptions& options : {VdbExportOptions(), vector, VdbExportOptions()}) {
        const std::string path = dir.file("again.vdb");
        ASSERT_EQ(exportFrameVDBWith(path.c_str(), read, static_cast<int>(read.frameTag), options), 0);
        for (int ch : channels) {
            // A channel counts as released when it is not both loaded and backed by a dense store.
            EXPECT_FALSE(read.channelSlots[ch].loaded && read.channelSlots[ch].dense() != nullptr)
                << "channel " << ch << " released after its grid";
        }
        const Dump d = dumpVdb(path, {"ColorB_cir"});
        ASSERT_EQ(d.grids.size(), 1u);
        // Values are compared for the dense exports only.
        if (options.sparse) continue;
        // before[6] is ColorB_cir, the seventh entry of channels.
        ASSERT_EQ(d.grids[0].values.size(), before[6].size());
        for (size_t i = 0; i < before[6].size(); ++i) ASSERT_EQ(d.grids[0].values[i], before[6][i]) << i;
    }
    for (size_t k = 0; k < before.size(); ++k) {
        // After all three exports, asking for each channel decodes it again, and the values must
        // equal the first decoding exactly.
        const float* v = read.getChannelData(channels[k]);
        ASSERT_NE(v, nullptr) << "decoded again on demand";
        for (size_t i = 0; i < before[k].size(); ++i) ASSERT_EQ(v[i], before[k][i]) << channels[k] << " " << i;
    }

    // A frame held by someone else keeps its decoded channels.
    read.refCount = 2;
    ASSERT_EQ(exportFrameVDBWith(dir.file("held.vdb").c_str(), read, 0, VdbExportOptions()), 0);
    EXPECT_TRUE(read.channelSlots[kChannelSmoke].loaded && read.channelSlots[kChannelSmoke].dense() != nullptr);
    read.refCount = 0;

    // A channel without a stored record (made in memory) is never released.
    ASSERT_EQ(exportFrameVDBWith(dir.file("memory.vdb").c_str(), *source, 0, VdbExportOptions()), 0);
    EXPECT_NE(source->channelSlots[kChannelSmoke].dense(), nullptr);
}

/// Values that do not compress: a file of such grids is about as large as the grids.
float
noise(int64_t i, int ch)
{
    // Mixes the voxel index and the channel with multiplies and xor-shifts, so different channels
    // give different sequences.
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(ch) * 40503u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // Keeps x % 100000 and scales it by 0.001, giving values from 0 to 99.999 in steps of 0.001.
    return static_cast<float>(x % 100000) * 0.001f;
}

/// A frame of n^3 voxels whose temperature and smoke are in memory and whose velocity x, the
/// third grid of the file, is stored as a record that cannot be decoded.
std::unique_ptr<CirrexFrameData>
frameFailingAtItsThirdGrid(int n)
{
    const float offset[3] = {0, 0, 0};
    // Voxel size 1 and no offset; n^3 voxels per channel.
    auto frame = makeFrame(n, n, n, 1.0f, offset);
    frame->fileVersion = 6;
    fillChannel(*frame, kChannelTemperature, [](int64_t i) { return noise(i, 0); });
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return noise(i, 1); });
    // The velocity X record cannot be decoded. Its tag bit is set below so the export tries it
    // after Temperature_cir and Smoke_cir, making it the third grid.
    const int32_t record[] = {kChannelVelocityX, 2, 0x77777777, 0x77777777};
    EXPECT_TRUE(frame->setComprData(record, 4));
    frame->frameTag |= 1u << kChannelVelocityX;
    return frame;
}

// Checks that a failure after some grids were already written, whether in decoding or in writing,
// still returns the error, keeps the old file and leaves no temporary file, with and without
// handing the file's end over.
TEST_F(VdbExportTest, aFailureWhileGridsAreWrittenStopsTheFrameAndLeavesTheOldFile)
{
    // Grids are written by another thread while the next is built: a failure on either side
    // after some grids were written must still end the frame with nothing written.
    struct Case
    {
        // name labels the trace and size is the frame's edge in voxels; result and reason are the
        // outcome expected.
        const char* name;
        int size;
        rlim_t fileLimit; ///< 0: none
        int result;
        const char* reason; ///< after "cannot write <path>: " when the result is a failed write
    };
    const Case cases[] = {
        {"thirdGridCannotBeDecodedInASmallFrame", 2, 0, CacheIO::IO_BROKEN,
         "damaged channel stream in channel VelocityX_cir"},
        {"thirdGridCannotBeDecodedAfterLargeGrids", 64, 0, CacheIO::IO_BROKEN,
         "damaged channel stream in channel VelocityX_cir"},
        // The file may hold about one of the two 1 MB grids written before the failure.
        {"fileSizeLimitReachedInTheSecondGrid", 64, 1500000, CacheIO::IO_WRITE_FAILED, "File too large"},
    };
    // Handed over, the end of the file is written while the caller goes on: the failure is
    // then told by the tail's finish if the export had already returned.
    for (const bool handedOver : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (handedOver ? ", handed over" : ""));
        auto frame = frameFailingAtItsThirdGrid(c.size);
        if (c.fileLimit != 0) {
            // Writes cannot fail at the third grid: the frame has a sound one there.
            frame->freeComprData();
            fillChannel(*frame, kChannelVelocityX, [](int64_t i) { return noise(i, 2); });
        }
        const std::string path = dir.file("frame.vdb");
        ASSERT_TRUE(nextest::writeFileBytes(path, {'o', 'l', 'd'}));
        nextest::OutputCapture quiet;
        nex::clearFailureReason();
        int result = 0;
        {
            // The limit lives in this block, so it covers the export and any tail finish, which
            // may still be writing the file, and is lifted before the checks read files.
            std::unique_ptr<nextest::FileSizeLimit> limit;
            if (c.fileLimit != 0) {
                limit = std::make_unique<nextest::FileSizeLimit>(c.fileLimit);
                ASSERT_TRUE(limit->active());
            }
            if (handedOver) {
                // While the slot is in scope, a save that has gone well so far can hand its end to
                // it. A null tail from take() means the export finished on its own and result is
                // final.
                CacheIO::SaveTailSlot slot;
                result = exportFrameVDBCommon(path.c_str(), *frame, 0);
                std::unique_ptr<CacheIO::SaveTail> tail = slot.take();
                if (tail != nullptr) {
                    EXPECT_EQ(result, CacheIO::IO_OK) << "only a save that went well so far hands its end over";
                    // finish() gives the save's final result, replacing the IO_OK the export
                    // returned.
                    result = tail->finish();
                }
            } else {
                result = exportFrameVDBCommon(path.c_str(), *frame, 0);
            }
        }
        EXPECT_EQ(result, c.result);
        const std::string expected =
            c.result == CacheIO::IO_WRITE_FAILED ? "cannot write " + path + ": " + c.reason : c.reason;
        EXPECT_EQ(nex::failureReason(), expected);
        // In every case, handed over or not, the old bytes remain and only frame.vdb is listed.
        EXPECT_EQ(nextest::readFileBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));
        EXPECT_EQ(nextest::listDir(dir.path()), std::vector<std::string>{"frame.vdb"}) << "no temporary file";
    }
}

// Checks that the exporter's output equals, byte for byte outside the file identifier, what
// OpenVDB's own writer makes from the same grids and metadata, under three sets of options.
TEST_F(VdbExportTest, aFileWrittenGridByGridIsWhatTheLibraryWritesForTheSameGrids)
{
    // Our file, read by OpenVDB and written again by OpenVDB's own file writer with the same
    // grids in the same order, gives the same bytes but for the file's unique identifier.
    const float offset[3] = {1, 2, 3};
    // 19 x 17 x 23 gives 7429 voxels with offset (1,2,3) and voxel size 0.5.
    auto frame = makeFrame(19, 17, 23, 0.5f, offset);
    const int channels[] = {kChannelTemperature, kChannelSmoke, kChannelVelocityX, kChannelVelocityY,
                            kChannelVelocityZ, kChannelFuel};
    // Every fifth voxel is zero, so the sparse export has inactive voxels to write.
    for (int ch : channels) fillChannel(*frame, ch, [ch](int64_t i) { return i % 5 == 0 ? 0.0f : noise(i, ch); });
    ASSERT_TRUE(frame->groups.setSize(2, nullptr, true));
    const char* groupNames[] = {"sparks", "embers"};
    for (int g = 0; g < 2; ++g) {
        CirrexFrameData::PGroup& group = frame->groups[g];
        group.frame = frame.get();
        group.name = groupNames[g];
        // sparks gets 4 particles and embers 5.
        group.count = 4 + g;
        std::vector<float> positions(3 * static_cast<size_t>(group.count));
        // Coordinates are 0.5 + (i % 7) * (1 + g): from 0.5 to 6.5 for sparks and up to 12.5 for
        // embers, all inside the frame.
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = 0.5f + static_cast<float>(i % 7) * (1.0f + g);
        ASSERT_TRUE(group.setChannelData(kParticlePosition, positions.data(), positions.size() * sizeof(float)));
    }
    VdbExportOptions half;
    half.half = true;
    VdbExportOptions vector;
    vector.vectorVelocity = true;
    vector.sparse = true;
    for (const VdbExportOptions& options : {VdbExportOptions(), half, vector}) {
        const std::string path = dir.file("ours.vdb");
        ASSERT_EQ(exportFrameVDBWith(path.c_str(), *frame, 77, options), 0);

        openvdb::io::File ours(path);
        // delayLoad false reads whole grids, so they can still be written after this file is
        // closed.
        ours.open(/*delayLoad=*/false);
        openvdb::GridPtrVec grids;
        std::vector<std::string> names;
        for (auto it = ours.beginName(); it != ours.endName(); ++it) names.push_back(it.gridName());
        // The reader lists grids by name; the file's order is where each name first appears.
        for (const std::string& name : fileOrder(path, names)) grids.push_back(ours.readGrid(name));
        // Six channels plus two point grids make 8; vector velocity merges the three velocity
        // grids into vel, leaving 6.
        ASSERT_EQ(grids.size(), options.vectorVelocity ? 6u : 8u);
        const openvdb::MetaMap::Ptr metadata = ours.getMetadata();
        ours.close();

        const std::string again = dir.file("library.vdb");
        openvdb::io::File library(again);
        // The library writes the same grids in the same order with the same metadata.
        library.write(grids, *metadata);
        library.close();

        std::vector<unsigned char> a = nextest::readFileBytes(path);
        std::vector<unsigned char> b = nextest::readFileBytes(again);
        // Equal sizes come first, so the byte comparison below runs over the same length.
        ASSERT_EQ(a.size(), b.size());
        // Magic (8 bytes), format version, library major and minor version (4 each) and the
        // offsets flag (1), then the identifier as 36 characters.
        ASSERT_GT(a.size(), 57u);
        // 8 + 4 + 4 + 4 + 1 = 21 header bytes come before the identifier, which ends at 21 + 36 =
        // 57; only those 36 bytes are zeroed.
        std::fill(a.begin() + 21, a.begin() + 57, 0);
        std::fill(b.begin() + 21, b.begin() + 57, 0);
        const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(differ.first == a.end()) << "first difference at byte " << (differ.first - a.begin()) << " of "
                                             << a.size();
    }
}

// Checks that every voxel of a frame whose leaves are partly whole and partly cut by the box reads
// back exactly, with velocity scaled.
TEST_F(VdbExportTest, wholeLeavesAndEdgeLeavesHoldEveryVoxelScaled)
{
    // 19 x 17 x 10: leaves wholly inside the box (copied a block at a time) beside leaves
    // cut by its faces, velocity scaled to world units.
    const float offset[3] = {0, 0, 0};
    // With 8-voxel leaves, x has whole leaves 0-7 and 8-15 and an edge leaf 16-18; y has 0-7, 8-15
    // and 16; z has 0-7 and 8-9.
    auto frame = makeFrame(19, 17, 10, 0.25f, offset);
    // Subtracting 50 gives velocities from -50 to 49.999, so negative values are exercised.
    fillChannel(*frame, kChannelVelocityY, [](int64_t i) { return noise(i, 3) - 50.0f; });
    fillChannel(*frame, kChannelSmoke, [](int64_t i) { return noise(i, 4); });
    const std::string path = dir.file("leaves.vdb");
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frame, 0), 0);
    const Dump d = dumpVdb(path, {"Smoke_cir", "VelocityY_cir"});
    ASSERT_EQ(d.grids.size(), 2u);
    const int channels[] = {kChannelSmoke, kChannelVelocityY};
    const float scales[] = {1.0f, 0.25f};
    for (int k = 0; k < 2; ++k) {
        const DumpedGrid& g = d.grids[k];
        EXPECT_EQ(g.activeVoxels, 19 * 17 * 10) << g.name;
        ASSERT_EQ(g.values.size(), 19u * 17u * 10u) << g.name;
        const float* v = frame->channelSlots[channels[k]].store->values.data;
        for (size_t i = 0; i < g.values.size(); ++i) {
            // Smoke is unscaled; velocity times 0.25, a power of two, is exact.
            ASSERT_EQ(g.values[i], v[i] * scales[k]) << g.name << " voxel " << i;
        }
    }
}

/// Every voxel of the float grid name in the VDB file at path, against f(i) for voxel index i
/// of a box of n^3; the number of voxels that differ (-1 when the grid cannot be read).
template <class F>
int64_t
voxelsDiffering(const std::string& path, const std::string& name, int n, F f)
{
    // Opening with false turns off delayed loading, so all of the grid is read before the file is
    // closed.
    openvdb::io::File file(path);
    file.open(false);
    // The cast gives a null pointer when the grid read is not a FloatGrid, which returns -1.
    auto grid = openvdb::GridBase::grid<openvdb::FloatGrid>(file.readGrid(name));
    file.close();
    if (!grid) return -1;
    auto access = grid->getConstAccessor();
    int64_t differing = 0;
    for (int z = 0; z < n; ++z) {
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                // Index with x fastest over an n x n x n box, as the frames are filled.
                const int64_t i = x + static_cast<int64_t>(n) * (y + static_cast<int64_t>(n) * z);
                // A voxel counts as differing when its value differs or when it is inactive, so 0
                // means every voxel is present, active and equal.
                if (access.getValue(openvdb::Coord(x, y, z)) != f(i) || !access.isValueOn(openvdb::Coord(x, y, z))) {
                    ++differing;
                }
            }
        }
    }
    return differing;
}

TEST_F(VdbExportTest, theNextFrameIsBuiltWhileAHandedOverFileIsEnded)
{
    // A frame loop takes the end of each file over and builds the next frame meanwhile; the
    // next frame reuses the leaves of the one before. Each file must still hold exactly its
    // own frame, and appear only once its end is finished.
    const float offset[3] = {0, 0, 0};
    // 40^3 = 64000 voxels per channel.
    const int n = 40;
    std::unique_ptr<CirrexFrameData> frames[3];
    for (int f = 0; f < 3; ++f) {
        frames[f] = makeFrame(n, n, n, 1.0f, offset);
        for (int ch : {kChannelTemperature, kChannelSmoke, kChannelFuel}) {
            // The seed 10 * f + ch differs for each frame and channel, so a file holding leaves of
            // another frame would show differing voxels.
            fillChannel(*frames[f], ch, [f, ch](int64_t i) { return noise(i, 10 * f + ch); });
        }
    }
    // The previous file's tail, finished only after the next frame has been exported.
    std::unique_ptr<CacheIO::SaveTail> pending;
    std::string pendingPath;
    for (int f = 0; f < 3; ++f) {
        const std::string path = dir.file("seq_" + std::to_string(f) + ".vdb");
        std::unique_ptr<CacheIO::SaveTail> tail;
        {
            // anotherFollows is true for frames 0 and 1 and false for the last.
            CacheIO::SaveTailSlot slot(/*anotherFollows=*/f < 2);
            ASSERT_EQ(exportFrameVDBCommon(path.c_str(), *frames[f], 0), CacheIO::IO_OK);
            // The tail is taken before the slot goes out of scope.
            tail = slot.take();
        }
        ASSERT_NE(tail, nullptr) << "a file written by a thread of its own is handed over";
        // The previous file is finished after the next frame was exported, and only then must it
        // exist.
        if (pending != nullptr) {
            ASSERT_EQ(pending->finish(), CacheIO::IO_OK);
            EXPECT_TRUE(nextest::fileExists(pendingPath));
        }
        pending = std::move(tail);
        pendingPath = path;
    }
    // The last tail has no following frame to wait for and is finished here.
    ASSERT_EQ(pending->finish(), CacheIO::IO_OK);
    for (int f = 0; f < 3; ++f) {
        const std::string path = dir.file("seq_" + std::to_string(f) + ".vdb");
        for (int ch : {kChannelTemperature, kChannelSmoke, kChannelFuel}) {
            // nativeChannelName gives the grid name for a channel, as "Smoke_cir" is used for
            // smoke below.
            EXPECT_EQ(voxelsDiffering(path, CacheIO::nativeChannelName(ch), n,
                                      [f, ch](int64_t i) { return noise(i, 10 * f + ch); }),
                      0)
                << "frame " << f << " channel " << ch;
        }
    }

    // Without a slot the save ends before it returns; a tail no one finishes is waited for
    // when it is dropped and leaves no temporary file.
    {
        // The slot is never taken, so the tail is dropped at the end of this block.
        CacheIO::SaveTailSlot slot;
        ASSERT_EQ(exportFrameVDBCommon(dir.file("dropped.vdb").c_str(), *frames[0], 0), CacheIO::IO_OK);
    }
    // No slot at all: the save ends before the export returns.
    ASSERT_EQ(exportFrameVDBCommon(dir.file("direct.vdb").c_str(), *frames[1], 0), CacheIO::IO_OK);
    EXPECT_EQ(voxelsDiffering(dir.file("direct.vdb"), "Smoke_cir", n,
                              [](int64_t i) { return noise(i, 10 + kChannelSmoke); }),
              0);
    for (const std::string& name : nextest::listDir(dir.path())) {
        // Each name's first ".vdb" must be its last four characters: seq_0.vdb passes, while a
        // name with ".vdb." inside fails.
        EXPECT_EQ(name.find(".vdb"), name.size() - 4) << "no temporary file: " << name;
    }
}

} // namespace
