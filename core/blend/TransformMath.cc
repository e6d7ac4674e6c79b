/*
 * Builds the inverse of a frame transform and the map from one frame's voxels to another's,
 * working in double and writing back to the 12-float layout. Both maps go through compose, which
 * multiplies two matrices and folds both offsets into the result's translation.
 */
#include "core/blend/TransformMath.h"

#include <cmath>

namespace nexblend {

void
matrixOf(const float transform[12], double m[3][3])
{
    for (int r = 0; r < 3; ++r) {
        // Column c of M is the triple transform[3c] to transform[3c + 2], so row r reads every
        // third float.
        for (int c = 0; c < 3; ++c) m[r][c] = transform[3 * c + r];
    }
}

namespace {

/// The map v -> A B (v + b) + a as a transform.
void
compose(const double A[3][3], const double a[3], const double B[3][3], const double b[3], float out[12])
{
    for (int r = 0; r < 3; ++r) {
        double offset = a[r];
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += A[r][k] * B[k][c];
            out[3 * c + r] = static_cast<float>(sum);
            // The offset gathers (A B b)[r] on top of a[r], which gives A B (v + b) + a.
            offset += sum * b[c];
        }
        out[9 + r] = static_cast<float>(offset);
    }
}

} // namespace

bool
invertTransform(const float transform[12], float out[12])
{
    double m[3][3], inv[3][3];
    matrixOf(transform, m);
    if (!invert3(m, inv)) return false;
    // world = inv (v - t).
    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double zero[3] = {0, 0, 0};
    const double minusT[3] = {-transform[9], -transform[10], -transform[11]};
    // Using the identity as B makes compose apply inv to v - t with no extra offset.
    compose(inv, zero, identity, minusT, out);
    return true;
}

bool
voxelToVoxel(const float from[12], const float to[12], float out[12])
{
    double m[3][3], inv[3][3], mTo[3][3];
    matrixOf(from, m);
    if (!invert3(m, inv)) return false;
    matrixOf(to, mTo);
    // voxel' = M_to inv (v - t_from) + t_to.
    const double tTo[3] = {to[9], to[10], to[11]};
    const double minusT[3] = {-from[9], -from[10], -from[11]};
    compose(mTo, tTo, inv, minusT, out);
    return true;
}

} // namespace nexblend
