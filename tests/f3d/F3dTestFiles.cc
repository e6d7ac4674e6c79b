/*
 * Builds small Field3D-style test files from in-memory descriptions and computes the voxel values
 * a reader should return for them. store() turns a layer's value, allocated and emptyValue
 * callbacks into raw byte arrays, and the HDF5 writer and the Ogawa writer then lay those same
 * bytes out, each in its own format. OgawaWriter appends length-prefixed data blocks and child
 * lists to one buffer, so every child must be written before its parent, and the root offset is
 * patched into the header last. expectedValue mirrors the storage rounding (half, MAC face
 * averaging, sparse empty values), and readAll reads every layer back through f3d::File so the two
 * can be compared.
 */
#include "tests/f3d/F3dTestFiles.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <hdf5.h>
#include <zlib.h>

namespace f3dtest {

namespace {

// Boxes are inclusive, so min 0 and max 4 give 5.
int64_t
sizeOf(const Box& b, int axis)
{
    return static_cast<int64_t>(b.max[axis]) - b.min[axis] + 1;
}

const char*
classNameOf(const LayerDesc& layer)
{
    // A non-empty className overrides the kind. kUnsupported falls through to "MIPField".
    if (!layer.className.empty()) return layer.className.c_str();
    switch (layer.kind) {
    case FieldKind::kDense:
        return "DenseField";
    case FieldKind::kSparse:
        return "SparseField";
    case FieldKind::kMac:
        return "MACField";
    case FieldKind::kUnsupported:
        break;
    }
    return "MIPField";
}

int
bitsOf(ValueType type)
{
    // Any type that is neither half nor float counts as 64 bits.
    return type == ValueType::kHalf ? 16 : type == ValueType::kFloat ? 32 : 64;
}

size_t
bytesOf(ValueType type)
{
    return static_cast<size_t>(bitsOf(type) / 8);
}

// Decodes binary16 on its own, without relying on the reader's conversion. For example, 0x3c00 has
// exponent 15 and mantissa 0, so it decodes to ldexp(1024, -10) = 1.0.
float
halfToFloatReference(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0) v = std::ldexp(mantissa, -24);
    else if (exponent == 31) v = mantissa == 0 ? INFINITY : NAN;
    else v = std::ldexp(1024 + mantissa, exponent - 25);
    return static_cast<float>((h & 0x8000) ? -v : v);
}

/// Appends value as stored in type.
void
appendStored(std::vector<unsigned char>& out, ValueType type, double value)
{
    // Bytes are copied in native order. The half path goes through exactHalf, which aborts on any
    // value half cannot hold exactly.
    unsigned char bytes[8];
    if (type == ValueType::kHalf) {
        const uint16_t h = exactHalf(static_cast<float>(value));
        std::memcpy(bytes, &h, 2);
    } else if (type == ValueType::kFloat) {
        const float f = static_cast<float>(value);
        std::memcpy(bytes, &f, 4);
    } else {
        std::memcpy(bytes, &value, 8);
    }
    out.insert(out.end(), bytes, bytes + bytesOf(type));
}

/// The float a reader makes of value stored in type.
float
storedAsFloat(ValueType type, double value)
{
    // The half path encodes and then decodes the value, so the expected float is exactly what a
    // reader of the stored bits sees.
    if (type == ValueType::kHalf) return halfToFloatReference(exactHalf(static_cast<float>(value)));
    return static_cast<float>(value);
}

// Uses the same x-fastest block numbering as store(). For the seed window with min (0,0,1), edge 2
// and block resolution (3,2,1), voxel (3,2,1) falls in block 1 + 3*1 = 4.
int64_t
blockOf(const LayerDesc& layer, int i, int j, int k)
{
    const int64_t edge = int64_t{1} << layer.blockOrder;
    int64_t res[3];
    for (int a = 0; a < 3; ++a) res[a] = (sizeOf(layer.dataWindow, a) + edge - 1) / edge;
    const int64_t bi = (i - layer.dataWindow.min[0]) / edge;
    const int64_t bj = (j - layer.dataWindow.min[1]) / edge;
    const int64_t bk = (k - layer.dataWindow.min[2]) / edge;
    return bi + res[0] * (bj + res[1] * bk);
}

/// The stored values of a layer, in the order of its container's arrays.
struct Stored
{
    std::vector<unsigned char> dense;               ///< every voxel, components interleaved
    std::vector<unsigned char> faces[3];            ///< MAC
    std::vector<unsigned char> flags;               ///< sparse: one byte per block
    std::vector<unsigned char> empties;             ///< sparse: a value per block
    std::vector<std::vector<unsigned char>> blocks; ///< sparse: allocated blocks in order
    // Set only for sparse layers, where it is the product of blockRes.
    int64_t numBlocks = 0;
    int blockRes[3] = {0, 0, 0};
};

// Dense values run with k outermost and i innermost, with components interleaved in the innermost
// position.
Stored
store(const LayerDesc& layer)
{
    Stored s;
    const int64_t n[3] = {sizeOf(layer.dataWindow, 0), sizeOf(layer.dataWindow, 1),
                          sizeOf(layer.dataWindow, 2)};
    const int* lo = layer.dataWindow.min;
    switch (layer.kind) {
    case FieldKind::kDense:
    case FieldKind::kUnsupported:
        for (int64_t k = 0; k < n[2]; ++k)
            for (int64_t j = 0; j < n[1]; ++j)
                for (int64_t i = 0; i < n[0]; ++i)
                    for (int c = 0; c < layer.components; ++c)
                        appendStored(s.dense, layer.type,
                                     layer.value(int(lo[0] + i), int(lo[1] + j), int(lo[2] + k), c));
        break;
    case FieldKind::kMac:
        // Face c has one extra sample along axis c: a 5x4x2 window gives 6x4x2 = 48 u values.
        // These indices are relative to the window, not absolute voxel coordinates.
        for (int c = 0; c < 3; ++c) {
            for (int64_t k = 0; k < n[2] + (c == 2); ++k)
                for (int64_t j = 0; j < n[1] + (c == 1); ++j)
                    for (int64_t i = 0; i < n[0] + (c == 0); ++i)
                        appendStored(s.faces[c], layer.type, layer.value(int(i), int(j), int(k), c));
        }
        break;
    case FieldKind::kSparse: {
        const int64_t edge = int64_t{1} << layer.blockOrder;
        int64_t res[3];
        for (int a = 0; a < 3; ++a) {
            res[a] = (n[a] + edge - 1) / edge;
            s.blockRes[a] = static_cast<int>(res[a]);
        }
        s.numBlocks = res[0] * res[1] * res[2];
        // Every block gets a flag byte and an empty value for each component, but only allocated
        // blocks get voxel data.
        for (int64_t b = 0; b < s.numBlocks; ++b) {
            const bool on = layer.allocated(b);
            s.flags.push_back(on ? 1 : 0);
            for (int c = 0; c < layer.components; ++c)
                appendStored(s.empties, layer.type, layer.emptyValue(b, c));
            if (!on) continue;
            // Reverses the x-fastest numbering used by blockOf.
            const int64_t bi = b % res[0], bj = (b / res[0]) % res[1], bk = b / (res[0] * res[1]);
            std::vector<unsigned char> block;
            for (int64_t vk = 0; vk < edge; ++vk)
                for (int64_t vj = 0; vj < edge; ++vj)
                    for (int64_t vi = 0; vi < edge; ++vi) {
                        // Each stored block holds edge^3 voxels times components values, including
                        // blocks that stick out past the window.
                        const int64_t i = bi * edge + vi, j = bj * edge + vj, k = bk * edge + vk;
                        const bool inside = i < n[0] && j < n[1] && k < n[2];
                        for (int c = 0; c < layer.components; ++c) {
                            // Padding past the data window: a value no voxel has.
                            const double v =
                                inside ? layer.value(int(lo[0] + i), int(lo[1] + j), int(lo[2] + k), c)
                                       : 1000.0 + static_cast<double>(b % 512);
                            appendStored(block, layer.type, v);
                        }
                    }
            s.blocks.push_back(std::move(block));
        }
        break;
    }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// HDF5

hid_t
hdf5Type(ValueType type)
{
    // Half values are written under a 16-bit integer type, which carries the half bit patterns
    // unchanged.
    return type == ValueType::kHalf    ? H5T_NATIVE_SHORT
           : type == ValueType::kFloat ? H5T_NATIVE_FLOAT
                                       : H5T_NATIVE_DOUBLE;
}

// Writes a scalar fixed-length, null-terminated string attribute, and an empty string gets size 1.
// It returns false if the create or the write fails, but closes every handle it opened either way.
bool
writeString(hid_t loc, const char* name, const std::string& value)
{
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.empty() ? 1 : value.size());
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool ok = attr >= 0 && H5Awrite(attr, type, value.c_str()) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

bool
writeNumbers(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims, const void* values,
             bool unlimited = false)
{
    // maxDims has two entries, which covers the rank-2 matrix attributes this flag is used with.
    hsize_t maxDims[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    const hid_t space = H5Screate_simple(rank, dims, unlimited ? maxDims : nullptr);
    const hid_t attr = H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool ok = attr >= 0 && H5Awrite(attr, type, values) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    return ok;
}

bool
writeInts(hid_t loc, const char* name, std::vector<int> values)
{
    // Writes a 1-D native int attribute whose length is the number of values.
    const hsize_t dims[1] = {values.size()};
    return writeNumbers(loc, name, H5T_NATIVE_INT, 1, dims, values.data());
}

bool
writeDataset(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims, const void* values,
             bool compressed, hsize_t chunkRow = 0)
{
    // Compressed datasets are chunked with deflate level 9. A rank-1 chunk is half the length,
    // clamped to between 1 and 65536 (40 values give 20). A rank-2 chunk is one row of chunkRow
    // values.
    const hid_t space = H5Screate_simple(rank, dims, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    if (compressed) {
        hsize_t chunk[2];
        if (rank == 1) {
            chunk[0] = std::max<hsize_t>(1, std::min<hsize_t>(4096 * 16, dims[0] / 2));
        } else {
            chunk[0] = 1;
            chunk[1] = chunkRow;
        }
        H5Pset_deflate(create, 9);
        H5Pset_chunk(create, rank, chunk);
    }
    const hid_t set = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, create, H5P_DEFAULT);
    const bool ok = set >= 0 && H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
    if (set >= 0) H5Dclose(set);
    H5Pclose(create);
    H5Sclose(space);
    return ok;
}

bool
writeHdf5Mapping(hid_t partition, const MappingDesc& mapping)
{
    const hid_t group = H5Gcreate2(partition, "mapping", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    bool ok = group >= 0 && writeString(group, "mapping_type", mapping.type);
    // The legacy form stores only the first sample, as a flat 16-double attribute, and .at(0)
    // throws when there are no samples. Any other mapping type gets just mapping_type.
    if (mapping.type == "MatrixFieldMapping") {
        if (mapping.legacy) {
            const hsize_t dims[1] = {16};
            ok = ok && writeNumbers(group, "MatrixFieldMapping data", H5T_NATIVE_DOUBLE, 1, dims,
                                    &mapping.samples.at(0).second[0][0]);
        } else {
            ok = ok && writeInts(group, "num_time_samples", {static_cast<int>(mapping.samples.size())});
            for (size_t s = 0; s < mapping.samples.size(); ++s) {
                const std::string k = std::to_string(s);
                const hsize_t one[1] = {1};
                const hsize_t square[2] = {4, 4};
                ok = ok && writeNumbers(group, ("time_" + k).c_str(), H5T_NATIVE_FLOAT, 1, one,
                                        &mapping.samples[s].first);
                ok = ok && writeNumbers(group, ("matrix_" + k).c_str(), H5T_NATIVE_DOUBLE, 2, square,
                                        &mapping.samples[s].second[0][0], true);
            }
        }
    } else if (mapping.type == "NullFieldMapping") {
        ok = ok && writeString(group, "NullFieldMapping data", "NullFieldMapping has no data");
    } else if (mapping.type == "FrustumFieldMapping") {
        // A frustum always gets one sample at time 0, with identity screen and camera matrices.
        const Matrix m = identityMatrix();
        const hsize_t one[1] = {1};
        const hsize_t square[2] = {4, 4};
        const float time = 0;
        ok = ok && writeInts(group, "num_time_samples", {1}) &&
             writeNumbers(group, "time_0", H5T_NATIVE_FLOAT, 1, one, &time) &&
             writeNumbers(group, "screen_to_world_0", H5T_NATIVE_DOUBLE, 2, square, &m[0][0]) &&
             writeNumbers(group, "camera_to_world_0", H5T_NATIVE_DOUBLE, 2, square, &m[0][0]) &&
             writeInts(group, "z_distribution", {0});
    }
    if (group >= 0) H5Gclose(group);
    return ok;
}

bool
writeHdf5Layer(hid_t partition, const LayerDesc& layer)
{
    const hid_t group = H5Gcreate2(partition, layer.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (group < 0) return false;
    const Box& e = layer.extents;
    const Box& d = layer.dataWindow;
    bool ok = writeString(group, "class_type", "field3d_layer") &&
              writeString(group, "class_name", classNameOf(layer));
    // The metadata group is left empty and closed at once.
    const hid_t metadata = H5Gcreate2(group, "metadata", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ok = ok && metadata >= 0 && H5Gclose(metadata) >= 0;
    // Extents and data window are each written as six ints, the minimum corner first and then the
    // maximum corner.
    ok = ok && writeInts(group, "version", {1}) &&
         writeInts(group, "extents", {e.min[0], e.min[1], e.min[2], e.max[0], e.max[1], e.max[2]}) &&
         writeInts(group, "data_window", {d.min[0], d.min[1], d.min[2], d.max[0], d.max[1], d.max[2]}) &&
         writeInts(group, "components", {layer.components}) &&
         writeInts(group, "bits_per_component", {bitsOf(layer.type)});
    const Stored s = store(layer);
    const hid_t type = hdf5Type(layer.type);
    const size_t valueBytes = bytesOf(layer.type);
    switch (layer.kind) {
    case FieldKind::kDense:
    case FieldKind::kUnsupported: {
        // The dataset length counts values, not bytes.
        const hsize_t dims[1] = {s.dense.size() / valueBytes};
        ok = ok && writeDataset(group, "data", type, 1, dims, s.dense.data(), layer.compressed);
        break;
    }
    case FieldKind::kMac: {
        static const char* const names[3] = {"u_data", "v_data", "w_data"};
        for (int c = 0; c < 3; ++c) {
            const hsize_t dims[1] = {s.faces[c].size() / valueBytes};
            ok = ok && writeDataset(group, names[c], type, 1, dims, s.faces[c].data(), layer.compressed);
        }
        break;
    }
    case FieldKind::kSparse: {
        const int occupied = static_cast<int>(s.blocks.size());
        ok = ok && writeInts(group, "block_order", {layer.blockOrder}) &&
             writeInts(group, "num_blocks", {static_cast<int>(s.numBlocks)}) &&
             writeInts(group, "block_res", {s.blockRes[0], s.blockRes[1], s.blockRes[2]});
        const hsize_t flagDims[1] = {s.flags.size()};
        ok = ok && writeDataset(group, "block_is_allocated_data", H5T_NATIVE_CHAR, 1, flagDims,
                                s.flags.data(), false);
        const hsize_t emptyDims[1] = {s.empties.size() / valueBytes};
        ok = ok && writeDataset(group, "block_empty_value_data", type, 1, emptyDims, s.empties.data(), false);
        ok = ok && writeInts(group, "num_occupied_blocks", {occupied});
        // The data dataset is written only when some block is allocated. It has one row per
        // allocated block, each of edge^3*components values, and when compressed each chunk is
        // exactly one row.
        if (occupied > 0) {
            std::vector<unsigned char> rows;
            for (const auto& b : s.blocks) rows.insert(rows.end(), b.begin(), b.end());
            const hsize_t dims[2] = {static_cast<hsize_t>(occupied), s.blocks[0].size() / valueBytes};
            ok = ok && writeDataset(group, "data", type, 2, dims, rows.data(), layer.compressed, dims[1]);
        }
        break;
    }
    }
    // The group is closed even after a failed write.
    H5Gclose(group);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Ogawa

void
putLE64(std::vector<unsigned char>& out, uint64_t v)
{
    // Writes little-endian, low byte first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int32_t
ogType(ValueType type, int components)
{
    const int32_t scalar = type == ValueType::kHalf    ? kOgFloat16
                           : type == ValueType::kFloat ? kOgFloat32
                                                       : kOgFloat64;
    // With 3 components, the scalar code is shifted by the distance from kOgFloat16 to kOgVec16.
    // Any other count keeps the scalar code.
    return components == 3 ? scalar + (kOgVec16 - kOgFloat16) : scalar;
}

uint64_t
vecAttribute(OgawaWriter& w, const char* name, const int32_t* v)
{
    // Writes three int32 values, 12 bytes.
    return w.attribute(name, kOgVecI32, v, 12);
}

template <class T>
uint64_t
numberAttribute(OgawaWriter& w, const char* name, int32_t type, T value)
{
    // Stores the raw bytes of value in native order.
    return w.attribute(name, type, &value, sizeof value);
}

uint64_t
ogawaMapping(OgawaWriter& w, const MappingDesc& mapping)
{
    // mapping_type always comes first. The legacy flag is not used in this format.
    std::vector<uint64_t> children{w.stringAttribute("mapping_type", mapping.type)};
    if (mapping.type == "MatrixFieldMapping") {
        children.push_back(numberAttribute<int32_t>(w, "num_time_samples", kOgInt32,
                                                    static_cast<int32_t>(mapping.samples.size())));
        for (size_t s = 0; s < mapping.samples.size(); ++s) {
            const std::string k = std::to_string(s);
            children.push_back(
                numberAttribute<float>(w, ("time_" + k).c_str(), kOgFloat32, mapping.samples[s].first));
            // A 4x4 matrix of doubles takes 128 bytes.
            children.push_back(w.attribute("matrix_" + k, kOgMtx64, &mapping.samples[s].second[0][0], 128));
        }
    } else if (mapping.type == "NullFieldMapping") {
        children.push_back(w.stringAttribute("NullFieldMapping data", "NullFieldMapping has no data"));
    } else if (mapping.type == "FrustumFieldMapping") {
        const Matrix m = identityMatrix();
        children.push_back(numberAttribute<int32_t>(w, "num_time_samples", kOgInt32, 1));
        children.push_back(numberAttribute<float>(w, "time_0", kOgFloat32, 0.0f));
        children.push_back(w.attribute("screen_to_world_0", kOgMtx64, &m[0][0], 128));
        children.push_back(w.attribute("camera_to_world_0", kOgMtx64, &m[0][0], 128));
        children.push_back(numberAttribute<int32_t>(w, "z_distribution", kOgInt32, 0));
    }
    return w.object("mapping", 0, children);
}

uint64_t
ogawaLayer(OgawaWriter& w, const LayerDesc& layer)
{
    using Bytes = LayerDesc::Bytes;
    const Stored s = store(layer);
    // The value is copied into Bytes so tamperAttribute can change the name's bytes before they
    // are written. The metadata object below bypasses this hook.
    auto attr = [&](const char* name, int32_t type, const void* value, size_t size) {
        Bytes bytes(static_cast<const unsigned char*>(value),
                    static_cast<const unsigned char*>(value) + size);
        if (layer.tamperAttribute) layer.tamperAttribute(name, type, bytes);
        return w.attribute(name, type, bytes.data(), bytes.size());
    };
    auto number = [&](const char* name, int32_t type, auto value) {
        return attr(name, type, &value, sizeof value);
    };
    auto vec = [&](const char* name, const int32_t* v) { return attr(name, kOgVecI32, v, 12); };
    auto text = [&](const char* name, const std::string& value) {
        return attr(name, kOgString, value.data(), value.size());
    };
    // tamperDataset can edit the element list before any element is written.
    auto dataset = [&](const char* name, int32_t type, std::vector<Bytes> elements, bool compressed) {
        if (layer.tamperDataset) layer.tamperDataset(name, type, elements);
        std::vector<uint64_t> entries;
        for (const Bytes& e : elements) entries.push_back(w.data(e.data(), e.size()));
        return w.dataset(name, type, entries, compressed);
    };
    std::vector<uint64_t> children{text("class_type", "field3d_layer"),
                                   w.object("metadata", 0, {}),
                                   text("class_name", classNameOf(layer)),
                                   number("version", kOgInt32, int32_t{1}),
                                   vec("extents_min", layer.extents.min),
                                   vec("extents_max", layer.extents.max),
                                   vec("data_window_min", layer.dataWindow.min),
                                   vec("data_window_max", layer.dataWindow.max),
                                   number("components", kOgUint8, static_cast<uint8_t>(layer.components))};
    // Dense and sparse data use the vector type for 3 components. The MAC faces below use the
    // scalar type, one dataset per face.
    const int32_t type = ogType(layer.type, layer.components);
    switch (layer.kind) {
    case FieldKind::kDense:
    case FieldKind::kUnsupported:
        children.push_back(number("bits_per_component", kOgInt32, int32_t{bitsOf(layer.type)}));
        children.push_back(dataset("data", type, {s.dense}, false));
        break;
    case FieldKind::kMac: {
        children.push_back(number("bits_per_component", kOgInt32, int32_t{bitsOf(layer.type)}));
        static const char* const names[3] = {"u_data", "v_data", "w_data"};
        for (int c = 0; c < 3; ++c)
            children.push_back(dataset(names[c], ogType(layer.type, 1), {s.faces[c]}, false));
        break;
    }
    case FieldKind::kSparse: {
        // Sparse layers store bits_per_component as uint8, while dense and MAC layers store it as
        // int32.
        children.push_back(number("bits_per_component", kOgUint8, static_cast<uint8_t>(bitsOf(layer.type))));
        children.push_back(number("block_order", kOgUint8, static_cast<uint8_t>(layer.blockOrder)));
        children.push_back(number("num_blocks", kOgUint32, static_cast<uint32_t>(s.numBlocks)));
        children.push_back(vec("block_res", s.blockRes));
        children.push_back(
            number("data_is_compressed", kOgUint8, static_cast<uint8_t>(layer.compressed ? 1 : 0)));
        children.push_back(dataset("block_is_allocated_data", kOgUint8, {s.flags}, false));
        children.push_back(dataset("block_empty_value_data", type, {s.empties}, false));
        children.push_back(number("num_occupied_blocks", kOgUint32, static_cast<uint32_t>(s.blocks.size())));
        std::vector<Bytes> elements;
        for (const Bytes& block : s.blocks) {
            if (!layer.compressed) {
                elements.push_back(block);
                continue;
            }
            // Each block is zlib-compressed on its own at level 1 and becomes one element, and a
            // failed compress2 aborts. With no allocated blocks, data holds only its type.
            uLongf length = compressBound(static_cast<uLong>(block.size()));
            Bytes packed(length);
            if (compress2(packed.data(), &length, block.data(), static_cast<uLong>(block.size()), 1) != Z_OK)
                std::abort();
            packed.resize(length);
            elements.push_back(std::move(packed));
        }
        children.push_back(dataset("data", type, std::move(elements), layer.compressed));
        break;
    }
    }
    return w.object(layer.name, 0, children);
}

} // namespace

Matrix
identityMatrix()
{
    return scaleMatrix(1, 1, 1);
}

// Every entry starts at zero except the diagonal.
Matrix
scaleMatrix(double x, double y, double z)
{
    Matrix m{};
    m[0][0] = x;
    m[1][1] = y;
    m[2][2] = z;
    m[3][3] = 1;
    return m;
}

Matrix
translateMatrix(double x, double y, double z)
{
    // The offset goes in row 3, which fits multiplying row vectors by the matrix (v * M).
    Matrix m = identityMatrix();
    m[3][0] = x;
    m[3][1] = y;
    m[3][2] = z;
    return m;
}

Matrix
rotateZMatrix(double angle)
{
    // Row 0 is (cos, sin), so under row vectors x turns toward y.
    Matrix m = identityMatrix();
    m[0][0] = std::cos(angle);
    m[0][1] = std::sin(angle);
    m[1][0] = -std::sin(angle);
    m[1][1] = std::cos(angle);
    return m;
}

Matrix
operator*(const Matrix& a, const Matrix& b)
{
    // This is the plain row-by-column product. Under row vectors, v * (a * b) applies a first, so
    // the seed's scale * rotate * translate scales first.
    Matrix m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) m[r][c] += a[r][k] * b[k][c];
    return m;
}

Box
box(int x0, int y0, int z0, int x1, int y1, int z1)
{
    Box b;
    b.min[0] = x0;
    b.min[1] = y0;
    b.min[2] = z0;
    b.max[0] = x1;
    b.max[1] = y1;
    b.max[2] = z1;
    return b;
}

uint16_t
exactHalf(float value)
{
    // Returns the half bits only when value is exactly representable, and aborts otherwise. For
    // 2.5, frexp gives e = 2 and m = (1.25 - 1) * 1024 = 256, so h = (16 << 10) | 256 = 0x4100. A
    // NaN fails every branch and aborts.
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(value));
    uint16_t h = 0x7fff; // no half: fails the check below
    if (a == 0) {
        h = 0;
    } else if (std::isinf(value)) {
        h = 0x7c00;
    } else if (a < 0x1p-14) {
        const double m = a * 0x1p24; // subnormal: mantissa * 2^-24
        if (m == std::floor(m)) h = static_cast<uint16_t>(m);
    } else {
        int e;
        std::frexp(a, &e); // a = f * 2^e, f in [0.5, 1)
        const double m = (a / std::ldexp(1.0, e - 1) - 1.0) * 1024.0;
        const int exponent = e - 1 + 15;
        // Exponents outside 1..30, for example from 65536, or a fractional mantissa, for example
        // from 0.1, leave h at 0x7fff.
        if (exponent >= 1 && exponent <= 30 && m == std::floor(m))
            h = static_cast<uint16_t>((exponent << 10) | int(m));
    }
    // Decoding again catches any encoding that does not give back the same magnitude.
    if (h == 0x7fff || halfToFloatReference(h) != a) {
        std::fprintf(stderr, "%g is not exact in half\n", value);
        std::abort();
    }
    return static_cast<uint16_t>(h | sign);
}

float
expectedValue(const LayerDesc& layer, int i, int j, int k, int c)
{
    // An unallocated sparse block yields its empty value. A MAC voxel yields the mean of the two
    // faces around it along axis c, each rounded to its storage type first. Double layers instead
    // average in double and round once. For a float layer at window offset 0 with c = 0, the faces
    // hold 0 and 0.5, so the voxel gives 0.25.
    switch (layer.kind) {
    case FieldKind::kSparse: {
        const int64_t b = blockOf(layer, i, j, k);
        if (!layer.allocated(b)) return storedAsFloat(layer.type, layer.emptyValue(b, c));
        return storedAsFloat(layer.type, layer.value(i, j, k, c));
    }
    case FieldKind::kMac: {
        const int ii = i - layer.dataWindow.min[0], jj = j - layer.dataWindow.min[1],
                  kk = k - layer.dataWindow.min[2];
        const double a = storedAsFloat(layer.type, layer.value(ii, jj, kk, c));
        const double b =
            storedAsFloat(layer.type, layer.value(ii + (c == 0), jj + (c == 1), kk + (c == 2), c));
        if (layer.type == ValueType::kDouble) {
            return static_cast<float>(
                (layer.value(ii, jj, kk, c) + layer.value(ii + (c == 0), jj + (c == 1), kk + (c == 2), c)) *
                0.5);
        }
        return (static_cast<float>(a) + static_cast<float>(b)) * 0.5f;
    }
    default:
        return storedAsFloat(layer.type, layer.value(i, j, k, c));
    }
}

std::vector<std::vector<float>>
expectedArrays(const LayerDesc& layer)
{
    // Returns one array per component, x fastest over the data window, the same order readAll
    // fills.
    std::vector<std::vector<float>> arrays(static_cast<size_t>(layer.components));
    const Box& d = layer.dataWindow;
    for (int c = 0; c < layer.components; ++c) {
        for (int k = d.min[2]; k <= d.max[2]; ++k)
            for (int j = d.min[1]; j <= d.max[1]; ++j)
                for (int i = d.min[0]; i <= d.max[0]; ++i)
                    arrays[c].push_back(expectedValue(layer, i, j, k, c));
    }
    return arrays;
}

bool
writeHdf5(const std::string& path, const FileDesc& desc)
{
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) return false;
    // Once ok is false, later partition groups are still created, but their attributes and layers
    // are skipped. The file is closed in every case.
    bool ok = writeInts(file, "version_number", {1, 7, 3});
    for (const PartitionDesc& p : desc) {
        const hid_t partition = H5Gcreate2(file, p.group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        ok = ok && partition >= 0 && writeString(partition, "is_field3d_partition", "1") &&
             writeHdf5Mapping(partition, p.mapping);
        for (const LayerDesc& layer : p.layers) ok = ok && writeHdf5Layer(partition, layer);
        if (partition >= 0) H5Gclose(partition);
    }
    return H5Fclose(file) >= 0 && ok;
}

std::vector<unsigned char>
ogawaBytes(const FileDesc& desc)
{
    // Children are appended before their parents because a group stores its children's offsets.
    // The root object is therefore built last and handed to finish.
    OgawaWriter w;
    const int32_t version[3] = {1, 7, 3};
    std::vector<uint64_t> rootChildren{vecAttribute(w, "version_number", version)};
    for (const PartitionDesc& p : desc) {
        std::vector<uint64_t> children{ogawaMapping(w, p.mapping),
                                       w.stringAttribute("is_field3d_partition", "1")};
        for (const LayerDesc& layer : p.layers) children.push_back(ogawaLayer(w, layer));
        rootChildren.push_back(w.object(p.group, 0, children));
    }
    return w.finish(w.object("f3droot", 0, rootChildren));
}

bool
writeOgawa(const std::string& path, const FileDesc& desc)
{
    // The whole file is built in memory before the path is opened.
    const std::vector<unsigned char> bytes = ogawaBytes(desc);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Sets up a 16-byte header: "Ogawa" in bytes 0 to 4, byte 5 zero until finish, byte 7 set to 1,
// and bytes 8 to 15 reserved for the root offset.
OgawaWriter::OgawaWriter() : mBytes(16, 0)
{
    std::memcpy(mBytes.data(), "Ogawa", 5);
    mBytes[7] = 1;
}

uint64_t
OgawaWriter::data(const void* bytes, size_t size)
{
    // The top bit marks a reference as data rather than a group. Empty data writes nothing and
    // returns only the bit. Otherwise an 8-byte length and the bytes follow, and the offset of the
    // length is returned.
    constexpr uint64_t kData = uint64_t{1} << 63;
    if (size == 0) return kData;
    const uint64_t pos = mBytes.size();
    putLE64(mBytes, size);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    mBytes.insert(mBytes.end(), p, p + size);
    return pos | kData;
}

uint64_t
OgawaWriter::group(const std::vector<uint64_t>& children)
{
    // An empty group writes nothing and returns 0. A non-empty group writes its child count and
    // then each child reference.
    if (children.empty()) return 0;
    const uint64_t pos = mBytes.size();
    putLE64(mBytes, children.size());
    for (uint64_t c : children) putLE64(mBytes, c);
    return pos;
}

uint64_t
OgawaWriter::object(const std::string& name, int32_t kind, const std::vector<uint64_t>& children)
{
    // An object is its name, a 4-byte kind, then its children. The kinds used here are 0 for plain
    // objects, 1 for attributes, 2 for datasets and 3 for compressed datasets.
    std::vector<uint64_t> all{data(name), data(&kind, 4)};
    all.insert(all.end(), children.begin(), children.end());
    return group(all);
}

uint64_t
OgawaWriter::attribute(const std::string& name, int32_t type, const void* value, size_t size)
{
    return object(name, 1, {data(&type, 4), data(value, size)});
}

uint64_t
OgawaWriter::stringAttribute(const std::string& name, const std::string& value)
{
    return attribute(name, kOgString, value.data(), value.size());
}

uint64_t
OgawaWriter::dataset(const std::string& name, int32_t type, const std::vector<uint64_t>& elements,
                     bool compressed)
{
    // The type comes first, followed by one reference per element.
    std::vector<uint64_t> children{data(&type, 4)};
    children.insert(children.end(), elements.begin(), elements.end());
    return object(name, compressed ? 3 : 2, children);
}

std::vector<unsigned char>
OgawaWriter::finish(uint64_t root)
{
    // Byte 5 becomes 0xff, and the root offset is written little-endian into bytes 8 to 15.
    mBytes[5] = 0xff;
    for (int i = 0; i < 8; ++i) mBytes[8 + i] = static_cast<unsigned char>(root >> (8 * i));
    return mBytes;
}

bool
readAll(const std::string& path, std::vector<ReadLayer>& layers, f3d::Error& error)
{
    layers.clear();
    // Every value starts at -12345 so that voxels the reader never writes show up as mismatches.
    // At most three component pointers are passed. On the first failing layer it returns false,
    // keeping the layers read before it.
    std::unique_ptr<f3d::File> file = f3d::File::open(path, error);
    if (!file) return false;
    for (size_t i = 0; i < file->layers().size(); ++i) {
        ReadLayer layer;
        layer.info = file->layers()[i];
        layer.values.assign(static_cast<size_t>(layer.info.components),
                            std::vector<float>(static_cast<size_t>(layer.info.voxelCount()), -12345.0f));
        float* out[3] = {nullptr, nullptr, nullptr};
        for (int c = 0; c < layer.info.components; ++c) out[c] = layer.values[c].data();
        if (!file->readLayer(i, out, error)) return false;
        layers.push_back(std::move(layer));
    }
    return true;
}

} // namespace f3dtest
