// Field3D files for the tests, written in the layout Field3D itself writes: HDF5 through
// libhdf5 (fixed-length strings without terminator, numeric attributes 1-D of exact length,
// matrices 4x4, half values as int16 bit patterns), and Ogawa through a small writer of the
// container (header, data blocks, groups written after their children).
//
// A file is described once and written in either container; expectedValue says what a reader
// must return for each voxel.
#ifndef NEX_TESTS_F3D_F3DTESTFILES_H
#define NEX_TESTS_F3D_F3DTESTFILES_H

#include "plugins/f3dbridge/F3dFile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace f3dtest {

using f3d::Box;
using f3d::FieldKind;
using f3d::ValueType;

using Matrix = std::array<std::array<double, 4>, 4>;

Matrix identityMatrix();
/// Row-vector matrices as Field3D (Imath) writes them.
Matrix scaleMatrix(double x, double y, double z);
Matrix translateMatrix(double x, double y, double z);
/// Rotation by angle (radians) about the z axis, row-vector form.
Matrix rotateZMatrix(double angle);
Matrix operator*(const Matrix& a, const Matrix& b);

Box box(int x0, int y0, int z0, int x1, int y1, int z1);

struct LayerDesc
{
    std::string name = "density";
    std::string className; ///< empty: from kind
    FieldKind kind = FieldKind::kDense;
    ValueType type = ValueType::kFloat;
    int components = 1;
    Box extents = box(0, 0, 0, 7, 5, 3);
    Box dataWindow = box(0, 0, 0, 7, 5, 3);
    int blockOrder = 2;
    /// Voxel values by voxel index and component (MAC: face values, indices relative to
    /// dataWindow.min on the face grid of component c). Keep them exact in half for half
    /// layers.
    std::function<double(int i, int j, int k, int c)> value;
    /// Sparse: whether a block is allocated, and the value of the voxels of one that is not.
    std::function<bool(int64_t block)> allocated;
    std::function<double(int64_t block, int c)> emptyValue;
    /// HDF5: chunked and deflated as Field3D writes it (else contiguous). Ogawa: sparse blocks
    /// zlib-compressed (else raw).
    bool compressed = true;
    /// Ogawa: changes made to the layer's attributes and datasets (type tag, bytes of the
    /// value or of each element; compressed blocks after compression) before they are written.
    using Bytes = std::vector<unsigned char>;
    std::function<void(const std::string& name, int32_t& type, Bytes& value)> tamperAttribute;
    std::function<void(const std::string& name, int32_t& type, std::vector<Bytes>& elements)> tamperDataset;
};

struct MappingDesc
{
    std::string type = "MatrixFieldMapping";
    std::vector<std::pair<float, Matrix>> samples{{0.0f, identityMatrix()}};
    bool legacy = false; ///< HDF5: the one "MatrixFieldMapping data" attribute of old files
};

struct PartitionDesc
{
    std::string group = "density.0";
    MappingDesc mapping;
    std::vector<LayerDesc> layers;
};

using FileDesc = std::vector<PartitionDesc>;

/// The value a reader returns for voxel (i, j, k) (indices of the layer's voxel space) and
/// component c: the stored value after conversion to the stored type and on to float (sparse:
/// the block's empty value when it is not allocated; MAC: the mean of the two faces).
float expectedValue(const LayerDesc& layer, int i, int j, int k, int c);

/// The expected arrays of a layer, one per component, over its data window.
std::vector<std::vector<float>> expectedArrays(const LayerDesc& layer);

/// Writes the file in the HDF5 layout; false when libhdf5 fails.
bool writeHdf5(const std::string& path, const FileDesc& desc);

/// The file's bytes in the Ogawa layout.
std::vector<unsigned char> ogawaBytes(const FileDesc& desc);
bool writeOgawa(const std::string& path, const FileDesc& desc);

/// The writer of the Ogawa container alone, for building damaged archives.
class OgawaWriter
{
public:
    OgawaWriter();
    /// Appends a data block; returns its child entry (top bit set; the empty data for none).
    uint64_t data(const void* bytes, size_t size);
    uint64_t data(const std::string& text) { return data(text.data(), text.size()); }
    /// Appends a group of these child entries; returns its position (0 for no children).
    uint64_t group(const std::vector<uint64_t>& children);
    /// Field3D objects: name and kind, then the children.
    uint64_t object(const std::string& name, int32_t kind, const std::vector<uint64_t>& children);
    uint64_t attribute(const std::string& name, int32_t type, const void* value, size_t size);
    uint64_t stringAttribute(const std::string& name, const std::string& value);
    uint64_t dataset(const std::string& name, int32_t type, const std::vector<uint64_t>& elements,
                     bool compressed = false);
    /// Sets the root group and finishes the archive.
    std::vector<unsigned char> finish(uint64_t root);
    std::vector<unsigned char>& bytes() { return mBytes; }

private:
    std::vector<unsigned char> mBytes;
};

/// Field3D's Ogawa data type tags.
enum OgType : int32_t {
    kOgInt8 = 0,
    kOgUint8,
    kOgInt16,
    kOgUint16,
    kOgInt32,
    kOgUint32,
    kOgInt64,
    kOgUint64,
    kOgFloat16,
    kOgFloat32,
    kOgFloat64,
    kOgVec16,
    kOgVec32,
    kOgVec64,
    kOgVecI32,
    kOgMtx64,
    kOgString,
};

/// The IEEE binary16 pattern of a float that half represents exactly (aborts otherwise).
uint16_t exactHalf(float value);

/// Reads every layer of a file into arrays (one per component).
struct ReadLayer
{
    f3d::LayerInfo info;
    std::vector<std::vector<float>> values;
};
bool readAll(const std::string& path, std::vector<ReadLayer>& layers, f3d::Error& error);

} // namespace f3dtest

#endif
