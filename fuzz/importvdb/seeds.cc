// Writes the seed corpus of fuzz_importvdb: small VDB files written by OpenVDB itself (not by
// our export), each a few kilobytes, covering what the import reads differently: a float grid
// with leaves and an active tile, a vector velocity grid, a grid stored as half floats with
// zip compression, an int32 grid, a double grid, a point data grid with velocity, pscale and
// ids, a point grid with compressed positions and 32-bit ids, and a file marked as our own.
//   importvdb_seeds <directory>
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbImport.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using openvdb::Coord;

openvdb::math::Transform::Ptr
transform(double voxelSize)
{
    return openvdb::math::Transform::createLinearTransform(voxelSize);
}

template <class GridT>
typename GridT::Ptr
named(const char* name, typename GridT::ValueType background, double voxelSize)
{
    typename GridT::Ptr grid = GridT::create(background);
    grid->setName(name);
    grid->setTransform(transform(voxelSize));
    return grid;
}

/// A small blob of density: a few leaves of varying values.
openvdb::FloatGrid::Ptr
density(const char* name, double voxelSize)
{
    auto grid = named<openvdb::FloatGrid>(name, 0.0f, voxelSize);
    for (int z = 0; z < 10; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 12; ++x) grid->tree().setValueOn(Coord(x, y, z), 0.01f * static_cast<float>(x + y * z));
    return grid;
}

template <class PositionCodec>
openvdb::points::PointDataGrid::Ptr
points(const char* name, int count, bool wideIds)
{
    std::vector<openvdb::Vec3f> positions, velocities;
    std::vector<float> pscale;
    std::vector<int64_t> ids64;
    std::vector<int32_t> ids32;
    for (int i = 0; i < count; ++i) {
        positions.emplace_back(0.11f * static_cast<float>(i % 7), 0.07f * static_cast<float>(i % 5), 0.05f * i);
        velocities.emplace_back(1.0f, -0.5f * static_cast<float>(i % 3), 0.25f);
        pscale.push_back(0.02f + 0.001f * static_cast<float>(i));
        ids64.push_back(int64_t{1} << 40 | i);
        ids32.push_back(1000 + i);
    }
    auto xform = transform(0.1);
    const openvdb::points::PointAttributeVector<openvdb::Vec3f> wrapper(positions);
    auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(wrapper, *xform);
    auto grid = openvdb::points::createPointDataGrid<PositionCodec, openvdb::points::PointDataGrid>(*index, wrapper,
                                                                                                   *xform);
    grid->setName(name);
    using namespace openvdb::points;
    appendAttribute(grid->tree(), "v", TypedAttributeArray<openvdb::Vec3f>::attributeType());
    populateAttribute(grid->tree(), index->tree(), "v", PointAttributeVector<openvdb::Vec3f>(velocities));
    appendAttribute(grid->tree(), "pscale", TypedAttributeArray<float, TruncateCodec>::attributeType());
    populateAttribute(grid->tree(), index->tree(), "pscale", PointAttributeVector<float>(pscale));
    if (wideIds) {
        appendAttribute(grid->tree(), "id", TypedAttributeArray<int64_t>::attributeType());
        populateAttribute(grid->tree(), index->tree(), "id", PointAttributeVector<int64_t>(ids64));
    } else {
        appendAttribute(grid->tree(), "id", TypedAttributeArray<int32_t>::attributeType());
        populateAttribute(grid->tree(), index->tree(), "id", PointAttributeVector<int32_t>(ids32));
    }
    return grid;
}

bool
write(const std::string& dir, const char* name, const openvdb::GridPtrVec& grids,
      const openvdb::MetaMap& meta = openvdb::MetaMap(), uint32_t compression = openvdb::io::COMPRESS_ACTIVE_MASK |
                                                                                 openvdb::io::COMPRESS_BLOSC)
{
    const std::string path = dir + "/" + name;
    try {
        openvdb::io::File file(path);
        file.setCompression(compression);
        file.write(grids, meta);
        file.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

} // namespace

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    installVdbImport();
    const std::string dir = argv[1];
    bool ok = true;

    // One grid per file: the masks of a grid's top node alone take 8 KB.
    // 1) A float grid of leaves, an active tile and a non-zero background.
    {
        auto grid = density("density", 0.1);
        grid->tree().addTile(1, Coord(64, 0, 0), 0.5f, true);
        grid->tree().setValueOff(Coord(1, 1, 1), 0.25f);
        ok &= write(dir, "float-grid.vdb", {grid});
    }
    // 2) A vector velocity grid.
    {
        auto vel = named<openvdb::Vec3SGrid>("vel", openvdb::Vec3s(0.0f), 0.2);
        for (int z = 0; z < 6; ++z)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x)
                    vel->tree().setValueOn(Coord(x, y, z), openvdb::Vec3s(0.1f * x, -0.2f * y, 0.3f * z));
        ok &= write(dir, "vector-velocity.vdb", {vel});
    }
    // 3) Half-float storage with zip compression, the layout older writers use.
    {
        auto grid = density("smoke", 0.5);
        grid->setSaveFloatAsHalf(true);
        ok &= write(dir, "half-zip.vdb", {grid}, openvdb::MetaMap(), openvdb::io::COMPRESS_ZIP);
    }
    // 4) Integer and double grids.
    {
        auto flags = named<openvdb::Int32Grid>("flags", 3, 0.1);
        for (int x = 0; x < 6; ++x) flags->tree().setValueOn(Coord(x, 1, 2), x * 11);
        ok &= write(dir, "int32.vdb", {flags}, openvdb::MetaMap(), openvdb::io::COMPRESS_ZIP);
        auto fuel = named<openvdb::DoubleGrid>("fuel", 0.0, 0.1);
        for (int x = 0; x < 20; ++x) fuel->tree().setValueOn(Coord(x, x / 2, 1), 0.5 * x);
        ok &= write(dir, "double.vdb", {fuel}, openvdb::MetaMap(), openvdb::io::COMPRESS_ZIP);
    }
    // 5) Points with velocity, a truncated pscale and 64-bit ids.
    ok &= write(dir, "points.vdb", {points<openvdb::points::NullCodec>("sparks", 60, true)});
    // 6) Points with fixed-point positions and 32-bit ids.
    ok &= write(dir, "points-fixed.vdb", {points<openvdb::points::FixedPointCodec<false>>("smoke_pts", 25, false)});
    // 7) A file marked as written by this system, with its frame tag.
    {
        openvdb::MetaMap meta;
        meta.insertMeta("CirrexVDBVer", openvdb::Int32Metadata(0));
        meta.insertMeta("CirrexFrameTag", openvdb::Int32Metadata(0x31));
        ok &= write(dir, "own-file.vdb", {density("density", 0.1)}, meta);
    }
    return ok ? 0 : 1;
}
