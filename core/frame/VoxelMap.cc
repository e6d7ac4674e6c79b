/*
 * Turns a voxel-to-world map into the frame's world-to-voxel transform. invert3 inverts the 3 x 3
 * part by cofactors over the determinant. storeInvertedMap writes that inverse row by row into
 * transform[0..8] and the inverted offset into transform[9..11].
 */
#include "core/frame/VoxelMap.h"

#include "core/frame/CirrexFrameData.h"

#include <cmath>

bool
invert3(const double m[3][3], double inv[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // The negated test also rejects a NaN determinant.
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return true;
}

bool
storeInvertedMap(CirrexFrameData& frame, const double L[3][3], const double o[3])
{
    double l[3][3], of[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) l[r][c] = static_cast<float>(L[r][c]);
        of[r] = static_cast<float>(o[r]);
    }
    double M[3][3];
    if (!invert3(l, M)) return false;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) frame.transform[3 * r + c] = static_cast<float>(M[r][c]);
    }
    for (int c = 0; c < 3; ++c) {
        // From w = v L + o it follows that v = (w - o) M, so the offset is -o M; entry c is -(o0
        // M0c + o1 M1c + o2 M2c).
        frame.transform[9 + c] = static_cast<float>(-(of[0] * M[0][c] + of[1] * M[1][c] + of[2] * M[2][c]));
    }
    return true;
}
