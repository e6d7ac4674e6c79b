// The affine maps between a frame's voxel coordinates and world space.
//
// A frame's transform is 12 floats: three triples m0, m1, m2 (the voxel-space images of the
// world axes) and an offset t; world p maps to voxel M p + t, where M's columns are m0, m1,
// m2 (M[r][c] = transform[3c + r]).
#ifndef NEX_CORE_BLEND_TRANSFORMMATH_H
#define NEX_CORE_BLEND_TRANSFORMMATH_H

#include "core/frame/VoxelMap.h"

namespace nexblend {

/// M of a transform.
void matrixOf(const float transform[12], double m[3][3]);

/// The inverse of a 3 x 3 matrix (the frame model's).
using ::invert3;

/// The inverse transform (voxel to world) in the same 12-float layout; false when singular.
bool invertTransform(const float transform[12], float out[12]);

/// The map from the voxel coordinates of a frame with transform `from` to those of a frame
/// with transform `to`, through world space; false when `from` is singular.
bool voxelToVoxel(const float from[12], const float to[12], float out[12]);

} // namespace nexblend

#endif
