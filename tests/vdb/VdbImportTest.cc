// VDB import, on files written with OpenVDB's own API (as other programs write them), not
// only with our exporter: grid selection, layout, value kinds, scale rules, point grids with
// the attribute codecs other programs use, and damaged files.
#include "core/channels/ImportEntries.h"
#include "core/channels/MappingString.h"
#include "core/frame/IOError.h"
#include "core/frame/PGroup.h"
#include "core/load/FrameLoader.h"
#include "core/particles/ParticleChannels.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "tests/support/TempDir.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using openvdb::Coord;

// Fixture for the import tests. Each test gets its own temporary directory and one frame, mFrame,
// which each successive import overwrites.
class VdbImportTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before any test writes or reads a VDB file.
    static void SetUpTestSuite() { installVdbFormats(); }

    // Writes the grids and the file-level metadata through OpenVDB's own writer and returns the
    // path. Tests that loop reuse one file name, so each pass overwrites the file of the previous
    // pass.
    std::string write(const std::string& name, const openvdb::GridPtrVec& grids,
                      const openvdb::MetaMap& meta = openvdb::MetaMap())
    {
        const std::string path = mDir.file(name);
        openvdb::io::File(path).write(grids, meta);
        return path;
    }

    /// Imports path with the mapping string through the import entry.
    int import(const std::string& path, const char* mapping, bool headerOnly = false)
    {
        // headerOnly is passed through, and importFrameVDB is handed in as the reader. Callers
        // compare the result with CacheIO codes such as IO_OK and IO_NOT_FOUND.
        return CacheIO::importFrameVDBWithMappings(path.c_str(), &mFrame, mapping, headerOnly, -1, &importFrameVDB);
    }

    // Reads one voxel of channel ch from mFrame. The layout runs x fastest, then y, then z: in a 4
    // × 4 × 4 frame, voxel (2, 1, 3) is index 2 + 4·(1 + 4·3) = 54.
    float voxel(int ch, int i, int j, int k)
    {
        const ChannelSlot& slot = mFrame.channelSlots[ch];
        EXPECT_TRUE(slot.loaded) << "channel " << ch;
        // Returning NAN for an unloaded slot lets the failed expectation above be reported without
        // dereferencing a null store. NAN then also fails any value comparison that follows.
        if (!slot.loaded || slot.store == nullptr) return NAN;
        const int64_t nx = mFrame.resolution[0], ny = mFrame.resolution[1];
        // The index is computed in int64_t, because frames of many voxels can exceed int range.
        return slot.store->voxel(i + nx * (j + ny * static_cast<int64_t>(k)));
    }

    /// Frame voxel coordinates of a world position.
    std::array<double, 3> toFrameVoxel(const openvdb::Vec3d& w) const
    {
        // t[0..8] is read as three columns of a 3 × 3 matrix and t[9..11] as a translation:
        // component c is w·(t[c], t[3+c], t[6+c]) + t[9+c]. The tests feed in world positions and
        // expect frame voxel indices back.
        const float* t = mFrame.transform;
        std::array<double, 3> v;
        for (int c = 0; c < 3; ++c) v[c] = w[0] * t[c] + w[1] * t[3 + c] + w[2] * t[6 + c] + t[9 + c];
        return v;
    }

    nextest::TempDir mDir;
    CirrexFrameData mFrame;
};

template <class GridT>
typename GridT::Ptr
boxGrid(const std::string& name, const Coord& lo, const Coord& hi, typename GridT::ValueType value,
        typename GridT::ValueType background = typename GridT::ValueType())
{
    // The background is what the grid returns for every voxel outside the box.
    auto grid = GridT::create(background);
    grid->setName(name);
    // The box is inclusive at both corners, so Coord(0) to Coord(9) fills 10 voxels per axis.
    // Whole 8^3 blocks may be held as tiles rather than leaves.
    grid->denseFill(openvdb::CoordBBox(lo, hi), value, /*active=*/true);
    return grid;
}

/// A vector grid whose voxel (i, j, k) holds (i, 10 j, 100 k) + offset.
openvdb::Vec3SGrid::Ptr
rampVectorGrid(const std::string& name, double voxelSize)
{
    auto grid = openvdb::Vec3SGrid::create();
    grid->setName(name);
    // The voxel size is uniform here; tests that need other transforms replace the transform
    // afterwards.
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    auto acc = grid->getAccessor();
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) {
            // Each component is offset by 1 so that none is zero. For example, voxel (2, 1, 3)
            // holds (3, 11, 301).
            for (int i = 0; i < 4; ++i) acc.setValueOn(Coord(i, j, k), openvdb::Vec3s(i + 1, 10 * j + 1, 100 * k + 1));
        }
    }
    return grid;
}

TEST_F(VdbImportTest, VectorVelocityWithThreeMappingsGivesThreeComponentChannels)
{
    // The ramp spans 0..3 on each axis, so the frame is 4 voxels per side.
    const std::string path = write("vel.vdb", {rampVectorGrid("vel", 1.0)});
    // Each mapping entry is "channel,grid", and (x), (y) or (z) picks one component of a vector
    // grid; channels 4, 5 and 6 take the three components here.
    ASSERT_EQ(import(path, "4,vel(x);5,vel(y);6,vel(z);"), CacheIO::IO_OK);
    EXPECT_EQ(mFrame.resolution[0], 4);
    EXPECT_EQ(mFrame.resolution[2], 4);
    EXPECT_FLOAT_EQ(voxel(4, 2, 1, 3), 3.0f);
    EXPECT_FLOAT_EQ(voxel(5, 2, 1, 3), 11.0f);
    EXPECT_FLOAT_EQ(voxel(6, 2, 1, 3), 301.0f);
    // Importing all three components sets every velocity bit in the frame tag.
    EXPECT_EQ(mFrame.frameTag & kVelocityChannelBits, kVelocityChannelBits);
    EXPECT_EQ(mFrame.channelSlots[4].store->valueKind, 5);
    // The views write back only their own component.
    const int64_t i = 2 + 4 * (1 + 4 * 3);
    // Writing through channel 5's accessor may change only the y component, so the x and z reads
    // of the same voxel must still give 3 and 301.
    mFrame.channelSlots[5].store->sparseGrid->set(i, -7.0f);
    EXPECT_FLOAT_EQ(voxel(4, 2, 1, 3), 3.0f);
    EXPECT_FLOAT_EQ(voxel(5, 2, 1, 3), -7.0f);
    EXPECT_FLOAT_EQ(voxel(6, 2, 1, 3), 301.0f);
}

TEST_F(VdbImportTest, VectorVelocityGridsAreDividedByTheVoxelSizeOfEachAxis)
{
    // A non-uniform voxel size: the velocity of each axis is divided by that axis's size.
    for (const char* name : {"vel", "velocity"}) {
        SCOPED_TRACE(name);
        auto grid = rampVectorGrid(name, 1.0);
        // The matrix has diagonal (0.5, 0.25, 2) and no rotation, so each axis has its own voxel
        // size.
        grid->setTransform(openvdb::math::Transform::createLinearTransform(
            openvdb::Mat4d(0.5, 0.0, 0.0, 0.0, 0.0, 0.25, 0.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0)));
        const std::string path = write(std::string(name) + ".vdb", {grid});
        // Builds "4,vel(x);5,vel(y);6,vel(z);", or the same with "velocity", so that both grid
        // names go through the rule.
        const std::string mapping = std::string("4,") + name + "(x);5," + name + "(y);6," + name + "(z);";
        ASSERT_EQ(import(path, mapping.c_str()), CacheIO::IO_OK);
        // Voxel (1, 1, 1) stores (2, 11, 101). Dividing by 0.5, 0.25 and 2 gives 4, 44 and 50.5.
        EXPECT_NEAR(voxel(4, 1, 1, 1), 2.0f / 0.5f, 1e-5);
        EXPECT_NEAR(voxel(5, 1, 1, 1), 11.0f / 0.25f, 1e-4);
        EXPECT_NEAR(voxel(6, 1, 1, 1), 101.0f / 2.0f, 1e-4);
    }
}

TEST_F(VdbImportTest, GridSelectionByName)
{
    auto vector = rampVectorGrid("vel", 1.0);
    auto scalar = boxGrid<openvdb::FloatGrid>("vel.x", Coord(0), Coord(3), 5.0f);
    // Both grids get a voxel size of 0.5, so the scaling of the scalar read shows in its values.
    scalar->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    vector->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    const std::string path = write("names.vdb", {vector, scalar});
    // "vel.x" names the scalar grid only; its values are divided by the voxel size.
    ASSERT_EQ(import(path, "1,vel.x;"), CacheIO::IO_OK);
    ASSERT_TRUE(mFrame.channelSlots[1].loaded);
    EXPECT_EQ(mFrame.channelSlots[1].store->valueKind, 1);
    // The stored 5.0 divided by the 0.5 voxel size gives 10.
    EXPECT_FLOAT_EQ(voxel(1, 0, 0, 0), 10.0f);
    // An incomplete velocity is dropped after the import.
    ASSERT_EQ(import(path, "4,vel.x;5,vel(y);"), CacheIO::IO_OK);
    EXPECT_FALSE(mFrame.channelSlots[4].loaded);
    EXPECT_FALSE(mFrame.channelSlots[5].loaded);
    EXPECT_EQ(mFrame.frameTag & kVelocityChannelBits, 0u);

    // Empty grids are never selected, even when named exactly.
    auto empty = openvdb::FloatGrid::create(1.0f);
    empty->setName("density");
    const std::string emptyPath = write("empty.vdb", {empty});
    // The file's only grid is empty, so the import finds nothing to load.
    EXPECT_EQ(import(emptyPath, "2,density;"), CacheIO::IO_NOT_FOUND);
    // A mapping naming no grid selects nothing.
    EXPECT_EQ(import(path, "2,density;"), CacheIO::IO_NOT_FOUND);
    // Channels outside the slot table are skipped, not written past it.
    EXPECT_EQ(import(path, "32,vel.x;-1,vel.x;"), CacheIO::IO_NOT_FOUND);
}

TEST_F(VdbImportTest, UnionOfTwoBoxesAndBackgroundOutsideActiveRegion)
{
    // The boxes 0..9 and 5..14 overlap, and each grid keeps its own background: -1 for density, -2
    // for temperature.
    auto a = boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(9), 1.0f, -1.0f);
    auto b = boxGrid<openvdb::FloatGrid>("temperature", Coord(5), Coord(14), 2.0f, -2.0f);
    b->setSaveFloatAsHalf(true); // other programs often store floats as halves
    const std::string path = write("union.vdb", {a, b});
    // The frame covers the union of the two active boxes, 0..14, so each side is 15 voxels.
    ASSERT_EQ(import(path, "2,density;1,temperature;"), CacheIO::IO_OK);
    EXPECT_EQ(mFrame.resolution[0], 15);
    EXPECT_EQ(mFrame.resolution[1], 15);
    EXPECT_EQ(mFrame.resolution[2], 15);
    EXPECT_FLOAT_EQ(voxel(2, 0, 0, 0), 1.0f);
    // Frame voxel (0, 0, 0) lies outside the temperature box, so it reads that grid's background
    // of -2, not zero.
    EXPECT_FLOAT_EQ(voxel(1, 0, 0, 0), -2.0f);
    EXPECT_FLOAT_EQ(voxel(2, 14, 14, 14), -1.0f);
    EXPECT_FLOAT_EQ(voxel(1, 14, 14, 14), 2.0f);
    // Only channels 1 and 2 are mapped, so only tag bits 1 and 2 are set.
    EXPECT_EQ(mFrame.frameTag, (1u << 1) | (1u << 2));
    // Trilinear sampling half-way across the edge of the density box.
    EXPECT_NEAR(mFrame.channelSlots[2].store->sparseGrid->sample(9.5f, 0, 0), 0.0f, 1e-6);
}

TEST_F(VdbImportTest, UnionBoxWiderThanAFrameCanAddressIsRefused)
{
    // One single-voxel box at -2^30 and one at 2^30 on every axis. Their union spans 2^31 + 1
    // voxels, more than an int32 resolution can hold.
    auto a = boxGrid<openvdb::FloatGrid>("density", Coord(-(1 << 30)), Coord(-(1 << 30)), 1.0f);
    auto b = boxGrid<openvdb::FloatGrid>("temperature", Coord(1 << 30), Coord(1 << 30), 1.0f);
    const std::string path = write("wide.vdb", {a, b});
    // The two grids together are refused as not found, while density alone makes a one-voxel
    // frame.
    EXPECT_EQ(import(path, "2,density;1,temperature;"), CacheIO::IO_NOT_FOUND);
    EXPECT_EQ(import(path, "2,density;"), CacheIO::IO_OK);
    EXPECT_EQ(mFrame.resolution[0], 1);
}

TEST_F(VdbImportTest, ActiveTilesAreRead)
{
    // A dense fill of whole 8^3 blocks is kept as active tiles, not leaves.
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    // The level-1 tile at the origin of a default FloatGrid covers one 8^3 block without any leaf
    // node; it is active and holds 3.
    grid->tree().addTile(1, Coord(0), 3.0f, true);
    const std::string path = write("tile.vdb", {grid});
    ASSERT_EQ(import(path, "2,density;"), CacheIO::IO_OK);
    // The tile's 8 voxels per side become the frame's extent.
    EXPECT_EQ(mFrame.resolution[0], 8);
    EXPECT_FLOAT_EQ(voxel(2, 7, 7, 7), 3.0f);
}

TEST_F(VdbImportTest, ScaleRulesByGridName)
{
    struct Case
    {
        const char* grid;
        double voxelSize;
        float expected; ///< what a stored 1.0 reads as
    } cases[] = {
        {"surface", 1.0, -33.3333f},     {"fluid_density", 1.0, -33.3333f}, {"vel.y", 0.5, 2.0f},
        {"V", 0.5, 2.0f},                {"VelocitiesY", 0.5, -60.0f},      {"velocity_z", 0.25, 4.0f},
        {"density", 0.5, 1.0f},
    };
    // For velocity-like names, the stored 1.0 is divided by the voxel size: 1 / 0.5 = 2 and 1 /
    // 0.25 = 4. Density at 0.5 stays 1. The other rows fix the values the import gives those
    // names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid);
        // The box is 0..1, so voxel (1, 1, 1) lies inside it and holds the stored 1.0.
        auto grid = boxGrid<openvdb::FloatGrid>(c.grid, Coord(0), Coord(1), 1.0f);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(c.voxelSize));
        // All cases share one file name: each pass overwrites the file, and each import replaces
        // mFrame's content.
        const std::string path = write("scale.vdb", {grid});
        const std::string mapping = std::string("1,") + c.grid + ";";
        ASSERT_EQ(import(path, mapping.c_str()), CacheIO::IO_OK);
        EXPECT_NEAR(voxel(1, 1, 1, 1), c.expected, 1e-4);
    }
}

TEST_F(VdbImportTest, ValueKindsOfOtherGridTypes)
{
    auto d = boxGrid<openvdb::DoubleGrid>("d", Coord(0), Coord(1), 2.5);
    auto i32 = boxGrid<openvdb::Int32Grid>("i", Coord(0), Coord(1), -7);
    auto i64 = boxGrid<openvdb::Int64Grid>("l", Coord(0), Coord(1), int64_t(1) << 40);
    auto v3d = openvdb::Vec3DGrid::create();
    v3d->setName("c");
    // A single active voxel at (1, 1, 1). Together with the 0..1 boxes, the frame covers 0..1 on
    // each axis.
    v3d->tree().setValueOn(Coord(1), openvdb::Vec3d(0.25, 0.5, 0.75));
    const std::string path = write("kinds.vdb", {d, i32, i64, v3d});
    ASSERT_EQ(import(path, "1,d;2,i;10,l;7,c(x);8,c(y);9,c(z);"), CacheIO::IO_OK);
    // Double, int32, int64 and Vec3d source grids each get a value kind of their own. Only one of
    // the three Vec3d components, channel 9, is checked.
    EXPECT_EQ(mFrame.channelSlots[1].store->valueKind, 2);
    EXPECT_EQ(mFrame.channelSlots[2].store->valueKind, 3);
    EXPECT_EQ(mFrame.channelSlots[10].store->valueKind, 4);
    EXPECT_EQ(mFrame.channelSlots[9].store->valueKind, 6);
    EXPECT_FLOAT_EQ(voxel(1, 0, 0, 0), 2.5f);
    EXPECT_FLOAT_EQ(voxel(2, 1, 1, 1), -7.0f);
    // 2^40 = 1099511627776 is a power of two, so it is exact in float.
    EXPECT_FLOAT_EQ(voxel(10, 1, 1, 1), 1099511627776.0f);
    EXPECT_FLOAT_EQ(voxel(8, 1, 1, 1), 0.5f);
    // Integer grids take writes truncated toward zero, saturated at their range.
    SparseChannelAccessor* ints = mFrame.channelSlots[2].store->sparseGrid;
    // -3.9 truncates toward zero, giving -3 rather than -4.
    ints->set(0, -3.9f);
    EXPECT_FLOAT_EQ(voxel(2, 0, 0, 0), -3.0f);
    // 1e20 is beyond int32 range and saturates at 2147483647. The NaN written next is stored as 0.
    ints->set(0, 1e20f);
    EXPECT_FLOAT_EQ(voxel(2, 0, 0, 0), 2147483647.0f);
    ints->set(0, NAN);
    EXPECT_FLOAT_EQ(voxel(2, 0, 0, 0), 0.0f);
}

TEST_F(VdbImportTest, TransformsMapGridVoxelsOntoFrameVoxels)
{
    // Non-uniform scale, two rotations and a translation, so the voxel axes do not line up with
    // the world axes.
    openvdb::math::Mat4d rotated = openvdb::math::Mat4d::identity();
    rotated.preScale(openvdb::Vec3d(0.5, 0.25, 2.0));
    rotated.postRotate(openvdb::math::Z_AXIS, 0.7);
    rotated.postRotate(openvdb::math::X_AXIS, -0.3);
    rotated.postTranslate(openvdb::Vec3d(3, -2, 10));
    const openvdb::math::Transform::Ptr xforms[] = {
        openvdb::math::Transform::createLinearTransform(0.1),
        openvdb::math::Transform::createLinearTransform(rotated),
    };
    for (const auto& xform : xforms) {
        // The box -3..4 × 2..6 × 5..9 is 8 × 5 × 5 voxels.
        auto grid = boxGrid<openvdb::FloatGrid>("density", Coord(-3, 2, 5), Coord(4, 6, 9), 1.0f);
        grid->setTransform(xform);
        const std::string path = write("xform.vdb", {grid});
        ASSERT_EQ(import(path, "2,density;"), CacheIO::IO_OK);
        EXPECT_EQ(mFrame.resolution[0], 8);
        EXPECT_EQ(mFrame.resolution[1], 5);
        EXPECT_EQ(mFrame.resolution[2], 5);
        // Two corners of the box and one voxel inside it.
        for (const Coord& ijk : {Coord(-3, 2, 5), Coord(4, 6, 9), Coord(0, 3, 7)}) {
            // Goes from grid index to world through the grid's transform, then from world to frame
            // voxel through the frame's. The result must be the index shifted by the box's lower
            // corner (-3, 2, 5).
            const auto v = toFrameVoxel(xform->indexToWorld(ijk));
            EXPECT_NEAR(v[0], ijk.x() + 3, 1e-3);
            EXPECT_NEAR(v[1], ijk.y() - 2, 1e-3);
            EXPECT_NEAR(v[2], ijk.z() - 5, 1e-3);
        }
    }
}

TEST_F(VdbImportTest, OtherSimulatorLayout)
{
    // The box starts at (2, 3, 4), so its lower corner shows up in the origin checked below.
    auto grid = boxGrid<openvdb::FloatGrid>("density", Coord(2, 3, 4), Coord(5, 6, 7), 1.0f);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    openvdb::MetaMap meta;
    // With this file-level metadata present, frame voxel 0 is not at the box corner. Nmax is (10,
    // 20, 30).
    meta.insertMeta("FFXVDBVersion", openvdb::Int32Metadata(2));
    meta.insertMeta("Nmax", openvdb::Vec3IMetadata(openvdb::Vec3i(10, 20, 30)));
    const std::string path = write("ffx.vdb", {grid}, meta);
    ASSERT_EQ(import(path, "2,density;"), CacheIO::IO_OK);
    // World of frame voxel 0: o = x0 L0 + y0 L1 + z0 L2 with x0 = 2 - 5, y0 = 3, z0 = 4 - 10;
    // L = diag(0.5) x Rx(~pi/2): L0 = (0.5, 0, 0), L1 ~ (0, 0, 0.5), L2 ~ (0, -0.5, 0).
    const auto v = toFrameVoxel(openvdb::Vec3d(-1.5, 3.0, 1.5));
    EXPECT_NEAR(v[0], 0.0, 1e-4);
    EXPECT_NEAR(v[1], 0.0, 1e-4);
    EXPECT_NEAR(v[2], 0.0, 1e-4);
}

TEST_F(VdbImportTest, HeaderOnlySetsLayoutAndChannelBitsWithoutSlots)
{
    auto a = boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(2), 1.0f);
    const std::string path = write("header.vdb", {a});
    // A header-only read of a file that holds only density; flame is mapped, but no grid has that
    // name.
    ASSERT_EQ(import(path, "2,density;1,flame;", /*headerOnly=*/true), CacheIO::IO_OK);
    // The box 0..2 gives a resolution of 3 even though no voxel is loaded.
    EXPECT_EQ(mFrame.resolution[0], 3);
    // Bit 1, for the unmatched flame entry, is set as well as bit 2 for density.
    EXPECT_EQ(mFrame.frameTag, (1u << 1) | (1u << 2));
    // A header-only read marks no slot as loaded.
    for (const ChannelSlot& slot : mFrame.channelSlots) EXPECT_FALSE(slot.loaded);
}

TEST_F(VdbImportTest, OwnFilesRestoreTheirTag)
{
    CirrexFrameData source;
    // A 2 × 2 × 2 dense frame is built by hand instead of being read from a file.
    source.resolution[0] = source.resolution[1] = source.resolution[2] = 2;
    const int32_t size[3] = {2, 2, 2};
    ASSERT_TRUE(source.channelSlots[kChannelSmoke].makeDense(size));
    source.channelSlots[kChannelSmoke].loaded = true;
    // Dense storage runs x fastest, so index 7 is voxel (1, 1, 1) and holds 7.
    for (int i = 0; i < 8; ++i) source.channelSlots[kChannelSmoke].store->values.data[i] = static_cast<float>(i);
    const std::string path = mDir.file("own.vdb");
    // The tag has the smoke bit and bit 31, and the import must return this exact word.
    const uint32_t tag = (1u << kChannelSmoke) | (1u << 31);
    ASSERT_EQ(exportFrameVDBCommon(path.c_str(), source, static_cast<int>(tag)), CacheIO::IO_OK);

    // Starts at -1, so the check below proves that the reader wrote it.
    int own = -1;
    CacheIO::GridMappingList mappings;
    // Parses the mapping into the list form that importFrameVDB takes directly, bypassing
    // importFrameVDBWithMappings.
    CacheIO::parseMappingString("2,Smoke_cir;", mappings);
    ASSERT_EQ(importFrameVDB(path.c_str(), &mFrame, &own, false, mappings.data, mappings.count, -1), CacheIO::IO_OK);
    // The value 1 marks the file as one written by exportFrameVDBCommon.
    EXPECT_EQ(own, 1);
    EXPECT_EQ(mFrame.frameTag, tag);
    EXPECT_EQ(mFrame.flags & kFlagTagBit31, kFlagTagBit31);
    EXPECT_FLOAT_EQ(voxel(2, 1, 1, 1), 7.0f);
    // Reads the file again through the mapping entry the other tests use; that path sets
    // kFlagFromNex.
    ASSERT_EQ(import(path, "2,Smoke_cir;"), CacheIO::IO_OK);
    EXPECT_NE(mFrame.flags & kFlagFromNex, 0u);
}

TEST_F(VdbImportTest, ReadFrameFileReadsVdbSources)
{
    const std::string path = write("frame.vdb", {boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(1), 4.0f)});
    // The time passed in, 12.0, is kept as the frame's info time.
    ASSERT_EQ(readFrameFile(mFrame, path.c_str(), "2,density;", 12.0, -1, false, false), CacheIO::IO_OK);
    EXPECT_DOUBLE_EQ(mFrame.infoTime(), 12.0);
    EXPECT_FLOAT_EQ(voxel(2, 1, 1, 1), 4.0f);
    EXPECT_EQ(mFrame.comprDataSzInts, 1);
    // Field3D without the plug-in.
    EXPECT_EQ(readFrameFile(mFrame, mDir.file("frame.F3D").c_str(), "2,density;", 1.0, -1, false, false),
              CacheIO::IO_PLUGIN_MISSING);
}

TEST_F(VdbImportTest, WholeChannelCopiesGiveWhatVoxelReadsGive)
{
    // Leaves, active tiles, an inactive tile of another value than the background, values
    // of inactive voxels inside leaves, and a frame box larger than the grid.
    auto grid = openvdb::FloatGrid::create(0.5f);
    grid->setName("density");
    grid->denseFill(openvdb::CoordBBox(Coord(-3, 0, 0), Coord(20, 9, 17)), 2.0f, /*active=*/true);
    // An inactive level-1 tile of -4 at x 24..31, y 0..7 and z 0..7; its value differs from the
    // background.
    grid->tree().addTile(1, Coord(24, 0, 0), -4.0f, /*active=*/false);
    // An inactive voxel inside a filled leaf, holding 7 instead of 2.
    grid->tree().setValueOff(Coord(1, 1, 1), 7.0f);
    // Temperature spans -5..40 × -2..12 × 0..20, so the frame is that box: 46 × 15 × 21, with its
    // origin at grid voxel (-5, -2, 0).
    auto other = boxGrid<openvdb::FloatGrid>("temperature", Coord(-5, -2, 0), Coord(40, 12, 20), 1.0f);
    const std::string path = write("copy.vdb", {grid, other});
    ASSERT_EQ(import(path, "2,density;1,temperature;"), CacheIO::IO_OK);
    const int64_t n = mFrame.voxelCount();
    ASSERT_EQ(n, 46 * 15 * 21);
    const ChannelStore& store = *mFrame.channelSlots[2].store;
    std::vector<float> copied(static_cast<size_t>(n), NAN);
    // copyTo fills the whole array in one call, and each value must equal the single-voxel read at
    // the same index.
    store.copyTo(copied.data(), n);
    int64_t mismatches = 0;
    for (int64_t i = 0; i < n; ++i) mismatches += copied[static_cast<size_t>(i)] == store.voxel(i) ? 0 : 1;
    EXPECT_EQ(mismatches, 0);
    // Grid voxel (1, 1, 1) is frame voxel (6, 3, 1). Its inactive 7 is read as it is, not replaced
    // by the background.
    EXPECT_FLOAT_EQ(voxel(2, 1 + 5, 1 + 2, 1), 7.0f);
    // Frame x 35 is grid x 30, inside the inactive tile, so the tile's -4 is read.
    EXPECT_FLOAT_EQ(voxel(2, 30 + 5, 2, 2), -4.0f);

    // Pieces, as the nex writer takes them zone by zone (from several threads): each writes
    // exactly its own voxels. A row is 46 voxels, a slice 690.
    struct Piece
    {
        int64_t first, count;
    };
    // One z slice of the frame: 46 × 15 = 690 voxels.
    const int64_t slice = 46 * 15;
    // The pieces are: the whole frame, the first voxel, the last voxel, a run across a row end,
    // slice - 3 for 7 voxels crossing a slice boundary, one whole slice, runs spanning several
    // slices, and one nearly whole frame.
    for (const Piece p : {Piece{0, n}, Piece{0, 1}, Piece{n - 1, 1}, Piece{17, 30}, Piece{slice - 3, 7},
                          Piece{slice * 2, slice}, Piece{5 * slice + 40, 3 * slice + 11}, Piece{100, n - 150}}) {
        for (int ch : {2, 1}) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch << " voxels " << p.first << " + " << p.count);
            const ChannelStore& s = *mFrame.channelSlots[ch].store;
            // One extra float before the piece and one after it stay NaN only if copyRange writes
            // exactly count values.
            std::vector<float> piece(static_cast<size_t>(p.count + 2), NAN);
            s.copyRange(piece.data() + 1, p.first, p.count);
            EXPECT_TRUE(std::isnan(piece.front()));
            EXPECT_TRUE(std::isnan(piece.back()));
            int64_t wrong = 0;
            for (int64_t i = 0; i < p.count; ++i) wrong += piece[static_cast<size_t>(i + 1)] == s.voxel(p.first + i) ? 0 : 1;
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(VdbImportTest, NexOfSparseStoresIsTheFileOfTheSameChannelsHeldDense)
{
    // The nex writer takes sparse stores zone by zone: the file must be the one written from
    // the same voxels in dense arrays. A grid large enough for several zones, with leaves,
    // tiles, a hole at the background and a vector grid read by component.
    auto density = boxGrid<openvdb::FloatGrid>("density", Coord(-3, 0, 0), Coord(69, 47, 45), 1.0f, 0.25f);
    auto acc = density->getAccessor();
    for (int k = 0; k < 46; k += 3) {
        for (int j = 0; j < 48; j += 2) {
            // Sets every fifth x, every second y and every third z to a value that varies with
            // position, so that the zones hold different data.
            for (int i = -3; i < 70; i += 5) acc.setValue(Coord(i, j, k), 0.01f * static_cast<float>(i * j - k));
        }
    }
    // An active tile of -4 at 32..39 × 16..23 × 16..23.
    density->tree().addTile(1, Coord(32, 16, 16), -4.0f, /*active=*/true);
    // An inactive voxel holding exactly the background value.
    density->tree().setValueOff(Coord(5, 5, 5), 0.25f);
    auto vel = rampVectorGrid("vel", 1.0);
    const std::string path = write("zones.vdb", {density, vel});
    ASSERT_EQ(import(path, "2,density;4,vel(x);5,vel(y);6,vel(z);"), CacheIO::IO_OK);
    // The frame is the density box, because vel's 0..3 lies inside it: 161184 voxels.
    ASSERT_GT(mFrame.voxelCount(), 150000);
    ASSERT_TRUE(mFrame.channelSlots[2].store->sparse);
    const std::string sparseNex = mDir.file("sparse.nex");
    // The first export is taken straight from the sparse stores.
    ASSERT_EQ(mFrame.ExportNex(sparseNex.c_str(), mFrame.frameTag), CacheIO::IO_OK);

    const int64_t n = mFrame.voxelCount();
    int sparseChannels = 0;
    // For each sparse slot, the voxels are copied out before makeDense, loaded is set again, and
    // the copy is written into the new dense array.
    for (ChannelSlot& slot : mFrame.channelSlots) {
        if (!slot.loaded || slot.store == nullptr || !slot.store->sparse) continue;
        ++sparseChannels;
        std::vector<float> voxels(static_cast<size_t>(n));
        slot.store->copyTo(voxels.data(), n);
        ASSERT_TRUE(slot.makeDense(mFrame.resolution));
        slot.loaded = true;
        std::copy(voxels.begin(), voxels.end(), slot.dense());
    }
    // At least two slots must have gone through the conversion; otherwise the comparison would not
    // cover sparse stores.
    EXPECT_GE(sparseChannels, 2) << "tag word " << std::hex << mFrame.frameTag;
    const std::string denseNex = mDir.file("dense.nex");
    ASSERT_EQ(mFrame.ExportNex(denseNex.c_str(), mFrame.frameTag), CacheIO::IO_OK);
    const auto bytesOf = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::vector<char> a = bytesOf(sparseNex), b = bytesOf(denseNex);
    ASSERT_FALSE(a.empty());
    // The two files must match byte for byte.
    EXPECT_TRUE(a == b) << a.size() << " and " << b.size() << " bytes";
}

TEST_F(VdbImportTest, ExportOfImportedChannelsWritesWhatTheirVoxelsHold)
{
    // VDB to VDB: the writer copies sparse stores block by block; every voxel of the frame's
    // box must come out as the store gives it, tiles, inactive values and the background
    // outside the grid included, for scalar and vector grids, dense and sparse output.
    auto density = openvdb::FloatGrid::create(0.5f);
    density->setName("density");
    density->denseFill(openvdb::CoordBBox(Coord(-3, 0, 0), Coord(20, 9, 17)), 2.0f, /*active=*/true);
    // An active tile of -4 at 24..31 × 0..7 × 0..7, beyond the dense fill.
    density->tree().addTile(1, Coord(24, 0, 0), -4.0f, /*active=*/true);
    density->tree().setValueOff(Coord(1, 1, 1), 7.0f);
    // An active voxel holding 0, which differs from the 0.5 background.
    density->tree().setValueOn(Coord(2, 3, 4), 0.0f);
    auto vel = rampVectorGrid("vel", 1.0);
    // An active vector tile at 8..15 on each axis, outside the 0..3 ramp.
    vel->tree().addTile(1, Coord(8, 8, 8), openvdb::Vec3s(1, -2, 3), /*active=*/true);
    const std::string path = write("mixed.vdb", {density, vel});
    struct Case
    {
        const char* label;
        bool sparse;
        bool vectorVelocity;
    };
    // The first pass writes dense output with one grid per velocity component; the second writes
    // sparse output with one vector grid.
    for (const Case& c : {Case{"dense", false, false}, Case{"sparse, vector velocity", true, true}}) {
        SCOPED_TRACE(c.label);
        // The file is imported again on each pass, so each export starts from a freshly read
        // frame.
        ASSERT_EQ(import(path, "2,density;4,vel(x);5,vel(y);6,vel(z);"), CacheIO::IO_OK);
        ASSERT_TRUE(mFrame.channelSlots[2].store->sparse);
        VdbExportOptions options;
        options.sparse = c.sparse;
        options.vectorVelocity = c.vectorVelocity;
        const std::string out = mDir.file(std::string("out-") + (c.sparse ? "sparse" : "dense") + ".vdb");
        // exportFrameVDBWith is expected to return 0 here.
        ASSERT_EQ(exportFrameVDBWith(out.c_str(), mFrame, static_cast<int>(mFrame.frameTag), options), 0);

        openvdb::io::File file(out);
        file.open();
        // The exported density is read back under the name Smoke_cir. Velocity comes back either
        // as one vector grid named vel or as VelocityX_cir, VelocityY_cir and VelocityZ_cir.
        auto smoke = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("Smoke_cir"));
        ASSERT_TRUE(smoke);
        openvdb::FloatGrid::Ptr components[3];
        openvdb::Vec3SGrid::Ptr vector;
        if (c.vectorVelocity) {
            vector = openvdb::gridPtrCast<openvdb::Vec3SGrid>(file.readGrid("vel"));
            ASSERT_TRUE(vector);
        } else {
            const char* names[3] = {"VelocityX_cir", "VelocityY_cir", "VelocityZ_cir"};
            for (int a = 0; a < 3; ++a) {
                components[a] = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(names[a]));
                ASSERT_TRUE(components[a]) << names[a];
            }
        }
        file.close();

        const int nx = mFrame.resolution[0], ny = mFrame.resolution[1], nz = mFrame.resolution[2];
        int64_t mismatches = 0;
        // The exported grids are indexed by frame voxel, so frame index (i, j, k) is looked up
        // directly as Coord(i, j, k).
        for (int k = 0; k < nz; ++k) {
            for (int j = 0; j < ny; ++j) {
                for (int i = 0; i < nx; ++i) {
                    const int64_t v = i + nx * (j + static_cast<int64_t>(ny) * k);
                    const Coord ijk(i, j, k);
                    mismatches += smoke->tree().getValue(ijk) == mFrame.channelSlots[2].store->voxel(v) ? 0 : 1;
                    for (int a = 0; a < 3; ++a) {
                        // A voxel size of 1: velocity in world units is velocity in voxels.
                        const float written =
                            c.vectorVelocity ? vector->tree().getValue(ijk)[a] : components[a]->tree().getValue(ijk);
                        mismatches += written == mFrame.channelSlots[4 + a].store->voxel(v) ? 0 : 1;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Point grids

template <class ValueT, class CodecT = openvdb::points::NullCodec>
void
addAttribute(openvdb::points::PointDataGrid& grid, const openvdb::tools::PointIndexGrid& index, const char* name,
             const std::vector<ValueT>& values)
{
    using ArrayT = openvdb::points::TypedAttributeArray<ValueT, CodecT>;
    // Adds an attribute of the codec's type to every leaf, then fills it from values. The index
    // grid gives each leaf's point order, so each value lands on the point it was listed with.
    openvdb::points::appendAttribute(grid.tree(), name, ArrayT::attributeType());
    openvdb::points::populateAttribute(grid.tree(), index.tree(), name,
                                       openvdb::points::PointAttributeVector<ValueT>(values));
}

struct PointCodecCase
{
    const char* label;
    int positionCodec; ///< 0 null, 1 fixed point 16 bit, 2 truncate
    int attributeKind; ///< pscale as 0 float, 1 double, 2 float truncated to half, 3 half
    int idKind;        ///< 0 int32, 1 int64, 2 int32 truncated
};

template <class PositionCodec>
openvdb::points::PointDataGrid::Ptr
makePointGrid(const std::vector<openvdb::Vec3f>& positions, const openvdb::math::Transform& xform,
              openvdb::tools::PointIndexGrid::Ptr& index)
{
    // Wraps the positions for OpenVDB's point tools.
    const openvdb::points::PointAttributeVector<openvdb::Vec3f> wrapper(positions);
    // The index grid is returned through index so that addAttribute can fill attributes in the
    // same point order.
    index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(wrapper, xform);
    // Positions are stored with PositionCodec.
    return openvdb::points::createPointDataGrid<PositionCodec, openvdb::points::PointDataGrid>(*index, wrapper,
                                                                                               xform);
}

TEST_F(VdbImportTest, PointGridsWithAttributeCodecs)
{
    const PointCodecCase cases[] = {
        {"null codecs", 0, 0, 0},
        {"fixed point positions, double pscale, int64 ids", 1, 1, 1},
        {"truncated positions, truncated pscale and ids", 2, 2, 2},
        {"half pscale", 0, 3, 0},
    };
    // A voxel size of 0.25: world positions and sizes are divided by it to get frame voxel units.
    const double vs = 0.25;
    const auto xform = openvdb::math::Transform::createLinearTransform(vs);
    std::vector<openvdb::Vec3f> positions;
    // 300 points spread along a line.
    for (int i = 0; i < 300; ++i) positions.emplace_back(0.1f * i, -0.05f * i, 0.5f + 0.01f * i);
    std::vector<float> pscale(positions.size(), 0.5f);
    std::vector<openvdb::Vec3f> velocity(positions.size(), openvdb::Vec3f(1, 2, 3));

    for (const PointCodecCase& c : cases) {
        SCOPED_TRACE(c.label);
        openvdb::tools::PointIndexGrid::Ptr index;
        openvdb::points::PointDataGrid::Ptr grid;
        // Each case's positionCodec picks the template argument.
        if (c.positionCodec == 0) grid = makePointGrid<openvdb::points::NullCodec>(positions, *xform, index);
        if (c.positionCodec == 1) grid = makePointGrid<openvdb::points::FixedPointCodec<false>>(positions, *xform, index);
        if (c.positionCodec == 2) grid = makePointGrid<openvdb::points::TruncateCodec>(positions, *xform, index);
        grid->setName("particles");
        // The identifiers follow the order of the index grid, which is what we read back.
        std::vector<int32_t> ids32(positions.size());
        std::vector<int64_t> ids64(positions.size());
        for (size_t i = 0; i < positions.size(); ++i) {
            // 32-bit ids run from -100 to 199. The 64-bit ids are 2^40 + i, beyond int32 range.
            ids32[i] = static_cast<int32_t>(i) - 100;
            ids64[i] = (int64_t(1) << 40) + static_cast<int64_t>(i);
        }
        addAttribute<openvdb::Vec3f>(*grid, *index, "v", velocity);
        if (c.attributeKind == 0) addAttribute<float>(*grid, *index, "pscale", pscale);
        if (c.attributeKind == 1) addAttribute<double>(*grid, *index, "pscale", std::vector<double>(pscale.size(), 0.5));
        if (c.attributeKind == 2) addAttribute<float, openvdb::points::TruncateCodec>(*grid, *index, "pscale", pscale);
        if (c.attributeKind == 3) {
            addAttribute<openvdb::math::half>(*grid, *index, "pscale",
                                              std::vector<openvdb::math::half>(pscale.size(), 0.5f));
        }
        if (c.idKind == 0) addAttribute<int32_t>(*grid, *index, "id", ids32);
        if (c.idKind == 1) addAttribute<int64_t>(*grid, *index, "id", ids64);
        if (c.idKind == 2) addAttribute<int32_t, openvdb::points::TruncateCodec>(*grid, *index, "id", ids32);
        const std::string path = write("points.vdb", {grid});

        // The mapping is empty, yet the point grid is still read as a particle group.
        ASSERT_EQ(import(path, ""), CacheIO::IO_OK);
        ASSERT_EQ(mFrame.groups.count, 1);
        CirrexFrameData::PGroup& group = mFrame.groups[0];
        EXPECT_STREQ(group.getGroupName(), "particles");
        EXPECT_EQ(group.count, static_cast<int32_t>(positions.size()));
        EXPECT_EQ(group.flags, 0x60000);
        // The expected mask is the same across all four codec cases.
        EXPECT_EQ(group.channelMask, 0x1 | 0x2 | 0x4 | 0x400);
        const auto* p = reinterpret_cast<const float*>(group.decodedData(kParticlePosition, false)->data);
        const auto* s = reinterpret_cast<const float*>(group.decodedData(kParticleSize, false)->data);
        const auto* v = reinterpret_cast<const float*>(group.decodedData(kParticleVelocity, false)->data);
        // Ids are read back as int64 in every case, including the 32-bit sources.
        const auto* id = reinterpret_cast<const int64_t*>(group.decodedData(kParticleId, false)->data);
        // Every point comes back, at its world position in frame voxel space, with its id.
        const double tolerance = c.positionCodec == 2 ? 2e-3 : (c.positionCodec == 1 ? 1e-3 : 1e-4);
        std::vector<bool> seen(positions.size(), false);
        for (size_t n = 0; n < positions.size(); ++n) {
            // Recovers the source index: the 64-bit id minus 2^40, or the 32-bit id plus 100.
            const int64_t k = c.idKind == 1 ? id[n] - (int64_t(1) << 40) : id[n] + 100;
            ASSERT_GE(k, 0);
            ASSERT_LT(k, static_cast<int64_t>(positions.size()));
            // seen marks each source index once. 300 reads, all in range and none repeated, mean
            // that each point came back exactly once.
            EXPECT_FALSE(seen[static_cast<size_t>(k)]);
            seen[static_cast<size_t>(k)] = true;
            const auto expected = toFrameVoxel(positions[static_cast<size_t>(k)]);
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[3 * n + a], expected[a], tolerance / vs);
            // A pscale of 0.5 in world units is 0.5 / 0.25 = 2 voxels.
            EXPECT_FLOAT_EQ(s[n], 2.0f); // 0.5 / vs
            // The y component of the source velocity (1, 2, 3) reads as 2.
            EXPECT_FLOAT_EQ(v[3 * n + 1], 2.0f);
        }
    }
}

TEST_F(VdbImportTest, UniformPointAttributesAndHeaderOnlyGroups)
{
    const auto xform = openvdb::math::Transform::createLinearTransform(1.0);
    // Two points share a leaf near the origin; the third, at (20, 20, 20), lands in another leaf.
    std::vector<openvdb::Vec3f> positions = {{0.1f, 0.1f, 0.1f}, {0.2f, 0.3f, 0.4f}, {20, 20, 20}};
    openvdb::tools::PointIndexGrid::Ptr index;
    auto grid = makePointGrid<openvdb::points::NullCodec>(positions, *xform, index);
    grid->setName("sparks");
    addAttribute<float>(*grid, *index, "age", std::vector<float>(3, 1.5f));
    // Collapses each leaf's age array to one uniform value, which the import has to expand per
    // point.
    for (auto leaf = grid->tree().beginLeaf(); leaf; ++leaf) {
        openvdb::points::AttributeWriteHandle<float>(leaf->attributeArray(leaf->attributeSet().descriptor().find("age")))
            .collapse(1.5f);
    }
    const std::string path = write("uniform.vdb", {grid});
    ASSERT_EQ(import(path, ""), CacheIO::IO_OK);
    ASSERT_EQ(mFrame.groups.count, 1);
    // The mask here differs from the codec test, since this grid has only positions and age.
    EXPECT_EQ(mFrame.groups[0].channelMask, 0x1 | 0x8);
    const auto* age = reinterpret_cast<const float*>(mFrame.groups[0].decodedData(kParticleAge, false)->data);
    // All three points get the uniform 1.5.
    for (int n = 0; n < 3; ++n) EXPECT_FLOAT_EQ(age[n], 1.5f);

    // A header-only read fills in the count and the mask but decodes no position data.
    ASSERT_EQ(import(path, "", /*headerOnly=*/true), CacheIO::IO_OK);
    ASSERT_EQ(mFrame.groups.count, 1);
    EXPECT_EQ(mFrame.groups[0].count, 3);
    EXPECT_EQ(mFrame.groups[0].channelMask, 0x1 | 0x8);
    EXPECT_FALSE(mFrame.groups[0].channelHasData(kParticlePosition));
}

// ---------------------------------------------------------------------------------------
// Damaged files

TEST_F(VdbImportTest, DamagedFilesAreRefusedWithoutACrash)
{
    auto grid = boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(20), 1.0f);
    const std::string good = write("good.vdb", {grid});
    // Reads the written file back whole, so that copies of it can be damaged.
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ensures the offsets used below, up to 120 and size - 40, lie inside the file.
    ASSERT_GT(bytes.size(), 200u);

    struct Case
    {
        const char* label;
        std::string content;
        int expected;
    };
    std::string badMagic = bytes;
    // Damages the first byte of the magic.
    badMagic[0] = 'X';
    std::string hugeMetaCount = bytes;
    // The metadata count follows the 8-byte magic, version, library version, offsets flag
    // and the 36-character uuid.
    const size_t metaCount = 8 + 4 + 8 + 1 + 36;
    // The count sits at offset 8 + 4 + 8 + 1 + 36 = 57, and the four bytes written there make it
    // huge.
    std::memset(&hugeMetaCount[metaCount], 0x7f, 4);
    // Empty and bad-magic files give IO_NOT_FOUND, while files with a correct magic that break
    // further in give IO_VDB_ERROR.
    const Case cases[] = {
        {"empty file", std::string(), CacheIO::IO_NOT_FOUND},
        {"bad magic", badMagic, CacheIO::IO_NOT_FOUND},
        {"cut inside the header", bytes.substr(0, 30), CacheIO::IO_VDB_ERROR},
        {"cut inside the descriptors", bytes.substr(0, 120), CacheIO::IO_VDB_ERROR},
        {"cut inside the grid data", bytes.substr(0, bytes.size() - 40), CacheIO::IO_VDB_ERROR},
        {"huge metadata count", hugeMetaCount, CacheIO::IO_VDB_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = mDir.file("damaged.vdb");
        // Each case overwrites damaged.vdb.
        std::ofstream(path, std::ios::binary).write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        EXPECT_EQ(import(path, "2,density;"), c.expected);
    }
    // A path that was never written is reported as not found.
    EXPECT_EQ(import(mDir.file("missing.vdb"), "2,density;"), CacheIO::IO_NOT_FOUND);
}

/// A thread manager and a default thread count for the length of a test; both restored.
class ThreadsForTest
{
public:
    // Sets the default thread count, then installs the member manager as the global one.
    explicit ThreadsForTest(int threads)
    {
        ZUtils::setDefaultNumThreads(threads);
        CIRUtils::setGlobalThreadManager(&mManager);
    }
    // Releases the global manager before mManager is destroyed at the end of this destructor, then
    // resets the default count to 0.
    ~ThreadsForTest()
    {
        CIRUtils::releaseGlobalThreadManager();
        ZUtils::setDefaultNumThreads(0);
    }

private:
    // Owned by this object, so the global pointer stays valid for as long as the object lives.
    ZUtils::WinThreadManager mManager;
};

/// What a frame holds after an import: its layout, every voxel of every channel, its groups'
/// counts and positions, and the result and failure reason of the import.
struct ImportedFrame
{
    // Stays -1 until it is set from the import's result.
    int result = -1;
    std::string reason;
    // Resolution x, y and z, followed by the 12 transform floats.
    std::vector<float> layout;
    // One vector per loaded channel: its channel number, then every voxel. A channel that lands in
    // the wrong slot therefore also compares unequal.
    std::vector<std::vector<float>> channels;
    // One vector per particle group: its count, then its position floats if there are any.
    std::vector<std::vector<float>> positions;

    bool operator==(const ImportedFrame& o) const
    {
        // Every field must match, the text of the failure reason included.
        return result == o.result && reason == o.reason && layout == o.layout && channels == o.channels &&
               positions == o.positions;
    }
};

ImportedFrame
importWithThreads(const std::string& path, const char* mapping, int threads)
{
    // Lives until the return, so the whole import and the reads after it run under the chosen
    // thread count.
    ThreadsForTest setting(threads);
    // A fresh frame, so nothing carries over from an earlier run.
    CirrexFrameData frame;
    ImportedFrame r;
    // Cleared first, so that reason holds only this import's failure.
    nex::clearFailureReason();
    r.result = CacheIO::importFrameVDBWithMappings(path.c_str(), &frame, mapping, false, -1, &importFrameVDB);
    r.reason = nex::failureReason();
    for (int a = 0; a < 3; ++a) r.layout.push_back(static_cast<float>(frame.resolution[a]));
    r.layout.insert(r.layout.end(), frame.transform, frame.transform + 12);
    const int64_t n = frame.voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        const ChannelSlot& slot = frame.channelSlots[ch];
        if (!slot.loaded || slot.store == nullptr) continue;
        std::vector<float> values{static_cast<float>(ch)};
        // Reads every index through voxel, so sparse and dense stores are compared the same way.
        for (int64_t i = 0; i < n; ++i) values.push_back(slot.store->voxel(i));
        r.channels.push_back(values);
    }
    for (int g = 0; g < frame.groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame.groups[g];
        std::vector<float> p{static_cast<float>(group.count)};
        if (const CIRUtils::ByteArray* data = group.decodedData(kParticlePosition, false)) {
            const auto* xyz = reinterpret_cast<const float*>(data->data);
            // count is in bytes, four per float.
            p.insert(p.end(), xyz, xyz + data->count / 4);
        }
        r.positions.push_back(p);
    }
    return r;
}

TEST_F(VdbImportTest, GridsReadSideBySideGiveTheFrameOfGridsReadInTurn)
{
    // Grids of several sizes and kinds, two of one name, an empty one and a point grid: the
    // grids read by several threads must be the same grids in the same places.
    auto first = boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(3), 1.0f);
    // A second, larger grid named density, holding 2.
    auto second = boxGrid<openvdb::FloatGrid>("density", Coord(-8), Coord(30), 2.0f);
    auto temperature = boxGrid<openvdb::FloatGrid>("temperature", Coord(2), Coord(40), 5.0f, -1.0f);
    // Has no active voxel; it is mapped to channel 7 but is not selected.
    auto flame = openvdb::FloatGrid::create();
    flame->setName("flame");
    const auto xform = openvdb::math::Transform::createLinearTransform(1.0);
    std::vector<openvdb::Vec3f> positions;
    for (int i = 0; i < 500; ++i) positions.emplace_back(0.07f * i, 0.03f * i, 20.0f - 0.02f * i);
    openvdb::tools::PointIndexGrid::Ptr index;
    auto points = makePointGrid<openvdb::points::NullCodec>(positions, *xform, index);
    points->setName("sparks");
    // The two density grids sit apart, with other grids between them, among grids of several
    // sizes.
    openvdb::GridPtrVec grids{first, temperature, rampVectorGrid("vel", 1.0), second, flame, points};
    // density[1] selects the second density grid in file order.
    const char* mapping = "2,density;3,temperature;4,vel(x);5,vel(y);6,vel(z);7,flame;8,density[1];";
    for (bool literalDuplicateName : {false, true}) {
        SCOPED_TRACE(literalDuplicateName ? "a grid named as the second density's number" : "distinct names");
        // The library calls the second "density" "density[1]"; a grid of that very name can
        // only be told apart from it by the library's own reading.
        if (literalDuplicateName) grids.push_back(boxGrid<openvdb::FloatGrid>("density[1]", Coord(5), Coord(6), 7.0f));
        const std::string path = write("many.vdb", grids);
        // The single-threaded read is the reference.
        const ImportedFrame inTurn = importWithThreads(path, mapping, 1);
        ASSERT_EQ(inTurn.result, CacheIO::IO_OK) << inTurn.reason;
        // The grid literally named density[1] adds one loaded channel over the first pass.
        EXPECT_EQ(inTurn.channels.size(), literalDuplicateName ? 6u : 5u);
        EXPECT_EQ(inTurn.positions.size(), 1u);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            // Each thread count must give an equal frame: same result, reason, layout, channels
            // and positions.
            EXPECT_TRUE(importWithThreads(path, mapping, threads) == inTurn);
        }
    }
}

TEST_F(VdbImportTest, AGridThatFailsAmongGridsReadSideBySideFailsTheImportAsInTurn)
{
    // A transform that no reader knows, in the second of three grids: the library opens the
    // file and fails on that grid only.
    const std::string path = write("unknown.vdb", {boxGrid<openvdb::FloatGrid>("alpha", Coord(0), Coord(9), 1.0f),
                                                   boxGrid<openvdb::FloatGrid>("beta", Coord(0), Coord(9), 2.0f),
                                                   boxGrid<openvdb::FloatGrid>("gamma", Coord(0), Coord(9), 3.0f)});
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string map = "UniformScaleMap";
    // The search starts one past the first match, so at is the second grid's transform name.
    const size_t at = bytes.find(map, bytes.find(map) + 1);
    ASSERT_NE(at, std::string::npos);
    // A third match confirms that each grid wrote its own transform.
    ASSERT_NE(bytes.find(map, at + 1), std::string::npos) << "three grids, three transforms";
    // Changes the last letter, p, to X, giving UniformScaleMaX.
    bytes[at + map.size() - 1] = 'X';
    // Truncates the file and rewrites it with the altered bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const ImportedFrame inTurn = importWithThreads(path, "2,alpha;3,beta;4,gamma;", 1);
    EXPECT_EQ(inTurn.result, CacheIO::IO_VDB_ERROR) << inTurn.reason;
    // The failure reason names the unknown transform.
    EXPECT_NE(inTurn.reason.find("UniformScaleMaX"), std::string::npos) << inTurn.reason;
    for (int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        // Multi-threaded reads must fail the same way, with the same reason and an equal frame.
        EXPECT_TRUE(importWithThreads(path, "2,alpha;3,beta;4,gamma;", threads) == inTurn);
    }
}

TEST_F(VdbImportTest, DiscoveryListsScalarAndVectorGrids)
{
    openvdb::tools::PointIndexGrid::Ptr index;
    const std::vector<openvdb::Vec3f> positions = {{0, 0, 0}};
    // A single point, so the point grid exists in the file but has to stay out of the channel
    // list.
    auto points = makePointGrid<openvdb::points::NullCodec>(positions, *openvdb::math::Transform::createLinearTransform(1.0),
                                                            index);
    const std::string path = write("discover.vdb", {boxGrid<openvdb::FloatGrid>("density", Coord(0), Coord(1), 1.0f),
                                                    rampVectorGrid("vel", 1.0), points});
    CacheIO::AvailableChannelList found;
    ASSERT_EQ(discoverVDBChannels(path.c_str(), found), 0);
    // Density plus the three vel components; the point grid adds no entry.
    ASSERT_EQ(found.count, 4);
    EXPECT_STREQ(found[0].name.c_str(), "density");
    // 0 for a scalar grid, 1 for a vector component.
    EXPECT_EQ(found[0].isVectorComponent, 0);
    EXPECT_STREQ(found[1].name.c_str(), "vel(x)");
    EXPECT_STREQ(found[3].name.c_str(), "vel(z)");
    EXPECT_EQ(found[3].isVectorComponent, 1);
    // A file that does not exist gives 7 rather than 0.
    EXPECT_EQ(discoverVDBChannels(mDir.file("none.vdb").c_str(), found), 7);
}

} // namespace
