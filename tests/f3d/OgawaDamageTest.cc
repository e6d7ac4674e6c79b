// Damaged Ogawa files: the container's offsets and sizes, and Field3D's objects on it. Every
// case ends in a clear error of the right kind (the whole file, or the one layer hit), never
// in a crash, a hang or an allocation the file cannot back.
#include "plugins/f3dbridge/F3dFile.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace f3dtest;
using f3d::ErrorCode;
using Bytes = std::vector<unsigned char>;

namespace {

void
putLE64(Bytes& bytes, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i) bytes.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// The top bit of a child entry marks it as a data block rather than a group; clearing it with
// ~kData gives the block's position, as the byte-count case below does.
constexpr uint64_t kData = uint64_t{1} << 63;

// Each test hands finished archive bytes to open, which writes them as one file in the fixture's
// temporary directory and opens that through f3d::File::open; every call reuses the same file
// name.
class OgawaDamage : public ::testing::Test
{
protected:
    /// Opens bytes as a file; the error when that fails.
    std::unique_ptr<f3d::File> open(const Bytes& bytes, f3d::Error& error)
    {
        const std::string path = dir.file("damaged.f3d");
        // EXPECT rather than ASSERT: a failed write is reported, but the open is still attempted
        // and its error is returned.
        EXPECT_TRUE(nextest::writeFileBytes(path, bytes));
        return f3d::File::open(path, error);
    }

    nextest::TempDir dir;
};

// Every case breaks the container itself, so the whole file must be refused with kDamaged and a
// message containing the case's phrase.
TEST_F(OgawaDamage, brokenContainerStructureRefusesTheFile)
{
    struct Case
    {
        const char* name;
        std::function<Bytes()> build;
        const char* says;
    };
    const Case cases[] = {
        {"a group that lists itself as its child",
         [] {
             OgawaWriter w;
             const uint64_t name = w.data("f3droot");
             const int32_t kind = 0;
             const uint64_t kindEntry = w.data(&kind, 4);
             // The third child 1 only reserves a slot; the patch below overwrites it. A group
             // starts with an 8-byte child count followed by 8-byte entries, so the third entry
             // sits at root + 8 + 2 * 8 = root + 24, and writing root there makes the group list
             // itself.
             const uint64_t root = w.group({name, kindEntry, 1});
             putLE64(w.bytes(), root + 8 + 2 * 8, root);
             return w.finish(root);
         },
         "referenced twice"},
        {"two partitions that are the same group",
         [] {
             OgawaWriter w;
             const uint64_t partition = w.object("density.0", 0, {});
             // The same partition position appears twice among the root's children, so the reader
             // sees one group reached along two paths.
             return w.finish(w.object("f3droot", 0, {partition, partition}));
         },
         "referenced twice"},
        {"a child count larger than the file",
         [] {
             OgawaWriter w;
             const uint64_t root = w.object("f3droot", 0, {});
             // Overwrites the root's child count (its first eight bytes) with 2^60 while no
             // entries follow, so a reader must check the count against the bytes left in the file
             // before allocating for it.
             putLE64(w.bytes(), root, uint64_t{1} << 60);
             return w.finish(root);
         },
         "has room for"},
        {"a child group beyond the end",
         [] {
             OgawaWriter w;
             // An entry without the top bit names a group, and position 2^40 lies far past the end
             // of this small archive.
             return w.finish(w.object("f3droot", 0, {uint64_t{1} << 40}));
         },
         "outside the file"},
        {"a name whose byte count runs past the end",
         [] {
             OgawaWriter w;
             const uint64_t name = w.data("f3droot");
             const int32_t kind = 0;
             const uint64_t root = w.group({name, w.data(&kind, 4)});
             // The first eight bytes of the name's data block hold its byte count; 2^62 claims far
             // more than the file contains.
             putLE64(w.bytes(), name & ~kData, uint64_t{1} << 62);
             return w.finish(root);
         },
         "cut short"},
        {"a kind tag of three bytes",
         [] {
             OgawaWriter w;
             // The kind must be a 4-byte int32 tag, and "abc" has three bytes.
             return w.finish(w.group({w.data("f3droot"), w.data("abc")}));
         },
         "4-byte tag"},
        {"a root entry marked as data",
         [] {
             OgawaWriter w;
             // Setting kData on the root position turns it into a data entry, so the archive has
             // no root group.
             return w.finish(w.object("f3droot", 0, {}) | kData);
         },
         "no root group"},
        {"a root group without name and kind",
         [] {
             OgawaWriter w;
             // The root group has a single child, so the expected name-and-kind pair is
             // incomplete.
             return w.finish(w.group({w.data("f3droot")}));
         },
         "without a name and kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f3d::Error error;
        EXPECT_FALSE(open(c.build(), error));
        EXPECT_EQ(error.code, ErrorCode::kDamaged);
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
    }
}

// The container is intact and only the root object's name differs from "f3droot", so the expected
// code is kNotField3D rather than kDamaged.
TEST_F(OgawaDamage, anArchiveWithoutFieldThreeDRootIsNotAField3DFile)
{
    OgawaWriter w;
    f3d::Error error;
    EXPECT_FALSE(open(w.finish(w.object("some other tool", 1, {})), error));
    EXPECT_EQ(error.code, ErrorCode::kNotField3D);
}

// Multiples of 0.5 up to 13 over the 7x5x3 window, exact in float and in half; for example ramp(1,
// 0, 0, 0) = 0.5 and ramp(6, 4, 2, 2) = 0.5 * 22 + 2 = 13.
double
ramp(int i, int j, int k, int c)
{
    return 0.5 * (i + 2 * j + 4 * k) + c;
}

// A layer whose data window covers voxels 0..6, 0..4, 0..2, smaller than the default extents; MAC
// layers always get three components. In sparse layers the even-numbered blocks are allocated and
// every empty block reads as 0.5.
LayerDesc
layerOf(FieldKind kind, int components = 1)
{
    LayerDesc layer;
    layer.kind = kind;
    layer.components = kind == FieldKind::kMac ? 3 : components;
    layer.dataWindow = box(0, 0, 0, 6, 4, 2);
    layer.value = ramp;
    layer.allocated = [](int64_t b) { return b % 2 == 0; };
    layer.emptyValue = [](int64_t, int) { return 0.5; };
    return layer;
}

void
setInt(Bytes& value, int64_t v)
{
    // Copies the first value.size() bytes of v, its low-order bytes on a little-endian host, so
    // the attribute keeps its stored size (4 for int32, 1 for uint8) while its number changes.
    std::memcpy(value.data(), &v, value.size());
}

// Each case damages one layer and places it at index 0 beside an undamaged dense layer named
// "healthy". Most damage must show when the file is listed; atRead cases list cleanly and fail
// only when the voxels are read.
TEST_F(OgawaDamage, damagedLayersAreListedWithTheirProblemAndRefuseToRead)
{
    struct Case
    {
        const char* name;
        LayerDesc layer;
        ErrorCode code;
        bool atRead; ///< found when the voxels are read, not when the layer is listed
        const char* says;
    };
    // Starts from layerOf(kind) and installs a hook that applies f only to the attribute whose
    // name matches; the name is copied so the hook outlives the argument.
    auto tamperAttribute = [](FieldKind kind, const char* attribute,
                              std::function<void(int32_t&, Bytes&)> f) {
        LayerDesc l = layerOf(kind);
        const std::string wanted = attribute;
        l.tamperAttribute = [wanted, f](const std::string& name, int32_t& type, Bytes& value) {
            if (name == wanted) f(type, value);
        };
        return l;
    };
    // The same for datasets: f sees the type tag and all elements of the one dataset with the
    // wanted name.
    auto tamperDataset = [](FieldKind kind, const char* dataset,
                            std::function<void(int32_t&, std::vector<Bytes>&)> f) {
        LayerDesc l = layerOf(kind);
        const std::string wanted = dataset;
        l.tamperDataset = [wanted, f](const std::string& name, int32_t& type, std::vector<Bytes>& elements) {
            if (name == wanted) f(type, elements);
        };
        return l;
    };
    const Case cases[] = {
        {"dense data a byte short",
         tamperDataset(FieldKind::kDense, "data", [](int32_t&, std::vector<Bytes>& e) { e[0].pop_back(); }),
         ErrorCode::kDamaged, false, "its data window needs"},
        {"dense data of int32 values",
         tamperDataset(FieldKind::kDense, "data", [](int32_t& t, std::vector<Bytes>&) { t = kOgInt32; }),
         ErrorCode::kUnsupported, false, "int32"},
        {"dense data of vectors in a scalar layer",
         tamperDataset(FieldKind::kDense, "data", [](int32_t& t, std::vector<Bytes>&) { t = kOgVec32; }),
         ErrorCode::kDamaged, false, "components but data of vec32"},
        {"dense data missing",
         tamperDataset(FieldKind::kDense, "data", [](int32_t&, std::vector<Bytes>& e) { e.clear(); }),
         ErrorCode::kDamaged, false, "'data' of 0 bytes"},
        {"version missing",
         tamperAttribute(FieldKind::kDense, "version", [](int32_t& t, Bytes&) { t = kOgString; }),
         ErrorCode::kDamaged, false, "'version'"},
        {"version 3", tamperAttribute(FieldKind::kDense, "version", [](int32_t&, Bytes& v) { setInt(v, 3); }),
         ErrorCode::kUnsupported, false, "version 3"},
        {"extents of floats",
         tamperAttribute(FieldKind::kDense, "extents_min", [](int32_t& t, Bytes&) { t = kOgVec32; }),
         ErrorCode::kDamaged, false, "not three int32"},
        {"data window of two values",
         tamperAttribute(FieldKind::kDense, "data_window_max", [](int32_t&, Bytes& v) { v.resize(8); }),
         ErrorCode::kDamaged, false, "'data_window_max'"},
        {"two components",
         tamperAttribute(FieldKind::kDense, "components", [](int32_t&, Bytes& v) { setInt(v, 2); }),
         ErrorCode::kDamaged, false, "2 components"},
        {"class name not a string",
         tamperAttribute(FieldKind::kDense, "class_name", [](int32_t& t, Bytes&) { t = kOgUint8; }),
         ErrorCode::kDamaged, false, "not a string"},
        {"a class of its own",
         tamperAttribute(FieldKind::kDense, "class_name",
                         [](int32_t&, Bytes& v) {
                             const std::string n = "ProceduralField";
                             v.assign(n.begin(), n.end());
                         }),
         ErrorCode::kUnsupported, false, "ProceduralField"},
        {"blocks of order 9",
         tamperAttribute(FieldKind::kSparse, "block_order", [](int32_t&, Bytes& v) { setInt(v, 9); }),
         ErrorCode::kUnsupported, false, "order 9"},
        {"a block count that does not fit the window",
         tamperAttribute(FieldKind::kSparse, "num_blocks", [](int32_t&, Bytes& v) { setInt(v, 5); }),
         ErrorCode::kDamaged, false, "its data window needs"},
        {"more allocated blocks claimed than stored",
         tamperAttribute(FieldKind::kSparse, "num_occupied_blocks", [](int32_t&, Bytes& v) { setInt(v, 3); }),
         ErrorCode::kDamaged, false, "claims 3"},
        {"empty values of another type than the blocks",
         tamperDataset(FieldKind::kSparse, "block_empty_value_data",
                       [](int32_t& t, std::vector<Bytes>& e) {
                           // The byte count is doubled together with the type, so the element
                           // sizes still agree with float64 and the only fault left is the
                           // mismatch with the float32 blocks.
                           t = kOgFloat64;
                           e[0].resize(e[0].size() * 2);
                       }),
         ErrorCode::kDamaged, false, "blocks of float32"},
        {"a flag set for a block that is not stored",
         tamperDataset(FieldKind::kSparse, "block_is_allocated_data",
                       [](int32_t&, std::vector<Bytes>& e) { e[0][1] = 1; }),
         ErrorCode::kDamaged, true, "flags 3 blocks as allocated but stores 2"},
        {"a block whose compressed bytes are garbage",
         tamperDataset(FieldKind::kSparse, "data",
                       [](int32_t&, std::vector<Bytes>& e) {
                           // Starts at byte 2 so the two-byte zlib header of the second stored
                           // block stays intact and only the deflate stream that follows is
                           // garbled.
                           for (size_t i = 2; i < e[1].size(); ++i) e[1][i] ^= 0x5a;
                       }),
         ErrorCode::kDamaged, true, "does not unpack"},
        {"a block cut short",
         tamperDataset(FieldKind::kSparse, "data",
                       [](int32_t&, std::vector<Bytes>& e) { e[0].resize(e[0].size() / 2); }),
         ErrorCode::kDamaged, true, "does not unpack"},
        {"a block larger than any compression of it",
         tamperDataset(FieldKind::kSparse, "data",
                       [](int32_t&, std::vector<Bytes>& e) { e[0].resize(1 << 16); }),
         ErrorCode::kDamaged, true, "stores block 0 in 65536 bytes"},
        {"MAC faces of two types",
         tamperDataset(FieldKind::kMac, "v_data",
                       [](int32_t& t, std::vector<Bytes>& e) {
                           // Only the v faces become float64, with their bytes doubled to match,
                           // while u and w stay float32.
                           t = kOgFloat64;
                           e[0].resize(e[0].size() * 2);
                       }),
         ErrorCode::kDamaged, false, "different types"},
        {"MAC faces one row short",
         tamperDataset(FieldKind::kMac, "w_data",
                       [](int32_t&, std::vector<Bytes>& e) { e[0].resize(e[0].size() - 28); }),
         ErrorCode::kDamaged, false, "'w_data'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartitionDesc partition;
        LayerDesc healthy = layerOf(FieldKind::kDense);
        healthy.name = "healthy";
        // The damaged layer is listed first, so index 0 is the layer under test and index 1 the
        // healthy one.
        partition.layers = {c.layer, healthy};
        f3d::Error error;
        auto file = open(ogawaBytes({partition}), error);
        ASSERT_TRUE(file) << error.message;
        ASSERT_EQ(file->layers().size(), 2u);
        const f3d::LayerInfo& info = file->layers()[0];
        if (!c.atRead) {
            EXPECT_EQ(info.problemCode, c.code);
            EXPECT_NE(info.problem.find(c.says), std::string::npos) << info.problem;
        } else {
            EXPECT_EQ(info.problemCode, ErrorCode::kNone) << info.problem;
        }
        // Three arrays of 7 * 5 * 3 = 105 floats cover the data window for up to the three
        // components of a MAC layer.
        std::vector<std::vector<float>> arrays(3, std::vector<float>(7 * 5 * 3));
        float* out[3] = {arrays[0].data(), arrays[1].data(), arrays[2].data()};
        EXPECT_FALSE(file->readLayer(0, out, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        // The other layer of the partition is untouched by the damage.
        EXPECT_TRUE(file->readLayer(1, out, error)) << error.message;
        // The healthy layer's voxel (1, 0, 0) is ramp(1, 0, 0, 0) = 0.5, and reading it overwrites
        // whatever the failed read may have left.
        EXPECT_EQ(arrays[0][1], 0.5f);
    }
}

// A damaged or missing mapping must not stop a layer from being listed or read: the layer is only
// marked as not placeable, with kDamaged and a message naming the problem.
TEST_F(OgawaDamage, damagedMappingsLeaveLayersReadableButNotPlaceable)
{
    struct Case
    {
        const char* name;
        // Returning 0 leaves the mapping out of the partition's children altogether.
        std::function<uint64_t(OgawaWriter&)> mapping; ///< 0: no mapping group
        const char* says;
    };
    const Case cases[] = {
        {"no mapping group", [](OgawaWriter&) { return uint64_t{0}; }, "no mapping"},
        {"matrix of 15 values",
         [](OgawaWriter& w) {
             const int32_t one = 1;
             const float time = 0;
             double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
             return w.object("mapping", 0,
                             {w.stringAttribute("mapping_type", "MatrixFieldMapping"),
                              w.attribute("num_time_samples", kOgInt32, &one, 4),
                              w.attribute("time_0", kOgFloat32, &time, 4),
                              w.attribute("matrix_0", kOgMtx64, m, 120)});
         },
         "'matrix_0'"},
        {"more samples than attributes",
         [](OgawaWriter& w) {
             // A million samples are claimed while no time_ or matrix_ attributes follow, so the
             // count must be checked against what the group actually holds.
             const int32_t many = 1000000;
             return w.object("mapping", 0,
                             {w.stringAttribute("mapping_type", "MatrixFieldMapping"),
                              w.attribute("num_time_samples", kOgInt32, &many, 4)});
         },
         "claims 1000000 time samples"},
        {"a time that is not a number",
         [](OgawaWriter& w) {
             const int32_t one = 1;
             const float time = NAN;
             double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
             return w.object("mapping", 0,
                             {w.stringAttribute("mapping_type", "MatrixFieldMapping"),
                              w.attribute("num_time_samples", kOgInt32, &one, 4),
                              w.attribute("time_0", kOgFloat32, &time, 4),
                              w.attribute("matrix_0", kOgMtx64, m, 128)});
         },
         "not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A partition of this mapping and one dense layer, built object by object.
        OgawaWriter w;
        f3d::Error error;
        const uint64_t mapping = c.mapping(w);
        const uint64_t classType = w.stringAttribute("class_type", "field3d_layer");
        const uint64_t className = w.stringAttribute("class_name", "DenseField");
        const int32_t version = 1;
        // One uint8 component at 32 bits per component describes float32 data, matching the
        // float32 dataset below.
        const uint8_t components = 1;
        const int32_t bits = 32;
        const int32_t lo[3] = {0, 0, 0}, hi[3] = {6, 4, 2};
        std::vector<float> values;
        // x varies fastest, then y, then z; the read array is compared against this order exactly.
        for (int k = 0; k <= 2; ++k)
            for (int j = 0; j <= 4; ++j)
                for (int i = 0; i <= 6; ++i) values.push_back(static_cast<float>(ramp(i, j, k, 0)));
        const uint64_t layerGroup = w.object(
            "density", 0,
            {classType, className, w.attribute("version", kOgInt32, &version, 4),
             w.attribute("extents_min", kOgVecI32, lo, 12), w.attribute("extents_max", kOgVecI32, hi, 12),
             w.attribute("data_window_min", kOgVecI32, lo, 12),
             w.attribute("data_window_max", kOgVecI32, hi, 12),
             w.attribute("components", kOgUint8, &components, 1),
             w.attribute("bits_per_component", kOgInt32, &bits, 4),
             w.dataset("data", kOgFloat32, {w.data(values.data(), values.size() * 4)})});
        std::vector<uint64_t> children;
        // The mapping, when present, precedes the layer among the partition's children.
        if (mapping != 0) children.push_back(mapping);
        children.push_back(layerGroup);
        const uint64_t partition = w.object("fluid.0", 0, children);
        auto file = open(w.finish(w.object("f3droot", 0, {partition})), error);
        ASSERT_TRUE(file) << error.message;
        ASSERT_EQ(file->layers().size(), 1u);
        const f3d::LayerInfo& info = file->layers()[0];
        EXPECT_FALSE(info.placeable);
        EXPECT_EQ(info.placementCode, ErrorCode::kDamaged);
        EXPECT_NE(info.placementProblem.find(c.says), std::string::npos) << info.placementProblem;
        std::vector<float> out(values.size());
        float* arrays[1] = {out.data()};
        EXPECT_TRUE(file->readLayer(0, arrays, error)) << error.message;
        // Exact comparison holds because every ramp value is exactly representable in float.
        EXPECT_EQ(out, values);
    }
}

} // namespace
