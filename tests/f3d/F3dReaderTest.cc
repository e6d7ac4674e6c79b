// Reading Field3D files of both containers: every field kind and value type comes back voxel
// for voxel, layers are listed in file order with their partitions, voxels land where
// Field3D's mapping puts their centres, and files that are not Field3D files or are damaged
// give a clear error.
#include "plugins/f3dbridge/F3dFile.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

using namespace f3dtest;
using f3d::Container;
using f3d::ErrorCode;

namespace {

// The two containers a Field3D file can use; every test that loops over kFlavours writes the same
// description into both.
enum class Flavour { kHdf5, kOgawa };

const char*
flavourName(Flavour f)
{
    return f == Flavour::kHdf5 ? "HDF5" : "Ogawa";
}

constexpr Flavour kFlavours[] = {Flavour::kHdf5, Flavour::kOgawa};

bool
write(Flavour flavour, const std::string& path, const FileDesc& desc)
{
    return flavour == Flavour::kHdf5 ? writeHdf5(path, desc) : writeOgawa(path, desc);
}

/// Values exact in half for indices within +-64: multiples of 1/4 below 512.
double
ramp(int i, int j, int k, int c)
{
    // For example, ramp(-2, -1, 0, 0) = 0.25 * (-2 - 3) = -1.25 at the first voxel of layerOf's
    // window, and each further component adds 16.
    return 0.25 * (i + 3 * j + 5 * k) + 16 * c;
}

LayerDesc
layerOf(FieldKind kind, ValueType type, int components)
{
    LayerDesc layer;
    layer.kind = kind;
    layer.type = type;
    // MAC layers always get three components, whatever the caller passes.
    layer.components = kind == FieldKind::kMac ? 3 : components;
    // The extents are 14 x 12 x 10 voxels, larger than the window on every side.
    layer.extents = box(-4, -3, -2, 9, 8, 7);
    layer.dataWindow = box(-2, -1, 0, 8, 4, 4); // 11 x 6 x 5: edge blocks on every axis
    layer.value = ramp;
    // Blocks 1, 4, 7 and so on are left unallocated, so their voxels must come back as the empty
    // value.
    layer.allocated = [](int64_t b) { return b % 3 != 1; };
    // For block 1 the empty value is 0.5 * 1 - 3 = -2.5 for component 0 and -1.5 for component 1.
    layer.emptyValue = [](int64_t b, int c) { return 0.5 * static_cast<double>(b) - 3 + c; };
    return layer;
}

FileDesc
oneLayer(const LayerDesc& layer, const MappingDesc& mapping = MappingDesc())
{
    // One partition in group fluid.0 holding the given layer and mapping.
    PartitionDesc p;
    p.group = "fluid.0";
    p.mapping = mapping;
    p.layers.push_back(layer);
    return {p};
}

void
expectSameArrays(const std::vector<std::vector<float>>& expected, const std::vector<std::vector<float>>& got)
{
    // A size mismatch stops the check through ASSERT before any element is compared.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t c = 0; c < expected.size(); ++c) {
        ASSERT_EQ(expected[c].size(), got[c].size());
        size_t bad = 0;
        for (size_t i = 0; i < expected[c].size(); ++i) {
            // Compares bit patterns, so -0 and +0 differ. bad++ runs only once memcmp has found a
            // difference, so bad counts every bad voxel while only the first five are printed.
            if (std::memcmp(&expected[c][i], &got[c][i], 4) != 0 && bad++ < 5) {
                ADD_FAILURE() << "component " << c << " voxel " << i << ": expected " << expected[c][i]
                              << ", got " << got[c][i];
            }
        }
        EXPECT_EQ(bad, 0u) << "component " << c;
    }
}

class F3dReader : public ::testing::Test
{
protected:
    nextest::TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Field kinds and value types

TEST_F(F3dReader, everyKindTypeAndComponentCountReadsBackVoxelForVoxel)
{
    struct Case
    {
        const char* name;
        FieldKind kind;
        ValueType type;
        int components;
        bool compressed;
        int blockOrder;
    };
    // Block order n gives blocks of 2^n voxels per side: order 4 makes 16, enough to hold the
    // whole 11 x 6 x 5 window in one block, while order 1 makes many blocks of 2.
    const Case cases[] = {
        {"dense float", FieldKind::kDense, ValueType::kFloat, 1, false, 2},
        {"dense float deflated", FieldKind::kDense, ValueType::kFloat, 1, true, 2},
        {"dense half", FieldKind::kDense, ValueType::kHalf, 1, true, 2},
        {"dense double", FieldKind::kDense, ValueType::kDouble, 1, false, 2},
        {"dense float vector", FieldKind::kDense, ValueType::kFloat, 3, true, 2},
        {"dense half vector", FieldKind::kDense, ValueType::kHalf, 3, false, 2},
        {"dense double vector", FieldKind::kDense, ValueType::kDouble, 3, true, 2},
        {"sparse float", FieldKind::kSparse, ValueType::kFloat, 1, true, 2},
        {"sparse float raw blocks", FieldKind::kSparse, ValueType::kFloat, 1, false, 2},
        {"sparse half vector", FieldKind::kSparse, ValueType::kHalf, 3, true, 2},
        {"sparse double", FieldKind::kSparse, ValueType::kDouble, 1, true, 1},
        {"sparse double vector, one block", FieldKind::kSparse, ValueType::kDouble, 3, false, 4},
        {"MAC float", FieldKind::kMac, ValueType::kFloat, 3, false, 2},
        {"MAC half", FieldKind::kMac, ValueType::kHalf, 3, true, 2},
        {"MAC double", FieldKind::kMac, ValueType::kDouble, 3, true, 2},
    };
    for (Flavour flavour : kFlavours) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flavourName(flavour)) + ", " + c.name);
            LayerDesc layer = layerOf(c.kind, c.type, c.components);
            layer.compressed = c.compressed;
            layer.blockOrder = c.blockOrder;
            // Each case overwrites the same file.
            const std::string path = dir.file("layer.f3d");
            ASSERT_TRUE(write(flavour, path, oneLayer(layer)));

            std::vector<ReadLayer> read;
            f3d::Error error;
            ASSERT_TRUE(readAll(path, read, error)) << error.message;
            ASSERT_EQ(read.size(), 1u);
            const f3d::LayerInfo& info = read[0].info;
            EXPECT_EQ(info.kind, c.kind);
            EXPECT_EQ(info.valueType, c.type);
            EXPECT_EQ(info.components, layer.components);
            // Boxes are compared byte for byte, so every bound must match.
            EXPECT_EQ(std::memcmp(&info.extents, &layer.extents, sizeof(f3d::Box)), 0);
            EXPECT_EQ(std::memcmp(&info.dataWindow, &layer.dataWindow, sizeof(f3d::Box)), 0);
            // The window holds 11 * 6 * 5 = 330 voxels.
            EXPECT_EQ(info.voxelCount(), 11 * 6 * 5);
            if (c.kind == FieldKind::kSparse) {
                // Only sparse layers record a block order, so it is checked only for them.
                EXPECT_EQ(info.blockOrder, c.blockOrder);
            }
            expectSameArrays(expectedArrays(layer), read[0].values);
        }
    }
}

TEST_F(F3dReader, sparseLayersWithoutAllocatedBlocksOrWithAllOfThemRead)
{
    for (Flavour flavour : kFlavours) {
        for (bool all : {false, true}) {
            SCOPED_TRACE(std::string(flavourName(flavour)) +
                         (all ? ", every block allocated" : ", no block allocated"));
            LayerDesc layer = layerOf(FieldKind::kSparse, ValueType::kFloat, 1);
            // Replaces layerOf's every-third pattern with all blocks allocated or none.
            layer.allocated = [all](int64_t) { return all; };
            const std::string path = dir.file("sparse.f3d");
            ASSERT_TRUE(write(flavour, path, oneLayer(layer)));
            std::vector<ReadLayer> read;
            f3d::Error error;
            ASSERT_TRUE(readAll(path, read, error)) << error.message;
            ASSERT_EQ(read.size(), 1u);
            expectSameArrays(expectedArrays(layer), read[0].values);
        }
    }
}

TEST_F(F3dReader, halfValuesConvertExactlyIncludingSubnormalsInfinitiesAndNegativeZero)
{
    // The smallest and largest half subnormals, the smallest normal, the largest finite values of
    // plus and minus 65504, negative zero, both infinities and two ordinary values.
    const float specials[] = {0x1p-24f, -0x1p-24f, 0x1.ff8p-15f, 0x1p-14f, 65504.0f, -65504.0f,
                              -0.0f,    INFINITY,  -INFINITY,    1.0f,     -2.0f};
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        LayerDesc layer = layerOf(FieldKind::kDense, ValueType::kHalf, 1);
        // An 11 x 1 x 1 window, one voxel for each special value.
        layer.dataWindow = box(0, 0, 0, 10, 0, 0);
        layer.extents = layer.dataWindow;
        layer.value = [&specials](int i, int, int, int) { return static_cast<double>(specials[i]); };
        const std::string path = dir.file("half.f3d");
        ASSERT_TRUE(write(flavour, path, oneLayer(layer)));
        std::vector<ReadLayer> read;
        f3d::Error error;
        ASSERT_TRUE(readAll(path, read, error)) << error.message;
        for (int i = 0; i < 11; ++i) {
            // Compared by bits, so -0.0 must keep its sign.
            EXPECT_EQ(std::memcmp(&read[0].values[0][i], &specials[i], 4), 0)
                << specials[i] << " read as " << read[0].values[0][i];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(F3dReader, layersOfSeveralPartitionsAreListedInFileOrderWithRepeatedNamesKept)
{
    // Written smoke.0, fire.0, fire.1: HDF5 lists by name (as Field3D does), Ogawa as written.
    auto scalar = [](const char* name, float v) {
        // Each layer gets a constant value, so its first voxel tells the layers apart.
        LayerDesc l = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
        l.name = name;
        l.value = [v](int, int, int, int) { return v; };
        return l;
    };
    // smoke.0 lists temperature before density, so the two containers' orders also differ inside a
    // partition.
    PartitionDesc smoke{"smoke.0", MappingDesc(), {scalar("temperature", 1), scalar("density", 2)}};
    PartitionDesc fire0{"fire.0", MappingDesc(), {scalar("density", 3)}};
    PartitionDesc fire1{
        "fire.1", MappingDesc(), {scalar("density", 4), layerOf(FieldKind::kSparse, ValueType::kHalf, 3)}};
    // Only fire.1 gets a mapping, a scale of 2, which the voxelToWorld check below relies on.
    fire1.mapping.samples = {{0.0f, scaleMatrix(2, 2, 2)}};
    fire1.layers[1].name = "vel";
    const FileDesc desc{smoke, fire0, fire1};

    struct Expected
    {
        const char* group;
        const char* partition;
        const char* name;
        double first;
    };
    // HDF5 order is sorted by group name and then by layer name; the partition is the group name
    // without its ".N" suffix.
    const std::vector<Expected> hdf5Order = {{"fire.0", "fire", "density", 3},
                                             {"fire.1", "fire", "density", 4},
                                             {"fire.1", "fire", "vel", ramp(-2, -1, 0, 0)},
                                             {"smoke.0", "smoke", "density", 2},
                                             {"smoke.0", "smoke", "temperature", 1}};
    const std::vector<Expected> ogawaOrder = {{"smoke.0", "smoke", "temperature", 1},
                                              {"smoke.0", "smoke", "density", 2},
                                              {"fire.0", "fire", "density", 3},
                                              {"fire.1", "fire", "density", 4},
                                              {"fire.1", "fire", "vel", ramp(-2, -1, 0, 0)}};
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("partitions.f3d");
        ASSERT_TRUE(write(flavour, path, desc));
        std::vector<ReadLayer> read;
        f3d::Error error;
        ASSERT_TRUE(readAll(path, read, error)) << error.message;
        const std::vector<Expected>& expected = flavour == Flavour::kHdf5 ? hdf5Order : ogawaOrder;
        ASSERT_EQ(read.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(read[i].info.partitionGroup, expected[i].group) << i;
            EXPECT_EQ(read[i].info.partition, expected[i].partition) << i;
            EXPECT_EQ(read[i].info.name, expected[i].name) << i;
            // vel's first voxel is the ramp at the window's minimum, -1.25; block 0 is allocated
            // because 0 % 3 is not 1.
            EXPECT_EQ(read[i].values[0][0], static_cast<float>(expected[i].first)) << i;
            EXPECT_TRUE(read[i].info.placeable) << i;
        }
        // vel is third in HDF5 order and last in Ogawa order.
        const ReadLayer& vel = read[flavour == Flavour::kHdf5 ? 2 : 4];
        EXPECT_EQ(vel.info.components, 3);
        // The extents run from -4 to 9, 14 voxels, so a scale of 2 gives 2 / 14 per voxel.
        EXPECT_EQ(vel.info.voxelToWorld[0][0], 2.0 / 14); // scale 2 over 14 voxels of extents
    }
}

TEST_F(F3dReader, containerIsReportedAndAnHdf5UserBlockIsSkipped)
{
    const FileDesc desc = oneLayer(layerOf(FieldKind::kDense, ValueType::kFloat, 1));
    const std::string ogawa = dir.file("a.f3d"), hdf5 = dir.file("b.f3d"), userBlock = dir.file("c.f3d");
    ASSERT_TRUE(writeOgawa(ogawa, desc));
    ASSERT_TRUE(writeHdf5(hdf5, desc));
    // The same content behind a 512-byte user block.
    {
        const hid_t create = H5Pcreate(H5P_FILE_CREATE);
        // A 512-byte user block moves the HDF5 superblock away from offset 0, so the container
        // must be recognised further into the file.
        H5Pset_userblock(create, 512);
        const hid_t file = H5Fcreate(userBlock.c_str(), H5F_ACC_TRUNC, create, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        H5Fclose(file);
        H5Pclose(create);
        // The file is reopened read-write and closed again with nothing added.
        const hid_t again = H5Fopen(userBlock.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(again, 0);
        H5Fclose(again);
    }
    f3d::Error error;
    auto a = f3d::File::open(ogawa, error);
    ASSERT_TRUE(a) << error.message;
    EXPECT_EQ(a->container(), Container::kOgawa);
    auto b = f3d::File::open(hdf5, error);
    ASSERT_TRUE(b) << error.message;
    EXPECT_EQ(b->container(), Container::kHdf5);
    auto c = f3d::File::open(userBlock, error);
    ASSERT_TRUE(c) << error.message;
    EXPECT_EQ(c->container(), Container::kHdf5);
    // The user-block file holds no Field3D groups, so it opens as HDF5 with an empty layer list.
    EXPECT_TRUE(c->layers().empty());
}

// ---------------------------------------------------------------------------------------------
// Placement

/// world = ((index + 0.5 - extents.min) / res) · M, computed here by hand.
void
expectCentre(const f3d::LayerInfo& info, const Matrix& m, const Box& extents, int i, int j, int k)
{
    // Local coordinates run from 0 to 1 across the extents: index 0 with an extents minimum of -4
    // over 14 voxels is (0 + 0.5 + 4) / 14.
    const int index[3] = {i, j, k};
    double local[4] = {0, 0, 0, 1};
    for (int a = 0; a < 3; ++a) {
        local[a] = (index[a] + 0.5 - extents.min[a]) / (extents.max[a] - extents.min[a] + 1.0);
    }
    double world[3];
    info.voxelCentre(i, j, k, world);
    for (int c = 0; c < 3; ++c) {
        double w = 0;
        // local is a row vector with w = 1, so row 3 of m adds the translation.
        for (int r = 0; r < 4; ++r) w += local[r] * m[r][c];
        EXPECT_NEAR(world[c], w, 1e-9) << "voxel " << i << " " << j << " " << k << " axis " << c;
    }
}

TEST_F(F3dReader, voxelCentresLandWhereTheMatrixMappingPutsThem)
{
    struct Case
    {
        const char* name;
        Box extents;
        Box dataWindow;
        Matrix matrix;
        int voxel[3];
        double world[3]; ///< as Field3D computes it
    };
    // Scale then translate: extents of 4 x 3 x 2 put voxel 0 at local (0.125, 1/6, 0.25), which
    // scales to (0.5, 0.5, 0.5) and moves by (10, 20, 30). Offset extents: voxel (-2, 5, 0) over
    // 4, 2 and 1 voxels is local (0.125, 0.25, 0.5), scaled by (8, 4, 2) to (1, 1, 1). Far corner:
    // voxel (1, 6, 0) is local (0.875, 0.75, 0.5), giving (7, 3, 1).
    const Case cases[] = {
        {"scale then translate",
         box(0, 0, 0, 3, 2, 1),
         box(0, 0, 0, 3, 2, 1),
         scaleMatrix(4, 3, 2) * translateMatrix(10, 20, 30),
         {0, 0, 0},
         {10.5, 20.5, 30.5}},
        {"offset extents",
         box(-2, 5, 0, 1, 6, 0),
         box(-2, 5, 0, 1, 6, 0),
         scaleMatrix(8, 4, 2),
         {-2, 5, 0},
         {1, 1, 1}},
        {"far corner of offset extents",
         box(-2, 5, 0, 1, 6, 0),
         box(-1, 5, 0, 1, 6, 0),
         scaleMatrix(8, 4, 2),
         {1, 6, 0},
         {7, 3, 1}},
    };
    for (Flavour flavour : kFlavours) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flavourName(flavour)) + ", " + c.name);
            LayerDesc layer = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
            layer.extents = c.extents;
            layer.dataWindow = c.dataWindow;
            MappingDesc mapping;
            mapping.samples = {{0.0f, c.matrix}};
            const std::string path = dir.file("placed.f3d");
            ASSERT_TRUE(write(flavour, path, oneLayer(layer, mapping)));
            f3d::Error error;
            auto file = f3d::File::open(path, error);
            ASSERT_TRUE(file) << error.message;
            const f3d::LayerInfo& info = file->layers().at(0);
            ASSERT_TRUE(info.placeable) << info.placementProblem;
            double world[3];
            info.voxelCentre(c.voxel[0], c.voxel[1], c.voxel[2], world);
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(world[a], c.world[a], 1e-12) << a;
            // Column 3 must hold no projective term, and w must be 1.
            EXPECT_EQ(info.voxelToWorld[0][3], 0.0);
            EXPECT_EQ(info.voxelToWorld[3][3], 1.0);
        }
    }
}

TEST_F(F3dReader, aRotatedAndScaledMappingPlacesEveryVoxelOfTheDataWindow)
{
    const Matrix m = scaleMatrix(2, 3, 0.5) * rotateZMatrix(0.5235987755982988) * translateMatrix(-1, 2.5, 7);
    LayerDesc layer = layerOf(FieldKind::kSparse, ValueType::kFloat, 1);
    MappingDesc mapping;
    mapping.samples = {{0.0f, m}};
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string path = dir.file("rotated.f3d");
        ASSERT_TRUE(write(flavour, path, oneLayer(layer, mapping)));
        f3d::Error error;
        auto file = f3d::File::open(path, error);
        ASSERT_TRUE(file) << error.message;
        const f3d::LayerInfo& info = file->layers().at(0);
        ASSERT_TRUE(info.placeable) << info.placementProblem;
        const Box& d = layer.dataWindow;
        // Samples every third x and every second y and z across the window.
        for (int k = d.min[2]; k <= d.max[2]; k += 2)
            for (int j = d.min[1]; j <= d.max[1]; j += 2)
                for (int i = d.min[0]; i <= d.max[0]; i += 3) expectCentre(info, m, layer.extents, i, j, k);
    }
}

TEST_F(F3dReader, mappingVariantsGiveTheMatrixFieldThreeDUses)
{
    const Matrix a = scaleMatrix(2, 2, 2), b = scaleMatrix(4, 6, 8) * translateMatrix(10, 0, -10);
    // mid is 0.75 a + 0.25 b, entry by entry.
    Matrix mid = a;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) mid[r][c] = 0.75 * a[r][c] + 0.25 * b[r][c];
    struct Case
    {
        const char* name;
        MappingDesc mapping;
        Matrix expected; ///< local to world
        bool hdf5Only;
    };
    MappingDesc none;
    none.samples.clear();
    MappingDesc between;
    // With samples at times -1 and 3, time 0 lies (0 + 1) / (3 + 1) = 1/4 of the way from a to b;
    // the samples are listed out of time order.
    between.samples = {{3.0f, b}, {-1.0f, a}}; // time 0 is a quarter of the way from a to b
    MappingDesc later;
    // Time 0 comes before both samples, and the expected matrix is the earliest one, b at time 1.
    later.samples = {{1.0f, b}, {2.0f, a}};
    MappingDesc legacy;
    // The single-matrix form of old files, written only to HDF5 (see the skip below).
    legacy.samples = {{0.0f, b}};
    legacy.legacy = true;
    // A null mapping must place the layer as if by the identity matrix.
    MappingDesc null;
    null.type = "NullFieldMapping";
    const Case cases[] = {
        {"no time samples", none, identityMatrix(), false},
        {"time 0 between two samples", between, mid, false},
        {"every sample later than 0", later, b, false},
        {"the single matrix of old files", legacy, b, true},
        {"null mapping", null, identityMatrix(), false},
    };
    LayerDesc layer = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
    for (Flavour flavour : kFlavours) {
        for (const Case& c : cases) {
            if (c.hdf5Only && flavour != Flavour::kHdf5) continue;
            SCOPED_TRACE(std::string(flavourName(flavour)) + ", " + c.name);
            const std::string path = dir.file("mapping.f3d");
            ASSERT_TRUE(write(flavour, path, oneLayer(layer, c.mapping)));
            f3d::Error error;
            auto file = f3d::File::open(path, error);
            ASSERT_TRUE(file) << error.message;
            const f3d::LayerInfo& info = file->layers().at(0);
            ASSERT_TRUE(info.placeable) << info.placementProblem;
            EXPECT_EQ(info.mappingType, c.mapping.type);
            // Checked at the window's first and last voxels, (0, 0, 0) and (8, 4, 4).
            expectCentre(info, c.expected, layer.extents, 0, 0, 0);
            expectCentre(info, c.expected, layer.extents, 8, 4, 4);
        }
    }
}

TEST_F(F3dReader, frustumAndUnknownMappingsAreNotPlaceableButTheirDataStillReads)
{
    MappingDesc frustum;
    frustum.type = "FrustumFieldMapping";
    MappingDesc unknown;
    unknown.type = "CurvilinearMapping";
    for (Flavour flavour : kFlavours) {
        for (const MappingDesc& mapping : {frustum, unknown}) {
            SCOPED_TRACE(std::string(flavourName(flavour)) + ", " + mapping.type);
            const LayerDesc layer = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
            const std::string path = dir.file("unplaced.f3d");
            ASSERT_TRUE(write(flavour, path, oneLayer(layer, mapping)));
            std::vector<ReadLayer> read;
            f3d::Error error;
            ASSERT_TRUE(readAll(path, read, error)) << error.message;
            const f3d::LayerInfo& info = read.at(0).info;
            EXPECT_FALSE(info.placeable);
            EXPECT_EQ(info.placementCode, ErrorCode::kNotPlaceable);
            // For a frustum the problem text must mention "frustum"; for any other mapping it must
            // quote the mapping's type name.
            EXPECT_NE(
                info.placementProblem.find(mapping.type == "FrustumFieldMapping" ? "frustum" : mapping.type),
                std::string::npos)
                << info.placementProblem;
            expectSameArrays(expectedArrays(layer), read[0].values);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be read

TEST_F(F3dReader, filesThatAreNotField3DAreRefusedBeforeAnythingElse)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        ErrorCode code;
        const char* says;
    };
    // Each case gives raw bytes, the expected code and a fragment the message must contain; every
    // message must also name the file.
    const Case cases[] = {
        {"a CAD archive (zip) with the same extension",
         std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(600, 'x'),
         ErrorCode::kNotField3D, "neither an HDF5 file nor an Ogawa archive"},
        {"an empty file", "", ErrorCode::kNotField3D, "neither"},
        {"text", "Field3D file, honest\n", ErrorCode::kNotField3D, "neither"},
        {"an Ogawa archive of another version", std::string("Ogawa\xff\x00\x02", 8) + std::string(16, '\0'),
         ErrorCode::kUnsupported, "version 2"},
        {"an unfinished Ogawa archive", std::string("Ogawa\x00\x00\x01", 8) + std::string(16, '\0'),
         ErrorCode::kDamaged, "unfinished"},
        {"an Ogawa header alone", std::string("Ogawa\xff\x00\x01", 8), ErrorCode::kDamaged, "cut short"},
        {"an HDF5 signature alone", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, '\0'),
         ErrorCode::kDamaged, "cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("x.f3d");
        ASSERT_TRUE(
            nextest::writeFileBytes(path, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end())));
        f3d::Error error;
        EXPECT_FALSE(f3d::File::open(path, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    }
    f3d::Error error;
    EXPECT_FALSE(f3d::File::open(dir.file("missing.f3d"), error));
    EXPECT_EQ(error.code, ErrorCode::kCannotOpen);
    // A directory cannot be opened as a Field3D file either.
    EXPECT_FALSE(f3d::File::open(dir.path(), error));
    EXPECT_EQ(error.code, ErrorCode::kCannotOpen);
    // The import result numbers that these codes map to.
    EXPECT_EQ(f3d::importResultFor(ErrorCode::kCannotOpen), 3);
    EXPECT_EQ(f3d::importResultFor(ErrorCode::kDamaged), 7);
    EXPECT_EQ(f3d::importResultFor(ErrorCode::kOutOfMemory), 8);
}

TEST_F(F3dReader, truncatedFilesOfEitherContainerFailWithAClearError)
{
    FileDesc desc = oneLayer(layerOf(FieldKind::kSparse, ValueType::kFloat, 1));
    desc[0].layers.push_back(layerOf(FieldKind::kDense, ValueType::kHalf, 3));
    desc[0].layers[1].name = "vel";
    for (Flavour flavour : kFlavours) {
        SCOPED_TRACE(flavourName(flavour));
        const std::string whole = dir.file("whole.f3d");
        ASSERT_TRUE(write(flavour, whole, desc));
        const std::vector<unsigned char> bytes = nextest::readFileBytes(whole);
        // Cuts at every byte for the first 64 bytes, then in steps of a 400th of the file: a
        // 40000-byte file is cut every 100 bytes, starting from an empty file.
        const size_t step = std::max<size_t>(1, bytes.size() / 400);
        for (size_t size = 0; size < bytes.size(); size += (size < 64 ? 1 : step)) {
            const std::string path = dir.file("cut.f3d");
            ASSERT_TRUE(nextest::writeFileBytes(
                path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + size)));
            std::vector<ReadLayer> read;
            f3d::Error error;
            const bool ok = readAll(path, read, error);
            // Every cut must fail with a code other than kNone and a message.
            EXPECT_FALSE(ok) << "cut at " << size << " of " << bytes.size();
            EXPECT_NE(error.code, ErrorCode::kNone);
            EXPECT_FALSE(error.message.empty());
        }
    }
}

/// Rewrites one attribute of the dense layer of an HDF5 file.
using Hdf5Edit = std::function<void(hid_t layer)>;

void
replaceAttribute(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims, const void* values)
{
    // Any attribute of that name is removed first; a negative type stops there and leaves the
    // attribute missing.
    if (H5Aexists(loc, name) > 0) H5Adelete(loc, name);
    if (type < 0) return;
    // Rank 0 makes a scalar attribute; any other rank makes a simple dataspace of the given
    // dimensions.
    const hid_t space = rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr);
    const hid_t attr = H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attr, type, values);
    H5Aclose(attr);
    H5Sclose(space);
}

void
replaceDataset(hid_t loc, const char* name, hid_t type, size_t count, const void* values)
{
    // The old dataset is unlinked and replaced by a one-dimensional dataset of count values of the
    // given type.
    H5Ldelete(loc, name, H5P_DEFAULT);
    const hsize_t n[1] = {count};
    const hid_t space = H5Screate_simple(1, n, nullptr);
    const hid_t set = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(set);
    H5Sclose(space);
}

/// Writes the file of desc and applies edit to the group of its first layer.
void
writeEdited(const std::string& path, const FileDesc& desc, const Hdf5Edit& edit)
{
    ASSERT_TRUE(writeHdf5(path, desc));
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    // The layer's group is "<partition group>/<layer name>", here fluid.0/density.
    const hid_t group = H5Gopen2(file, (desc[0].group + "/" + desc[0].layers[0].name).c_str(), H5P_DEFAULT);
    edit(group);
    H5Gclose(group);
    H5Fclose(file);
}

TEST_F(F3dReader, hdf5AttributesOfTheWrongClassShapeOrValueMakeTheLayerUnreadable)
{
    // These are the same six bounds as the layer's box, so the float and five-value cases differ
    // from a valid attribute only in class or length.
    const int ints[6] = {0, 0, 0, 7, 5, 3};
    const int two = 2;
    const float floats[6] = {0, 0, 0, 7, 5, 3};
    const hsize_t one[1] = {1}, five[1] = {5}, six[1] = {6}, grid[2] = {2, 3};
    struct Case
    {
        const char* name;
        Hdf5Edit edit;
        ErrorCode code;
        const char* says;
    };
    const Case cases[] = {
        {"version missing", [&](hid_t l) { replaceAttribute(l, "version", -1, 0, nullptr, nullptr); },
         ErrorCode::kDamaged, "'version'"},
        {"version 2", [&](hid_t l) { replaceAttribute(l, "version", H5T_NATIVE_INT, 1, one, &two); },
         ErrorCode::kUnsupported, "version 2"},
        {"extents of floats",
         [&](hid_t l) { replaceAttribute(l, "extents", H5T_NATIVE_FLOAT, 1, six, floats); },
         ErrorCode::kDamaged, "'extents'"},
        {"extents of five values",
         [&](hid_t l) { replaceAttribute(l, "extents", H5T_NATIVE_INT, 1, five, ints); }, ErrorCode::kDamaged,
         "'extents'"},
        {"data window of two dimensions",
         [&](hid_t l) { replaceAttribute(l, "data_window", H5T_NATIVE_INT, 2, grid, ints); },
         ErrorCode::kDamaged, "'data_window'"},
        {"components scalar",
         [&](hid_t l) { replaceAttribute(l, "components", H5T_NATIVE_INT, 0, nullptr, &two); },
         ErrorCode::kDamaged, "'components'"},
        {"two components", [&](hid_t l) { replaceAttribute(l, "components", H5T_NATIVE_INT, 1, one, &two); },
         ErrorCode::kDamaged, "2 components"},
        {"class name variable-length",
         [&](hid_t l) {
             const hid_t type = H5Tcopy(H5T_C_S1);
             H5Tset_size(type, H5T_VARIABLE);
             const char* text = "DenseField";
             replaceAttribute(l, "class_name", type, 0, nullptr, &text);
             H5Tclose(type);
         },
         ErrorCode::kDamaged, "'class_name'"},
        {"class name of a MIP field",
         [&](hid_t l) {
             const hid_t type = H5Tcopy(H5T_C_S1);
             H5Tset_size(type, 8);
             replaceAttribute(l, "class_name", type, 0, nullptr, "MIPField");
             H5Tclose(type);
         },
         ErrorCode::kUnsupported, "MIPField"},
        {"data of the wrong length",
         [&](hid_t l) {
             // Ten values, where the window needs 192.
             const std::vector<float> v(10);
             replaceDataset(l, "data", H5T_NATIVE_FLOAT, v.size(), v.data());
         },
         ErrorCode::kDamaged, "wrong size"},
        {"data of int32 values",
         [&](hid_t l) {
             // 8 * 6 * 4 = 192 matches the window, so only the value type is wrong.
             const std::vector<int> v(8 * 6 * 4);
             replaceDataset(l, "data", H5T_NATIVE_INT, v.size(), v.data());
         },
         ErrorCode::kUnsupported, "neither half, float nor double"},
        {"data window larger than anything",
         [&](hid_t l) {
             // Each axis spans about four billion voxels.
             const int huge[6] = {-2000000000, -2000000000, -2000000000, 2000000000, 2000000000, 2000000000};
             replaceAttribute(l, "data_window", H5T_NATIVE_INT, 1, six, huge);
         },
         ErrorCode::kDamaged, "data window"},
    };
    LayerDesc layer = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
    // Extents and window are both 0..7, 0..5, 0..3, which is 8 x 6 x 4 = 192 voxels.
    layer.extents = layer.dataWindow = box(0, 0, 0, 7, 5, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("edited.f3d");
        writeEdited(path, oneLayer(layer), c.edit);

        f3d::Error error;
        auto f = f3d::File::open(path, error);
        // A bad attribute does not stop the file from opening; the problem is recorded on the
        // layer instead.
        ASSERT_TRUE(f) << error.message;
        ASSERT_EQ(f->layers().size(), 1u);
        EXPECT_EQ(f->layers()[0].problemCode, c.code);
        // 4096 floats, more than the 192 voxels the layer could need.
        std::vector<float> out(1 << 12);
        float* arrays[1] = {out.data()};
        // Reading fails with the layer's recorded code, and the message must name the layer.
        EXPECT_FALSE(f->readLayer(0, arrays, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        EXPECT_NE(error.message.find("layer 'density'"), std::string::npos) << error.message;
    }
}

TEST_F(F3dReader, sparseHdf5LayersWhoseBlockCountsDisagreeAreDamaged)
{
    const int wrongRes[3] = {1, 1, 1};
    const int wrongCount = 7, sixteen = 16;
    const hsize_t one[1] = {1}, three[1] = {3};
    struct Case
    {
        const char* name;
        Hdf5Edit edit;
        const char* says;
    };
    // Each case changes one sparse attribute so that the block totals disagree; the fragment shows
    // which check caught it.
    const Case cases[] = {
        {"block resolution",
         [&](hid_t l) { replaceAttribute(l, "block_res", H5T_NATIVE_INT, 1, three, wrongRes); }, "blocks"},
        {"block count",
         [&](hid_t l) { replaceAttribute(l, "num_blocks", H5T_NATIVE_INT, 1, one, &wrongCount); }, "blocks"},
        {"occupied blocks",
         [&](hid_t l) { replaceAttribute(l, "num_occupied_blocks", H5T_NATIVE_INT, 1, one, &wrongCount); },
         "'data'"},
        {"bits per component",
         [&](hid_t l) { replaceAttribute(l, "bits_per_component", H5T_NATIVE_INT, 1, one, &sixteen); },
         "half"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("sparse.f3d");
        writeEdited(path, oneLayer(layerOf(FieldKind::kSparse, ValueType::kFloat, 1)), c.edit);
        f3d::Error error;
        auto f = f3d::File::open(path, error);
        ASSERT_TRUE(f) << error.message;
        EXPECT_EQ(f->layers().at(0).problemCode, ErrorCode::kDamaged);
        EXPECT_NE(f->layers()[0].problem.find(c.says), std::string::npos) << f->layers()[0].problem;
    }
}

TEST_F(F3dReader, readingChecksItsArgumentsAndEmptyWindowsReadNothing)
{
    LayerDesc empty = layerOf(FieldKind::kDense, ValueType::kFloat, 1);
    // max is below min on every axis, which leaves the window empty.
    empty.dataWindow = box(0, 0, 0, -1, -1, -1);
    const std::string path = dir.file("args.f3d");
    ASSERT_TRUE(writeOgawa(path, oneLayer(empty)));
    f3d::Error error;
    auto file = f3d::File::open(path, error);
    ASSERT_TRUE(file) << error.message;
    ASSERT_EQ(file->layers().size(), 1u);
    EXPECT_EQ(file->layers()[0].voxelCount(), 0);
    float dummy = 0;
    float* one[1] = {&dummy};
    // An empty window reads successfully and writes nothing.
    EXPECT_TRUE(file->readLayer(0, one, error)) << error.message;
    // Index 1 is past the file's only layer.
    EXPECT_FALSE(file->readLayer(1, one, error));
    EXPECT_EQ(error.code, ErrorCode::kBadArgument);
    float* none[1] = {nullptr};
    // A null output array is refused even though no voxel would be written.
    EXPECT_FALSE(file->readLayer(0, none, error));
    EXPECT_EQ(error.code, ErrorCode::kBadArgument);
}

} // namespace
