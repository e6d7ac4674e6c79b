/*
 * Works out where a layer's voxels sit in world space from its Field3D mapping. matrixAtTimeZero
 * reduces a curve of timed matrix samples to a single matrix. unplaceableMapping builds a failed
 * Mapping that carries a reason. placeLayer combines a Mapping with the layer's extents into a
 * voxel-to-world matrix, or into a code and message when it cannot. Matrices follow the row-vector
 * convention, so translation sits in row 3 and products apply left to right.
 */
#include "plugins/f3dbridge/Placement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace f3d {
namespace detail {

namespace {

void
identity(Matrix44& m)
{
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] = r == c ? 1.0 : 0.0;
    }
}

/// out = a · b
void
multiply(const Matrix44& a, const Matrix44& b, Matrix44& out)
{
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[r][k] * b[k][c];
            out[r][c] = sum;
        }
    }
}

// Determinant of the upper-left 3x3 block, the linear part of a row-vector transform; zero means
// the map flattens space.
double
determinant3(const Matrix44& m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

} // namespace

bool
matrixAtTimeZero(std::vector<MatrixSample> samples, Matrix44& out)
{
    // Times are checked before the empty case, so a non-finite time fails with out untouched;
    // samples is a by-value copy, so sorting leaves the caller's vector alone.
    for (const MatrixSample& s : samples) {
        if (!std::isfinite(s.time)) return false;
    }
    if (samples.empty()) {
        identity(out);
        return true;
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const MatrixSample& a, const MatrixSample& b) { return a.time < b.time; });
    const MatrixSample* chosen = nullptr;
    // A first time at or after 0 means 0 lies before the curve, and a last time at or before 0
    // means it lies after; when both hold (every time is 0) the back sample wins. Example: times
    // {2, 5} use the sample at 2.
    if (!(0.0f > samples.front().time)) chosen = &samples.front();
    if (!(0.0f < samples.back().time)) chosen = &samples.back();
    if (chosen != nullptr) {
        std::memcpy(out, chosen->matrix, sizeof(Matrix44));
        return true;
    }
    // Strictly inside: the first sample later than 0 and the one before it.
    size_t hi = 1;
    while (!(samples[hi].time > 0.0f)) ++hi;
    // Here the front is below 0 and the back above it, so hi >= 1 and a.time <= 0 < b.time, which
    // keeps the divisor positive. Example: times -1 and 3 give t = 0.25, so out = 0.75·a + 0.25·b.
    const MatrixSample& a = samples[hi - 1];
    const MatrixSample& b = samples[hi];
    const double t = (0.0 - a.time) / (static_cast<double>(b.time) - a.time);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[r][c] = a.matrix[r][c] * (1.0 - t) + b.matrix[r][c] * t;
    }
    return true;
}

Mapping
unplaceableMapping(const std::string& type)
{
    Mapping m;
    m.type = type;
    m.code = ErrorCode::kNotPlaceable;
    if (type == "FrustumFieldMapping") {
        m.problem = "its frustum mapping (a camera's view volume) cannot be placed as a regular "
                    "grid in world space";
    } else {
        m.problem = "its mapping of type '" + type + "' cannot be placed in world space";
    }
    return m;
}

void
placeLayer(const Mapping& mapping, LayerInfo& layer)
{
    layer.mappingType = mapping.type;
    layer.placeable = false;
    layer.placementCode = mapping.code;
    layer.placementProblem = mapping.problem;
    identity(layer.voxelToWorld);
    if (mapping.code != ErrorCode::kNone) return;

    // Voxel index to local space: scale by 1/res, translate by (0.5 - origin) / res.
    Matrix44 toLocal;
    identity(toLocal);
    for (int a = 0; a < 3; ++a) {
        // res is the voxel count on the axis, taken in double so max - min cannot overflow; !(res
        // >= 1) also catches NaN. Example: min 0 and max 9 give res 10, scale 0.1 and offset 0.05,
        // so voxel 0 lands at its centre, local 0.05.
        const double res = static_cast<double>(layer.extents.max[a]) - layer.extents.min[a] + 1.0;
        if (!(res >= 1.0)) {
            layer.placementCode = ErrorCode::kDamaged;
            layer.placementProblem = "its extents are empty, so its mapping places nothing";
            return;
        }
        toLocal[a][a] = 1.0 / res;
        toLocal[3][a] = (0.5 - layer.extents.min[a]) / res;
    }
    Matrix44 m;
    multiply(toLocal, mapping.localToWorld, m);

    // Field3D divides by w; a constant w only scales, anything else is a projection.
    if (m[0][3] != 0.0 || m[1][3] != 0.0 || m[2][3] != 0.0 || m[3][3] == 0.0) {
        layer.placementCode = ErrorCode::kNotPlaceable;
        layer.placementProblem = "its mapping matrix is projective and cannot be placed as a "
                                 "regular grid in world space";
        return;
    }
    // Dividing by a constant w gives the same affine map, and the stored matrix ends up with w =
    // 1.
    const double w = m[3][3];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] /= w;
    }
    bool finite = true;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) finite = finite && std::isfinite(m[r][c]);
    }
    const double det = determinant3(m);
    if (!finite || !std::isfinite(det) || det == 0.0) {
        layer.placementCode = ErrorCode::kNotPlaceable;
        layer.placementProblem = "its mapping matrix is singular or not finite";
        return;
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) layer.voxelToWorld[r][c] = m[r][c];
    }
    layer.placeable = true;
    layer.placementCode = ErrorCode::kNone;
    layer.placementProblem.clear();
}

} // namespace detail
} // namespace f3d
