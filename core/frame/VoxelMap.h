// A frame's world-to-voxel transform from the voxel-to-world maps that foreign files store.
#ifndef NEX_CORE_FRAME_VOXELMAP_H
#define NEX_CORE_FRAME_VOXELMAP_H

class CirrexFrameData;

/// The inverse of a 3 x 3 matrix; false when it is singular or not finite.
bool invert3(const double m[3][3], double inv[3][3]);

/// Sets frame.transform to the inverse of the map v -> v L + o (rows of L are the images of
/// the voxel axes, o the image of voxel (0, 0, 0)). The map is rounded to floats first, as the
/// frame keeps it, so that a file read twice gives the same transform. False (transform left
/// alone) when L is singular.
bool storeInvertedMap(CirrexFrameData& frame, const double L[3][3], const double o[3]);

#endif
