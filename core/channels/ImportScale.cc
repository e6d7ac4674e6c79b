/*
 * Chooses a mapping's import scale from its grid's exact name and the frame's voxel size. A
 * component of a vector velocity grid is handled first. Any other name is looked up in kRules,
 * where the row's rule decides how scale, axis, factor and voxel size combine. A name without a
 * row keeps its scale.
 */
#include "core/channels/ImportScale.h"

#include <cstring>

namespace CacheIO {

namespace {

// The level-set factor as the solver stores it in single precision.
constexpr float kSurfaceFactor = -33.3333f;

enum class Rule { None, Surface, PerAxis, MeanSize, Scaled30 };

struct NameRule
{
    const char* name;
    Rule rule;
    int axis;      ///< 0, 1, 2 for the per-axis rules
    double factor; ///< for Scaled30
};

// Every name is distinct, so the first hit is the only hit.
constexpr NameRule kRules[] = {
    {"fluid_density", Rule::Surface, 0, 0.0},
    {"surface", Rule::Surface, 0, 0.0},
    {"vel.x", Rule::PerAxis, 0, 0.0},
    {"vel(x)", Rule::PerAxis, 0, 0.0},
    {"vel.y", Rule::PerAxis, 1, 0.0},
    {"vel(y)", Rule::PerAxis, 1, 0.0},
    {"vel.z", Rule::PerAxis, 2, 0.0},
    {"vel(z)", Rule::PerAxis, 2, 0.0},
    {"V", Rule::MeanSize, 0, 0.0},
    {"VelocitiesX", Rule::Scaled30, 0, 30.0},
    {"VelocitiesY", Rule::Scaled30, 1, -30.0},
    {"VelocitiesZ", Rule::Scaled30, 2, 30.0},
    {"VelocityX_cir", Rule::PerAxis, 0, 0.0},
    {"VelocityY_cir", Rule::PerAxis, 1, 0.0},
    {"VelocityZ_cir", Rule::PerAxis, 2, 0.0},
    {"velocity_x", Rule::PerAxis, 0, 0.0},
    {"velocity_y", Rule::PerAxis, 1, 0.0},
    {"velocity_z", Rule::PerAxis, 2, 0.0},
};

bool
isVectorVelocityName(const char* name)
{
    return std::strcmp(name, "vel") == 0 || std::strcmp(name, "velocity") == 0;
}

} // namespace

float
importScaleForName(const char* name, int vectorComponent, float scale, const double vs[3])
{
    if (name == nullptr) {
        return scale;
    }
    // Components outside 1 to 3 fall through to the table, which has no row for "vel" or
    // "velocity", so their scale is unchanged. Example: component 2, scale 1, vs {0.1, 0.2, 0.5}
    // gives 1 / 0.2 = 5.
    if (vectorComponent >= 1 && vectorComponent <= 3 && isVectorVelocityName(name)) {
        return static_cast<float>(static_cast<double>(scale) / vs[vectorComponent - 1]);
    }
    for (const NameRule& r : kRules) {
        if (std::strcmp(name, r.name) != 0) {
            continue;
        }
        switch (r.rule) {
        case Rule::Surface:
            // Single-precision product: scale 1 gives -33.3333, which flips the sign of the level
            // set.
            return scale * kSurfaceFactor;
        case Rule::PerAxis:
            return static_cast<float>(static_cast<double>(scale) / vs[r.axis]);
        case Rule::MeanSize:
            // Divides by the mean voxel size. Example: vs {0.1, 0.2, 0.3} has mean 0.2, so scale 1
            // gives 5.
            return static_cast<float>(static_cast<double>(scale) * 3.0 / (vs[0] + vs[1] + vs[2]));
        case Rule::Scaled30:
            // The factor carries the sign per axis. Example: "VelocitiesY" with scale 1 and vs[1]
            // = 0.5 gives 1 × -30 / 0.5 = -60.
            return static_cast<float>(static_cast<double>(scale) * r.factor / vs[r.axis]);
        case Rule::None:
            break;
        }
        return scale;
    }
    return scale;
}

} // namespace CacheIO
