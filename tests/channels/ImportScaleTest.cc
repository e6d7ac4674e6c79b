// The name rules that bring foreign grid values into frame units. Expected factors are
// worked out by hand for a non-uniform voxel size, so a rule that divides by the wrong
// axis, or by the mean where it should not, shows.
#include "core/channels/ImportScale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const double kVs[3] = {0.1, 0.2, 0.4};

struct Case
{
    const char* name;
    int component;
    double expected; // factor for scale 1, in double
};

TEST(ImportScale, NameRulesGiveTheirFactorForNonUniformVoxels)
{
    const Case cases[] = {
        {"fluid_density", 0, -33.3333},
        {"surface", 0, -33.3333},
        {"vel.x", 0, 10.0},
        {"vel(x)", 0, 10.0},
        {"vel.y", 0, 5.0},
        {"vel(y)", 0, 5.0},
        {"vel.z", 0, 2.5},
        {"vel(z)", 0, 2.5},
        {"V", 0, 3.0 / 0.7},
        {"V", 2, 3.0 / 0.7}, // a vector "V" keeps the mean-size rule for every component
        {"VelocitiesX", 0, 300.0},
        {"VelocitiesY", 0, -150.0},
        {"VelocitiesZ", 0, 75.0},
        {"VelocityX_cir", 0, 10.0},
        {"VelocityY_cir", 0, 5.0},
        {"VelocityZ_cir", 0, 2.5},
        {"velocity_x", 0, 10.0},
        {"velocity_y", 0, 5.0},
        {"velocity_z", 0, 2.5},
        // Vector velocity grids: each component by the voxel size of its own axis.
        {"vel", 1, 10.0},
        {"vel", 2, 5.0},
        {"vel", 3, 2.5},
        {"velocity", 1, 10.0},
        {"velocity", 3, 2.5},
        // No rule: names are compared exactly.
        {"density", 0, 1.0},
        {"Surface", 0, 1.0},
        {"vel", 0, 1.0},
        {"vel.X", 0, 1.0},
        {"velocity_X", 0, 1.0},
        {"", 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " component " + std::to_string(c.component));
        EXPECT_FLOAT_EQ(CacheIO::importScaleForName(c.name, c.component, 1.0f, kVs),
                        static_cast<float>(c.expected));
        EXPECT_FLOAT_EQ(CacheIO::importScaleForName(c.name, c.component, -2.0f, kVs),
                        static_cast<float>(-2.0 * c.expected));
    }
}

TEST(ImportScale, LevelSetFactorIsTheSolversSinglePrecisionValue)
{
    const float f = CacheIO::importScaleForName("surface", 0, 1.0f, kVs);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    EXPECT_EQ(bits, 0xC205554Du);
}

TEST(ImportScale, NullNameLeavesTheScale)
{
    EXPECT_EQ(CacheIO::importScaleForName(nullptr, 1, 0.5f, kVs), 0.5f);
}

} // namespace
