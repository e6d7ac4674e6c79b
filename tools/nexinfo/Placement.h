// Where a frame's voxels sit in the world. A frame keeps the world-to-voxel map (voxel =
// A p + t, A's columns the voxel-space images of the world axes); inspection wants the other
// direction, in double precision. Voxel i covers voxel coordinates i - 0.5 to i + 0.5
// (values sit at the integer coordinates, where sampling and the VDB export put them).
#ifndef NEX_TOOLS_NEXINFO_PLACEMENT_H
#define NEX_TOOLS_NEXINFO_PLACEMENT_H

namespace nexinfo {

/// An axis-aligned box of world space.
struct WorldBox
{
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
};

struct Placement
{
    bool invertible = false; ///< false: no world figures can be given
    double toVoxel[3][3] = {}; ///< A
    double offset[3] = {};     ///< t
    double toWorld[3][3] = {}; ///< A^-1

    /// The world position of voxel coordinates v.
    void world(const double v[3], double out[3]) const;
    /// World length of one voxel step along voxel axis (0 x, 1 y, 2 z).
    double voxelSize(int axis) const;
    /// The world box around the voxel-coordinate box lo to hi (its eight corners mapped).
    WorldBox worldBox(const double lo[3], const double hi[3]) const;
};

Placement placementOf(const float transform[12]);

} // namespace nexinfo

#endif
