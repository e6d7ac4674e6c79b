// Writes the foreign files of the Python module's suite that Python cannot write itself:
// a VDB file with a point data grid (OpenVDB's Python module has no points), and one Field3D
// file in each container (HDF5 and Ogawa), described once in Field3D's own layout.
//
//   python_fixtures DIR
//
// DIR/points.vdb      grid "density" (float, 1.5 over index box (0,0,0)-(3,2,1)) and point grid
//                     "sparks": 50 points, voxel size 0.25, at world (0.1 n, 0.2 + 0.01 n,
//                     -0.05 n) for n = 0..49, attributes "id" (int64, 1000 + n) and "v" (vec3f,
//                     (n, 2, -1))
// DIR/layers_hdf5.f3d, DIR/layers_ogawa.f3d
//                     one partition "fire.0", matrix mapping scale (4, 3, 2) then translate
//                     (1, 2, 3) over extents (0,0,0)-(7,5,3) (voxel size 0.5 on every axis);
//                     "density": dense float, value i + 10 j + 100 k; "temperature": dense
//                     half, value 0.25 (i + j + k)
#include "tests/f3d/F3dTestFiles.h"

#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/PointIndexGrid.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

template <class ValueT>
void
addAttribute(openvdb::points::PointDataGrid& grid, const openvdb::tools::PointIndexGrid& index, const char* name,
             const std::vector<ValueT>& values)
{
    using ArrayT = openvdb::points::TypedAttributeArray<ValueT>;
    openvdb::points::appendAttribute(grid.tree(), name, ArrayT::attributeType());
    openvdb::points::populateAttribute(grid.tree(), index.tree(), name,
                                       openvdb::points::PointAttributeVector<ValueT>(values));
}

bool
writePoints(const std::string& path)
{
    const auto xform = openvdb::math::Transform::createLinearTransform(0.25);
    std::vector<openvdb::Vec3f> positions;
    std::vector<int64_t> ids;
    std::vector<openvdb::Vec3f> velocities;
    for (int n = 0; n < 50; ++n) {
        positions.emplace_back(0.1f * n, 0.2f + 0.01f * n, -0.05f * n);
        ids.push_back(1000 + n);
        velocities.emplace_back(static_cast<float>(n), 2.0f, -1.0f);
    }
    const openvdb::points::PointAttributeVector<openvdb::Vec3f> wrapper(positions);
    auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(wrapper, *xform);
    auto points = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
        *index, wrapper, *xform);
    points->setName("sparks");
    addAttribute<int64_t>(*points, *index, "id", ids);
    addAttribute<openvdb::Vec3f>(*points, *index, "v", velocities);

    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    density->setTransform(xform);
    density->sparseFill(openvdb::CoordBBox(openvdb::Coord(0, 0, 0), openvdb::Coord(3, 2, 1)), 1.5f, true);
    try {
        openvdb::io::File(path).write({density, points});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "python_fixtures: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

f3dtest::FileDesc
layers()
{
    using namespace f3dtest;
    LayerDesc density;
    density.name = "density";
    density.kind = FieldKind::kDense;
    density.type = ValueType::kFloat;
    density.extents = density.dataWindow = box(0, 0, 0, 7, 5, 3);
    density.value = [](int i, int j, int k, int) { return i + 10.0 * j + 100.0 * k; };
    LayerDesc temperature = density;
    temperature.name = "temperature";
    temperature.type = ValueType::kHalf;
    temperature.value = [](int i, int j, int k, int) { return 0.25 * (i + j + k); };
    MappingDesc mapping;
    mapping.samples = {{0.0f, scaleMatrix(4, 3, 2) * translateMatrix(1, 2, 3)}};
    return {{"fire.0", mapping, {density, temperature}}};
}

} // namespace

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: python_fixtures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    openvdb::initialize();
    bool ok = writePoints(dir + "/points.vdb");
    ok = f3dtest::writeHdf5(dir + "/layers_hdf5.f3d", layers()) && ok;
    ok = f3dtest::writeOgawa(dir + "/layers_ogawa.f3d", layers()) && ok;
    return ok ? 0 : 1;
}
