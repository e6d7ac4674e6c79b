// Reading Field3D files: both containers (HDF5, and the Ogawa archive that Field3D 1.7 writes
// by default), dense, sparse and MAC layers of half, float or double values, scalar or
// vector, and the placement of each layer's voxels in world space.
//
//     f3d::Error error;
//     std::unique_ptr<f3d::File> file = f3d::File::open(path, error);
//     if (!file) { ... error.message ... }
//     for (const f3d::LayerInfo& layer : file->layers()) {     // metadata only, file order
//         std::vector<float> x(layer.voxelCount());            // caller checks its budget first
//         float* out[1] = {x.data()};
//         if (!file->readLayer(i, out, error)) { ... }
//     }
//
// Nothing here prints: every failure comes back as an ErrorCode and a message. A File is used
// by one thread at a time; reading runs its parallel jobs on the global thread manager of the
// core (or on the calling thread when none is installed).
#ifndef NEX_PLUGINS_F3DBRIDGE_F3DFILE_H
#define NEX_PLUGINS_F3DBRIDGE_F3DFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace f3d {

/// What kind of failure; the accompanying message says exactly what and where.
enum class ErrorCode {
    kNone = 0,
    kCannotOpen,   ///< missing, unreadable or not a regular file
    kNotField3D,   ///< neither an HDF5 file nor an Ogawa archive (or no Field3D layout in it)
    kDamaged,      ///< truncated or inconsistent content
    kUnsupported,  ///< a layer kind, value type or storage this reader does not read
    kNotPlaceable, ///< the layer's mapping cannot be placed in world space (frustum, unknown)
    kOutOfMemory,  ///< a buffer the read needs could not be allocated
    kBadArgument,  ///< a caller error: layer index out of range, missing output arrays
};

struct Error
{
    ErrorCode code = ErrorCode::kNone;
    std::string message;
};

/// The result the import entries give for a failure of this kind: 3 (the file cannot be
/// opened or holds nothing to import: kCannotOpen, kNotField3D, kNotPlaceable, kUnsupported,
/// kBadArgument), 7 (an error while reading: kDamaged), 8 (out of memory); 0 for kNone.
int importResultFor(ErrorCode code);

enum class Container { kHdf5, kOgawa };

enum class FieldKind {
    kDense,       ///< every voxel of the data window stored
    kSparse,      ///< blocks of 2^blockOrder voxels per edge, unallocated ones constant
    kMac,         ///< face-centred vectors, returned cell-centred (mean of the two faces)
    kUnsupported, ///< any other class (MIP fields, classes of plug-ins): see LayerInfo::problem
};

enum class ValueType { kHalf, kFloat, kDouble };

/// An inclusive box of voxel indices: min and max belong to it.
struct Box
{
    int32_t min[3] = {0, 0, 0};
    int32_t max[3] = {-1, -1, -1};
};

/// One layer as listed from its metadata (no voxel data is read to list it).
struct LayerInfo
{
    std::string partition;      ///< public partition name: the group name up to its last '.'
    std::string partitionGroup; ///< the partition's group name in the file ("density.0")
    std::string name;           ///< the layer's own name (Field3D's "attribute")
    std::string className;      ///< as stored: "DenseField", "SparseField", "MACField", ...
    FieldKind kind = FieldKind::kUnsupported;
    ValueType valueType = ValueType::kFloat;
    int components = 1; ///< 1 for a scalar layer, 3 for a vector layer
    Box extents;        ///< the voxel space the mapping is defined over
    Box dataWindow;     ///< the voxels that hold data; read arrays cover exactly these
    int blockOrder = 0; ///< sparse layers: blocks have 2^blockOrder voxels per edge

    /// Empty when the layer can be read; otherwise why not (problemCode says which kind).
    std::string problem;
    ErrorCode problemCode = ErrorCode::kNone;

    std::string mappingType; ///< as stored: "MatrixFieldMapping", "FrustumFieldMapping", ...
    /// Whether voxelToWorld holds; otherwise placementProblem says why (placementCode is
    /// kNotPlaceable, or kDamaged for a mapping that cannot be read).
    bool placeable = false;
    std::string placementProblem;
    ErrorCode placementCode = ErrorCode::kNone;
    /// Voxel index to world, in row-vector form as Field3D and OpenVDB write matrices:
    /// world = (i, j, k, 1) · voxelToWorld, the translation in row 3, column 3 = (0, 0, 0, 1).
    /// (i, j, k) are integer voxel indices in the layer's own voxel space (the space of extents
    /// and dataWindow), and the point they give is the centre of that voxel: Field3D puts the
    /// centre of voxel i at i + 0.5 of its continuous voxel space, and this matrix includes it.
    double voxelToWorld[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

    /// Voxels of the data window per axis (0 for an empty window).
    int64_t dataWindowSize(int axis) const;
    /// Voxels of the data window (0 for an empty window, INT64_MAX when the count overflows);
    /// also the length of each array that readLayer fills.
    int64_t voxelCount() const;
    /// World position of the centre of voxel (i, j, k); meaningful only when placeable.
    void voxelCentre(double i, double j, double k, double world[3]) const;
};

class File
{
public:
    /// Opens a Field3D file of either container and lists its layers. Null on failure, with
    /// error set (the file is refused before anything else when its first bytes are neither
    /// container's: the ".f3d" extension is also used for CAD archives).
    static std::unique_ptr<File> open(const std::string& path, Error& error);

    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Container container() const;
    const std::string& path() const;
    /// Every layer of every partition in file order (HDF5: the order of names, as Field3D
    /// lists them; Ogawa: the order written). A layer name may occur in several partitions;
    /// all of them are listed.
    const std::vector<LayerInfo>& layers() const;

    /// Reads layer index into out[0 .. components - 1], each an array of voxelCount() floats
    /// over the data window: voxel dataWindow.min + (i, j, k) at i + nx * (j + ny * k).
    /// Half values are converted exactly; doubles are rounded to float. On failure the arrays
    /// hold unspecified values.
    bool readLayer(size_t index, float* const* out, Error& error);

private:
    File();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace f3d

#endif
