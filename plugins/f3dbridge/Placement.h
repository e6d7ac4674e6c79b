// Field mappings and the voxel-to-world matrix of a layer.
//
// A Field3D mapping takes "local" space, the unit cube over a layer's extents, to world
// space. The matrix mapping stores that as 4x4 row-vector matrices (world = local · M), one
// per time sample; the null mapping makes local space the world. Voxel i of the extents spans
// [i, i + 1) of continuous voxel space, so its centre is at i + 0.5:
//
//     local = (index + 0.5 - extents.min) / (extents.max - extents.min + 1)
#ifndef NEX_PLUGINS_F3DBRIDGE_PLACEMENT_H
#define NEX_PLUGINS_F3DBRIDGE_PLACEMENT_H

#include "plugins/f3dbridge/F3dFile.h"

#include <string>
#include <vector>

namespace f3d {
namespace detail {

using Matrix44 = double[4][4];

/// A partition's mapping as read from the file.
struct Mapping
{
    std::string type;                  ///< the stored class name
    ErrorCode code = ErrorCode::kNone; ///< kNone when localToWorld holds
    std::string problem;               ///< why not, otherwise
    double localToWorld[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

/// One time sample of a matrix mapping.
struct MatrixSample
{
    float time = 0;
    double matrix[4][4];
};

/// The matrix a curve of samples gives at time 0, which is what Field3D's untimed queries use:
/// linear interpolation between the samples around 0, the end samples held beyond them; the
/// identity when there are no samples. False (out unchanged) when a time is not finite.
bool matrixAtTimeZero(std::vector<MatrixSample> samples, Matrix44& out);

/// A mapping that cannot be placed (frustum, unknown class), with the reason.
Mapping unplaceableMapping(const std::string& type);

/// Sets the layer's placement from the partition's mapping and the layer's extents: the
/// voxel-to-world matrix, or placeable = false with the reason.
void placeLayer(const Mapping& mapping, LayerInfo& layer);

} // namespace detail
} // namespace f3d

#endif
