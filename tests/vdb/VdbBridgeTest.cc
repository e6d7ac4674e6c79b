// The vdbbridge plug-in, bound by name from its directory by the core's binding as the loader
// library binds it: VDB files written with OpenVDB read into the same frames the converter's
// own import makes, but with dense channels; the voxel budget; the entries that only answer
// with an error; the channel listing; the frame export; the thread manager it is handed.
#include "core/channels/Discovery.h"
#include "core/channels/ImportEntries.h"
#include "core/channels/MappingString.h"
#include "core/channels/Plugins.h"
#include "core/frame/IOError.h"
#include "core/frame/PGroup.h"
#include "core/load/FrameLoader.h"
#include "core/particles/ParticleChannels.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/TempDir.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using openvdb::Coord;
using openvdb::CoordBBox;

// The binding's entries are function pointers, filled in by bindPlugin in SetUpTestSuite. Every
// test reaches the plug-in through this one table.
const CacheIO::PluginBinding&
plugin()
{
    return CacheIO::pluginBinding(CacheIO::kPluginVDB);
}

class VdbBridge : public ::testing::Test
{
protected:
    // This runs once before the suite. installVdbFormats installs the converter's reader, which
    // throughConverter, the discovery test and readFrameFile rely on. The bind result is kept so
    // that every test's SetUp can stop with a message instead of calling a null entry.
    static void SetUpTestSuite()
    {
        // The converter's own VDB code, for the reference import and for writing files.
        installVdbFormats();
        sBound = CacheIO::bindPlugin(CacheIO::kPluginVDB, VDBBRIDGE_DIR, "_cir");
    }

    // A failed assertion in SetUp stops the test before its body runs, so no test calls into an
    // unbound plug-in.
    void SetUp() override
    {
        ASSERT_TRUE(sBound) << "vdbbridge__cir.so not bound from " << VDBBRIDGE_DIR;
        ASSERT_TRUE(plugin().fullyBound(CacheIO::kPluginVDB));
    }

public:
    // Writes the grids with OpenVDB into the test's temporary directory and returns the full path.
    std::string write(const std::string& name, const openvdb::GridPtrVec& grids)
    {
        const std::string path = mDir.file(name);
        openvdb::io::File(path).write(grids);
        return path;
    }

    // throughPlugin and throughConverter call the same mapping wrapper and differ only in the
    // importer passed in. Any difference between their frames therefore comes from the importer.
    // Only the plug-in path takes a voxel budget; the converter always gets -1.
    static int throughPlugin(const std::string& path, CirrexFrameData& frame, const char* mapping,
                             int64_t budget = -1, bool headerOnly = false)
    {
        return CacheIO::importFrameVDBWithMappings(path.c_str(), &frame, mapping, headerOnly, budget,
                                                   plugin().importFrameVDB);
    }

    static int throughConverter(const std::string& path, CirrexFrameData& frame, const char* mapping,
                                bool headerOnly = false)
    {
        return CacheIO::importFrameVDBWithMappings(path.c_str(), &frame, mapping, headerOnly, -1, &importFrameVDB);
    }

    nextest::TempDir mDir;
    static bool sBound;
};

// The static flag needs this out-of-class definition. It stays false if binding fails, which SetUp
// reports.
bool VdbBridge::sBound = false;

/// A value that differs at every voxel and between grids.
float
ramp(const Coord& c, float base)
{
    // Worked value: Coord(2, 1, 0) with base 1 gives 1 + 1 + 3 + 0 = 5.
    return base + 0.5f * static_cast<float>(c.x()) + 3.0f * static_cast<float>(c.y()) + 17.0f * static_cast<float>(c.z());
}

openvdb::math::Transform::Ptr
offsetTransform(double voxelSize)
{
    // The voxel size plus a fractional offset means index and world coordinates never coincide. A
    // mishandled transform would show in the frame's transform elements.
    auto xform = openvdb::math::Transform::createLinearTransform(voxelSize);
    xform->postTranslate(openvdb::Vec3d(1.25, -2.0, 3.5));
    return xform;
}

/// Scalar and vector grids of several value types, each with leaves that straddle the frame's
/// box and one active tile of a whole 8^3 block; backgrounds that are not zero.
openvdb::GridPtrVec
gridsOfSeveralKinds()
{
    const auto xform = offsetTransform(0.5);
    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    density->setTransform(xform);
    for (int z = 2; z <= 11; ++z)
        for (int y = -3; y <= 6; ++y)
            for (int x = -5; x <= 9; ++x) density->tree().setValueOn(Coord(x, y, z), ramp(Coord(x, y, z), 1.0f));
    // The active tile sits outside the voxel loops' range, so the frame's box must grow to hold
    // it.
    density->tree().addTile(1, Coord(16, 0, 8), 42.0f, true);

    // A double grid whose background of -1 differs from the float grid's, so a wrong value type or
    // a wrong background would change voxels.
    auto temperature = openvdb::DoubleGrid::create(-1.0);
    temperature->setName("temperature");
    temperature->setTransform(xform);
    for (int z = 4; z <= 9; ++z)
        for (int y = 0; y <= 5; ++y)
            for (int x = 0; x <= 20; ++x) temperature->tree().setValueOn(Coord(x, y, z), ramp(Coord(x, y, z), -7.0f));

    // The three components come from ramp with bases 0, 100 and -100, so a swapped component
    // changes every voxel.
    auto vel = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.25f, -0.5f, 1.0f));
    vel->setName("vel");
    vel->setTransform(xform);
    for (int z = 0; z <= 12; ++z)
        for (int y = -2; y <= 4; ++y)
            for (int x = -3; x <= 3; ++x) {
                const Coord c(x, y, z);
                vel->tree().setValueOn(c, openvdb::Vec3s(ramp(c, 0), ramp(c, 100), ramp(c, -100)));
            }
    vel->tree().addTile(1, Coord(0, -8, 0), openvdb::Vec3s(5, 6, 7), true);

    auto flags = openvdb::Int32Grid::create(3);
    flags->setName("flags");
    flags->setTransform(xform);
    // Six voxels on one row, holding 11, 22, ... 66, in an integer grid whose background is 3.
    for (int x = 1; x <= 6; ++x) flags->tree().setValueOn(Coord(x, 1, 3), x * 11);
    return {density, temperature, vel, flags};
}

template <class PositionCodec>
openvdb::points::PointDataGrid::Ptr
pointGrid(const std::string& name, const std::vector<openvdb::Vec3f>& positions, const openvdb::math::Transform& xform)
{
    // An index grid is built from the positions first, and it orders the points for the point data
    // grid. The same index tree places the "age" values 0, 0.125, 0.25, ... with their points.
    const openvdb::points::PointAttributeVector<openvdb::Vec3f> wrapper(positions);
    auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(wrapper, xform);
    auto grid = openvdb::points::createPointDataGrid<PositionCodec, openvdb::points::PointDataGrid>(*index, wrapper,
                                                                                                   xform);
    grid->setName(name);
    std::vector<float> age(positions.size());
    for (size_t i = 0; i < age.size(); ++i) age[i] = 0.125f * static_cast<float>(i);
    openvdb::points::appendAttribute(grid->tree(), "age", openvdb::points::TypedAttributeArray<float>::attributeType());
    openvdb::points::populateAttribute(grid->tree(), index->tree(), "age",
                                       openvdb::points::PointAttributeVector<float>(age));
    return grid;
}

/// A density grid and two point grids (one with compressed positions).
openvdb::GridPtrVec
gridsWithPoints()
{
    const auto xform = openvdb::math::Transform::createLinearTransform(0.25);
    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    density->setTransform(xform);
    for (int z = 0; z <= 9; ++z)
        for (int y = 0; y <= 9; ++y)
            for (int x = 0; x <= 9; ++x) density->tree().setValueOn(Coord(x, y, z), ramp(Coord(x, y, z), 2.0f));
    std::vector<openvdb::Vec3f> a, b;
    // a gets all 40 points. b gets those with i divisible by 3, 14 points from 0 to 39, spread
    // along negative x.
    for (int i = 0; i < 40; ++i) {
        a.emplace_back(0.05f * i, 0.5f + 0.01f * i, 2.0f - 0.04f * i);
        if (i % 3 == 0) b.emplace_back(-0.3f * i, 0.1f, 0.02f * i);
    }
    return {density, pointGrid<openvdb::points::NullCodec>("sparks", a, *xform),
            pointGrid<openvdb::points::FixedPointCodec<false>>("smoke_pts", b, *xform)};
}

/// A frame written by this system's own exporter.
std::string
ownFile(const std::string& path)
{
    CirrexFrameData source;
    // 5 x 3 x 4 is 60 voxels, and values i * (channel + 1) make the two channels differ at every
    // voxel but 0.
    const int32_t size[3] = {5, 3, 4};
    for (int a = 0; a < 3; ++a) source.resolution[a] = size[a];
    for (int ch : {kChannelSmoke, kChannelTemperature}) {
        EXPECT_TRUE(source.channelSlots[ch].makeDense(size));
        source.channelSlots[ch].loaded = true;
        for (int i = 0; i < 60; ++i) source.channelSlots[ch].store->values.data[i] = static_cast<float>(i * (ch + 1));
    }
    // One bit per channel index tells the exporter which channels to write.
    const uint32_t tag = (1u << kChannelSmoke) | (1u << kChannelTemperature);
    EXPECT_EQ(exportFrameVDBCommon(path.c_str(), source, static_cast<int>(tag)), CacheIO::IO_OK);
    return path;
}

/// Two frames hold the same imported content: layout, tags, every channel voxel for voxel
/// and every particle group byte for byte. The reference is read one voxel at a time from
/// its stores; the plug-in's frame must hold dense channels only.
void
expectSameFrame(CirrexFrameData& reference, CirrexFrameData& bridged)
{
    for (int a = 0; a < 3; ++a) EXPECT_EQ(bridged.resolution[a], reference.resolution[a]) << "axis " << a;
    for (int e = 0; e < 12; ++e) EXPECT_EQ(bridged.transform[e], reference.transform[e]) << "element " << e;
    EXPECT_EQ(bridged.frameTag, reference.frameTag);
    EXPECT_EQ(bridged.flags, reference.flags);
    EXPECT_EQ(bridged.comprDataSzInts, reference.comprDataSzInts);
    // The voxel count comes from the reference. The check below that the bridged store holds at
    // least that many values keeps the dense reads in bounds.
    const int64_t n = reference.voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const ChannelSlot& want = reference.channelSlots[ch];
        const ChannelSlot& got = bridged.channelSlots[ch];
        ASSERT_EQ(got.loaded, want.loaded);
        if (!want.loaded) continue;
        ASSERT_NE(got.dense(), nullptr) << "the plug-in handed out a store that is not dense";
        ASSERT_GE(got.store->values.count, n);
        int mismatches = 0;
        // Voxels are compared by their bits, so NaNs match only when identical and -0 differs from
        // 0. At most five mismatches are reported per channel.
        for (int64_t i = 0; i < n && mismatches < 5; ++i) {
            const float w = want.store->voxel(i);
            const float g = got.dense()[i];
            if (std::memcmp(&w, &g, sizeof(float)) != 0) {
                ADD_FAILURE() << "voxel " << i << ": " << g << ", the converter's import gives " << w;
                ++mismatches;
            }
        }
    }
    ASSERT_EQ(bridged.groups.count, reference.groups.count);
    for (int g = 0; g < reference.groups.count; ++g) {
        CirrexFrameData::PGroup& want = reference.groups[g];
        CirrexFrameData::PGroup& got = bridged.groups[g];
        SCOPED_TRACE(std::string("group ") + want.name.c_str());
        EXPECT_TRUE(got.name.equals(want.name.c_str()));
        EXPECT_EQ(got.count, want.count);
        EXPECT_EQ(got.channelMask, want.channelMask);
        for (int c = 0; c < kNumParticleChannels; ++c) {
            // A particle channel must be absent in both frames or present in both. The decoded
            // bytes of present channels are compared in full.
            if (!want.channelHasData(c)) {
                EXPECT_FALSE(got.channelHasData(c)) << "particle channel " << c;
                continue;
            }
            const CIRUtils::ByteArray* w = want.decodedData(c, false);
            const CIRUtils::ByteArray* d = got.decodedData(c, false);
            ASSERT_NE(w, nullptr);
            ASSERT_NE(d, nullptr) << "particle channel " << c;
            ASSERT_EQ(d->count, w->count) << "particle channel " << c;
            EXPECT_EQ(std::memcmp(d->data, w->data, static_cast<size_t>(w->count)), 0) << "particle channel " << c;
        }
    }
}

struct SameFrameCase
{
    const char* label;
    // Builds the case's file from the fixture and a file name, so a case can use write or ownFile.
    std::function<std::string(VdbBridge&, const std::string&)> file;
    const char* mapping;
};

TEST_F(VdbBridge, importsTheSameFrameAsTheConvertersOwnImportWithDenseChannels)
{
    // Wraps a grid-building function into a file builder. The grids are built afresh for each
    // case.
    auto writer = [](openvdb::GridPtrVec (*grids)()) {
        return [grids](VdbBridge& t, const std::string& name) { return t.write(name, grids()); };
    };
    const SameFrameCase cases[] = {
        {"scalar and vector grids of several types, leaves and tiles", writer(&gridsOfSeveralKinds),
         "2,density;1,temperature;4,vel(x);5,vel(y);6,vel(z);10,flags;"},
        {"one component of a vector grid, in two channels", writer(&gridsOfSeveralKinds), "7,vel(y);8,vel(y);"},
        {"an incomplete velocity, dropped by both", writer(&gridsOfSeveralKinds), "4,vel(x);5,vel(y);2,density;"},
        {"a grid and point grids", writer(&gridsWithPoints), "2,density;"},
        {"point grids only", writer(&gridsWithPoints), ""},
        {"a file of this system", [](VdbBridge& t, const std::string& name) { return ownFile(t.mDir.file(name)); },
         "2,Smoke_cir;1,Temperature_cir;"},
    };
    int k = 0;
    for (const SameFrameCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.file(*this, "case" + std::to_string(k++) + ".vdb");
        // Each file is read twice, as a whole frame and as header only, and the two importers must
        // agree in both modes.
        for (bool headerOnly : {false, true}) {
            SCOPED_TRACE(headerOnly ? "header only" : "whole frame");
            CirrexFrameData reference, bridged;
            ASSERT_EQ(throughConverter(path, reference, c.mapping, headerOnly), CacheIO::IO_OK);
            ASSERT_EQ(throughPlugin(path, bridged, c.mapping, -1, headerOnly), CacheIO::IO_OK);
            expectSameFrame(reference, bridged);
        }
    }
}

TEST_F(VdbBridge, theVoxelBudgetRefusesLargerFramesAndLeavesNoChannel)
{
    // A 4 x 5 x 6 frame: 120 voxels per channel.
    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    density->denseFill(CoordBBox(Coord(0), Coord(3, 4, 5)), 2.5f, true);
    // The dense fill covers coordinates 0..3, 0..4 and 0..5.
    const std::string grids = write("budget.vdb", {density});
    // Index 1 of gridsWithPoints is the "sparks" point grid on its own.
    const std::string points = write("points.vdb", {gridsWithPoints()[1]});
    struct Case
    {
        const std::string* path;
        const char* mapping;
        int64_t budget;
        bool headerOnly;
        int result;
    } cases[] = {
        {&grids, "2,density;", -1, false, CacheIO::IO_OK},
        {&grids, "2,density;", 120, false, CacheIO::IO_OK},
        {&grids, "2,density;4,density;", 120, false, CacheIO::IO_OK}, // a budget per channel
        {&grids, "2,density;", 119, false, CacheIO::IO_VDB_MEMORY},
        {&grids, "2,density;", 0, false, CacheIO::IO_VDB_MEMORY},
        {&grids, "2,density;", 1, true, CacheIO::IO_OK},   // nothing is allocated for a header
        {&points, "", 0, false, CacheIO::IO_OK},           // no grid channel to make dense
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mapping) + " budget " + std::to_string(c.budget) +
                     (c.headerOnly ? " header only" : ""));
        CirrexFrameData frame;
        ASSERT_EQ(throughPlugin(*c.path, frame, c.mapping, c.budget, c.headerOnly), c.result);
        for (int ch = 0; ch < kNumChannels; ++ch) {
            const ChannelSlot& slot = frame.channelSlots[ch];
            // After a refusal or a header read no channel is loaded, and no sparse store is left
            // behind.
            if (c.result != CacheIO::IO_OK || c.headerOnly) {
                EXPECT_FALSE(slot.loaded) << "channel " << ch;
                EXPECT_TRUE(slot.store == nullptr || !slot.store->sparse) << "channel " << ch;
            }
        }
        if (c.result == CacheIO::IO_OK && !c.headerOnly && c.path == &grids) {
            ASSERT_NE(frame.channelSlots[kChannelSmoke].dense(), nullptr);
            // Index 119 is the last of the 120 voxels, so the whole dense copy was filled.
            EXPECT_EQ(frame.channelSlots[kChannelSmoke].dense()[119], 2.5f);
        }
        if (c.result != CacheIO::IO_OK) {
            // A refused import leaves the smoke bit clear in the frame's tag.
            EXPECT_EQ(frame.frameTag & (1u << kChannelSmoke), 0u);
        }
    }
}

TEST_F(VdbBridge, entriesThatReadNothingAnswerWithErrors)
{
    // Present for the binding, but reading from a stream is not offered.
    ASSERT_NE(plugin().importFrameVDBFromStream, nullptr);
    // The entry is called with no arguments, and it must answer IO_VDB_ERROR without reading any.
    auto fromStream = reinterpret_cast<int (*)()>(plugin().importFrameVDBFromStream);
    EXPECT_EQ(fromStream(), CacheIO::IO_VDB_ERROR);

    CirrexFrameData frame;
    // own starts at 5 so the check shows the entry writes 0 to it, even when the frame object is
    // null.
    int own = 5;
    EXPECT_EQ(plugin().importFrameVDB("x.vdb", nullptr, &own, false, nullptr, 0, -1), CacheIO::IO_NO_FRAME_OBJECT);
    EXPECT_EQ(own, 0);
    EXPECT_EQ(throughPlugin(mDir.file("missing.vdb"), frame, "2,density;"), CacheIO::IO_NOT_FOUND);
    ASSERT_TRUE(nextest::writeFileBytes(mDir.file("text.vdb"), {'n', 'o', 't', ' ', 'v', 'd', 'b'}));
    // A file that is not VDB is reported the same way as a missing one.
    EXPECT_EQ(throughPlugin(mDir.file("text.vdb"), frame, "2,density;"), CacheIO::IO_NOT_FOUND);
    // A file cut short: an error, and no channel left behind.
    const std::string whole = write("whole.vdb", gridsOfSeveralKinds());
    std::vector<unsigned char> bytes = nextest::readFileBytes(whole);
    // Only the first two thirds of a valid file are kept.
    bytes.resize(bytes.size() * 2 / 3);
    ASSERT_TRUE(nextest::writeFileBytes(mDir.file("cut.vdb"), bytes));
    EXPECT_NE(throughPlugin(mDir.file("cut.vdb"), frame, "2,density;4,vel(x);5,vel(y);6,vel(z);"), CacheIO::IO_OK);
    // The same frame object went through the earlier failed calls, and still no channel is loaded.
    for (int ch = 0; ch < kNumChannels; ++ch) EXPECT_FALSE(frame.channelSlots[ch].loaded) << "channel " << ch;
}

TEST_F(VdbBridge, availableChannelsAreTheGridNamesTheConverterFinds)
{
    const std::string path = write("names.vdb", gridsOfSeveralKinds());
    CacheIO::AvailableChannelList mine, theirs;
    // The converter's own discovery is the reference. Names and vector-component marks must match
    // entry by entry, in order.
    ASSERT_EQ(discoverVDBChannels(path.c_str(), mine), CacheIO::IO_OK);
    plugin().getAvailableChannels(path.c_str(), &theirs);
    ASSERT_EQ(theirs.count, mine.count);
    ASSERT_GT(theirs.count, 0);
    for (int i = 0; i < mine.count; ++i) {
        EXPECT_STREQ(theirs[i].name.c_str(), mine[i].name.c_str());
        EXPECT_EQ(theirs[i].isVectorComponent, mine[i].isVectorComponent);
    }
    // Appended to what the list holds; unreadable files add nothing.
    plugin().getAvailableChannels(mDir.file("missing.vdb").c_str(), &theirs);
    plugin().getAvailableChannels(nullptr, &theirs);
    plugin().getAvailableChannels(path.c_str(), nullptr);
    EXPECT_EQ(theirs.count, mine.count);
}

TEST_F(VdbBridge, framesExportedThroughThePluginReadBackAsWritten)
{
    ASSERT_NE(plugin().exportFrame, nullptr);
    const std::string source = write("source.vdb", gridsOfSeveralKinds());
    CirrexFrameData frame;
    ASSERT_EQ(throughPlugin(source, frame, "2,density;1,temperature;"), CacheIO::IO_OK);
    const std::string out = mDir.file("out.vdb");
    // The frame's tag is passed as the channel mask, so only the channels just imported are
    // written.
    ASSERT_EQ(plugin().exportFrame(out.c_str(), &frame, static_cast<int>(frame.frameTag)), CacheIO::IO_OK);
    EXPECT_EQ(plugin().exportFrame(out.c_str(), nullptr, 0), CacheIO::IO_NO_FRAME_OBJECT);
    // The directory is missing and is not created, so the write fails.
    EXPECT_EQ(plugin().exportFrame(mDir.file("no/such/dir/out.vdb").c_str(), &frame, 0), CacheIO::IO_WRITE_FAILED);

    CirrexFrameData back;
    // The read back uses the converter's import with the names this system writes, and the flag
    // check shows the file is marked as this system's.
    ASSERT_EQ(throughConverter(out, back, "2,Smoke_cir;1,Temperature_cir;"), CacheIO::IO_OK);
    EXPECT_NE(back.flags & kFlagFromNex, 0u);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(back.resolution[a], frame.resolution[a]);
    const int64_t n = frame.voxelCount();
    for (int ch : {kChannelSmoke, kChannelTemperature}) {
        ASSERT_TRUE(back.channelSlots[ch].loaded) << "channel " << ch;
        for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ(back.channelSlots[ch].store->voxel(i), frame.channelSlots[ch].dense()[i])
                << "channel " << ch << " voxel " << i;
        }
    }
}

/// A thread manager that counts the work started on it.
class CountingManager : public ZUtils::WinThreadManager
{
public:
    // Counts each procedure before handing it to the base manager. The counter is atomic since
    // procedures may be started from several threads.
    int runProcedure(ZUtils::ThreadProcedure* proc, int arg) override
    {
        started.fetch_add(1);
        return ZUtils::WinThreadManager::runProcedure(proc, arg);
    }
    std::atomic<int> started{0};
};

TEST_F(VdbBridge, theDenseCopyRunsOnTheHandedThreadManager)
{
    // Many leaves, so that the copy is split into jobs.
    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    // Voxels every 7, 5 and 3 steps give 10 x 13 x 22 = 2860 voxels spread over a 64-wide cube,
    // touching many 8^3 leaves.
    for (int z = 0; z < 64; z += 3)
        for (int y = 0; y < 64; y += 5)
            for (int x = 0; x < 64; x += 7) density->tree().setValueOn(Coord(x, y, z), ramp(Coord(x, y, z), 0));
    const std::string path = write("leaves.vdb", {density});

    CountingManager manager, other;
    // A null manager is refused with a nonzero answer, the first real manager is taken with 0, and
    // a second is refused while the first is held.
    EXPECT_NE(plugin().setThreadManager(nullptr), 0);
    ASSERT_EQ(plugin().setThreadManager(&manager), 0);
    EXPECT_NE(plugin().setThreadManager(&other), 0); // never replaced while handed
    CirrexFrameData reference, bridged;
    ASSERT_EQ(throughConverter(path, reference, "2,density;"), CacheIO::IO_OK);
    ASSERT_EQ(throughPlugin(path, bridged, "2,density;"), CacheIO::IO_OK);
    EXPECT_GT(manager.started.load(), 0);
    expectSameFrame(reference, bridged);
    plugin().releaseThreadManager();
    // The second release has nothing to give back and must do no harm.
    plugin().releaseThreadManager(); // nothing handed: nothing to give back

    // Handed again after the release: the next import runs on the new one.
    ASSERT_EQ(plugin().setThreadManager(&other), 0);
    CirrexFrameData again;
    ASSERT_EQ(throughPlugin(path, again, "2,density;"), CacheIO::IO_OK);
    EXPECT_GT(other.started.load(), 0);
    expectSameFrame(reference, again);
    plugin().releaseThreadManager();
}

TEST_F(VdbBridge, aProgramWithoutItsOwnVdbReaderReadsVdbFilesThroughThePlugin)
{
    const std::string path = write("frame_0007.vdb", gridsOfSeveralKinds());
    CirrexFrameData reference;
    ASSERT_EQ(readFrameFile(reference, path.c_str(), "2,density;", 7.0, -1, false, false), CacheIO::IO_OK);

    // Without the converter's reader and discovery, as in the loader library.
    CacheIO::setForeignImporter("vdb", nullptr);
    CacheIO::setVDBChannelDiscovery(nullptr);
    CirrexFrameData bridged;
    const int result = readFrameFile(bridged, path.c_str(), "2,density;", 7.0, -1, false, false);
    const CIRUtils::CirString mapping = CacheIO::makeDefaultMappingString(mDir.file("frame_####.vdb").c_str());
    CirrexFrameData budgeted;
    const int refused = readFrameFile(budgeted, path.c_str(), "2,density;", 7.0, 10, false, false);
    // The converter's formats are installed again before any assertion can end the test, so a
    // failure cannot leave later tests without them.
    installVdbFormats();

    ASSERT_EQ(result, CacheIO::IO_OK);
    // The frame time passed to readFrameFile, 7.0, must reach the frame.
    EXPECT_EQ(bridged.infoTime(), 7.0);
    expectSameFrame(reference, bridged);
    EXPECT_EQ(refused, CacheIO::IO_VDB_MEMORY); // the import option is the plug-in's voxel budget
    // The default mapping string made without discovery must equal the one made with it, and must
    // name the density grid.
    EXPECT_STREQ(mapping.c_str(), CacheIO::makeDefaultMappingString(mDir.file("frame_####.vdb").c_str()).c_str());
    EXPECT_NE(std::string(mapping.c_str()).find("density"), std::string::npos) << mapping.c_str();
}

} // namespace
