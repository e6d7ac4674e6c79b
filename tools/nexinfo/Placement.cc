/*
 * Builds a Placement from a frame's twelve-float transform and maps voxel coordinates back into
 * world space through the inverse matrix.
 */
#include "tools/nexinfo/Placement.h"

#include "core/frame/VoxelMap.h"

#include <algorithm>
#include <cmath>

namespace nexinfo {

Placement
placementOf(const float transform[12])
{
    Placement p;
    for (int r = 0; r < 3; ++r) {
        // The nine entries are stored column by column: entry 3c + r is row r, column c of A.
        for (int c = 0; c < 3; ++c) p.toVoxel[r][c] = transform[3 * c + r];
        p.offset[r] = transform[9 + r];
    }
    p.invertible = invert3(p.toVoxel, p.toWorld);
    return p;
}

void
Placement::world(const double v[3], double out[3]) const
{
    const double d[3] = {v[0] - offset[0], v[1] - offset[1], v[2] - offset[2]};
    for (int r = 0; r < 3; ++r) out[r] = toWorld[r][0] * d[0] + toWorld[r][1] * d[1] + toWorld[r][2] * d[2];
}

double
Placement::voxelSize(int axis) const
{
    // The length of column axis of A^-1; with A = 2I the inverse is 0.5I and each voxel size is
    // 0.5.
    return std::sqrt(toWorld[0][axis] * toWorld[0][axis] + toWorld[1][axis] * toWorld[1][axis] +
                     toWorld[2][axis] * toWorld[2][axis]);
}

WorldBox
Placement::worldBox(const double lo[3], const double hi[3]) const
{
    WorldBox box;
    for (int a = 0; a < 3; ++a) {
        box.min[a] = HUGE_VAL;
        box.max[a] = -HUGE_VAL;
    }
    // All eight corners are mapped because, under rotation or shear, the extreme world points need
    // not come from lo and hi. Starting at ±HUGE_VAL lets the first corner set both bounds.
    for (int corner = 0; corner < 8; ++corner) {
        const double v[3] = {(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2]};
        double w[3];
        world(v, w);
        for (int a = 0; a < 3; ++a) {
            box.min[a] = std::min(box.min[a], w[a]);
            box.max[a] = std::max(box.max[a], w[a]);
        }
    }
    return box;
}

} // namespace nexinfo
