// Writes the seed corpus of fuzz_f3dogawa: small Ogawa files of every kind the reader knows
// (dense, sparse compressed and raw, MAC; half, float and double; scalar and vector; matrix,
// null and frustum mappings; several partitions).
//   f3d_seeds <directory>
#include "tests/f3d/F3dTestFiles.h"

#include <cstdio>
#include <string>

using namespace f3dtest;

namespace {

// Each layer covers the data window box(0,0,1,4,3,2), which is 5x4x2 voxels. With blockOrder 1 the
// block edge is 2, so a sparse layer gets 3x2x1 = 6 blocks, and only blocks 0 and 3 are allocated.
LayerDesc
layer(const char* name, FieldKind kind, ValueType type, int components, bool compressed = true)
{
    LayerDesc l;
    l.name = name;
    l.kind = kind;
    l.type = type;
    // A MAC layer always gets 3 components, whatever count is passed.
    l.components = kind == FieldKind::kMac ? 3 : components;
    l.extents = box(-1, 0, 0, 6, 4, 3);
    l.dataWindow = box(0, 0, 1, 4, 3, 2);
    l.blockOrder = 1;
    l.compressed = compressed;
    // Voxel values are multiples of 0.5 up to 11, for example (1,2,1,c) gives 4.5 + c. Every one
    // of them is exact in half, so exactHalf accepts them for half layers instead of aborting.
    l.value = [](int i, int j, int k, int c) { return 0.5 * (i + 2 * j + 4 * k) + c; };
    l.allocated = [](int64_t b) { return b % 3 == 0; };
    // For blocks 0 to 5 this gives 0 to 1.25 plus c, which is also exact in half.
    l.emptyValue = [](int64_t b, int c) { return 0.25 * static_cast<double>(b) + c; };
    return l;
}

bool
save(const std::string& dir, const char* name, const FileDesc& desc)
{
    // The path is built as dir + "/" + name. The call returns false when the file cannot be
    // opened, is written short or fails to close.
    return writeOgawa(dir + "/" + name, desc);
}

} // namespace

int
main(int argc, char** argv)
{
    // Exits with 2 on a usage error and with 1 when a file could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: f3d_seeds <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    MappingDesc rotated;
    // The three matrices are multiplied into a single sample at time 0. timed has two samples, at
    // times -1 and 1.
    rotated.samples = {{0.0f, scaleMatrix(2, 3, 4) * rotateZMatrix(0.3) * translateMatrix(1, 2, 3)}};
    MappingDesc timed;
    timed.samples = {{-1.0f, scaleMatrix(1, 1, 1)}, {1.0f, scaleMatrix(3, 3, 3)}};
    MappingDesc null;
    null.type = "NullFieldMapping";
    MappingDesc frustum;
    frustum.type = "FrustumFieldMapping";
    // Because of the && chain, the first failed save skips every save after it.
    bool ok = true;
    ok = ok && save(dir, "dense-float",
                    {{"density.0", rotated, {layer("density", FieldKind::kDense, ValueType::kFloat, 1)}}});
    ok = ok && save(dir, "dense-half-vector",
                    {{"vel.0", timed, {layer("vel", FieldKind::kDense, ValueType::kHalf, 3)}}});
    ok = ok && save(dir, "dense-double",
                    {{"heat.0", null, {layer("temperature", FieldKind::kDense, ValueType::kDouble, 1)}}});
    ok = ok && save(dir, "sparse-compressed-half-vector",
                    {{"fluid.0", MappingDesc(), {layer("vel", FieldKind::kSparse, ValueType::kHalf, 3)}}});
    ok =
        ok &&
        save(dir, "sparse-raw-double",
             {{"fluid.0", MappingDesc(), {layer("fuel", FieldKind::kSparse, ValueType::kDouble, 1, false)}}});
    ok = ok && save(dir, "mac-float",
                    {{"fluid.0", MappingDesc(), {layer("v_mac", FieldKind::kMac, ValueType::kFloat, 3)}}});
    ok = ok && save(dir, "frustum",
                    {{"cam.0", frustum, {layer("density", FieldKind::kDense, ValueType::kFloat, 1)}}});
    // Two partitions go into one file: smoke.0 holds a sparse layer and a dense layer, and smoke.1
    // holds one dense layer.
    ok = ok && save(dir, "partitions",
                    {{"smoke.0",
                      MappingDesc(),
                      {layer("density", FieldKind::kSparse, ValueType::kFloat, 1),
                       layer("temperature", FieldKind::kDense, ValueType::kHalf, 1)}},
                     {"smoke.1", rotated, {layer("density", FieldKind::kDense, ValueType::kFloat, 1)}}});
    if (!ok) {
        std::fprintf(stderr, "f3d_seeds: could not write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
