// Liquid channels rebuilt from particles: the surface of a ball of particles, a lone
// particle, grids of odd size, the colour and viscosity splat with its two spreads, and
// results that do not depend on the number of jobs.
#include "core/blend/ParticlesToGrid.h"
#include "core/threads/ThreadCount.h"
#include "tests/blend/BlendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using nextest::addGroup;
using nextest::gridFrame;
using nextest::voxelOf;

class ParticlesToGridTest : public nextest::WithThreadManager
{
protected:
    /// A frame with the given slots loaded (zero) and a "Liquid" group of the particles.
    std::unique_ptr<CirrexFrameData> liquidFrame(int nx, int ny, int nz, const nextest::GroupFixture& fixture,
                                                 std::initializer_list<int> slots)
    {
        auto f = gridFrame(nx, ny, nz);
        for (int c : slots) nextest::fillChannel(*f, c, std::vector<float>(static_cast<size_t>(nx) * ny * nz, 0.0f));
        addGroup(*f, fixture);
        return f;
    }

    uint32_t rebuild(CirrexFrameData& f)
    {
        uint32_t produced = 0;
        rebuildLiquidChannels(f, f.groups[0], produced);
        return produced;
    }
};

/// Particles on a jittered lattice of 8 per voxel filling a ball.
nextest::GroupFixture
ball(float cx, float cy, float cz, float radius)
{
    nextest::GroupFixture fixture;
    fixture.name = "Liquid";
    uint32_t state = 12345;
    auto jitter = [&] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
    };
    int64_t id = 0;
    for (float z = cz - radius; z <= cz + radius; z += 0.5f) {
        for (float y = cy - radius; y <= cy + radius; y += 0.5f) {
            for (float x = cx - radius; x <= cx + radius; x += 0.5f) {
                const float dx = x - cx, dy = y - cy, dz = z - cz;
                if (dx * dx + dy * dy + dz * dz > radius * radius) continue;
                fixture.positions.insert(fixture.positions.end(), {x + jitter(), y + jitter(), z + jitter()});
                fixture.ids.push_back(id++);
            }
        }
    }
    return fixture;
}

TEST_F(ParticlesToGridTest, aBallOfParticlesGivesASurfaceWhereTheBallIs)
{
    const float c = 12.0f, r = 6.0f;
    auto f = liquidFrame(24, 24, 24, ball(c, c, c, r), {kChannelTemperature});
    EXPECT_EQ(rebuild(*f), 1u << kChannelTemperature);
    int inside = 0, outside = 0;
    for (int z = 0; z < 24; ++z) {
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const float dx = x + 0.5f - c, dy = y + 0.5f - c, dz = z + 0.5f - c;
                const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                const float v = voxelOf(*f, kChannelTemperature, x, y, z);
                ASSERT_LE(v, 1.0f);
                if (d < r - 3.0f) {
                    ASSERT_EQ(v, 1.0f) << x << "," << y << "," << z;
                    ++inside;
                } else if (d > r + 4.0f) {
                    ASSERT_EQ(v, 0.0f) << x << "," << y << "," << z;
                    ++outside;
                }
            }
        }
    }
    EXPECT_GT(inside, 50);
    EXPECT_GT(outside, 5000);
    // Along each axis from the centre the value falls through 0.5 within a voxel and a half
    // of the ball's radius.
    for (int axis = 0; axis < 3; ++axis) {
        for (int sign : {-1, 1}) {
            int crossing = -1;
            for (int k = 0; k < 12; ++k) {
                int p[3] = {12, 12, 12};
                p[axis] = sign > 0 ? 12 + k : 11 - k;
                if (voxelOf(*f, kChannelTemperature, p[0], p[1], p[2]) < 0.5f) {
                    crossing = k;
                    break;
                }
            }
            // Voxel k's centre lies k + 0.5 from the ball's centre.
            EXPECT_GE(crossing + 0.5f, r - 1.5f) << axis << " " << sign;
            EXPECT_LE(crossing + 0.5f, r + 1.5f) << axis << " " << sign;
        }
    }
}

TEST_F(ParticlesToGridTest, theResultDoesNotDependOnTheNumberOfJobs)
{
    std::vector<float> results[2];
    for (int run = 0; run < 2; ++run) {
        ZUtils::setDefaultNumThreads(run == 0 ? 1 : kJobs);
        nextest::GroupFixture fixture = ball(9.3f, 8.1f, 10.7f, 5.5f);
        fixture.colours.resize(fixture.positions.size());
        for (size_t i = 0; i < fixture.colours.size(); ++i) fixture.colours[i] = std::sin(0.37f * static_cast<float>(i));
        auto f = liquidFrame(21, 19, 23, fixture, {kChannelTemperature, kChannelColorR, kChannelColorG, kChannelColorB});
        EXPECT_EQ(rebuild(*f), 0x382u);
        for (int ch : {kChannelTemperature, kChannelColorR, kChannelColorG, kChannelColorB}) {
            const float* v = f->channelSlots[ch].dense();
            results[run].insert(results[run].end(), v, v + f->voxelCount());
        }
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

TEST_F(ParticlesToGridTest, aLoneParticleFallsToZeroTwoVoxelsAway)
{
    // The grid is odd along every axis: the last half cells have voxels outside it, which
    // are never written (the stores are exactly the grid's size).
    auto f = liquidFrame(15, 13, 11, {"Liquid", {1}, {6, 6, 6}, {}, {}, {}, {}, -1}, {kChannelTemperature});
    nextest::fillChannel(*f, kChannelTemperature, std::vector<float>(15 * 13 * 11, -7.0f));
    rebuild(*f);
    struct Case
    {
        int x;
        float value;
    };
    const Case cases[] = {{6, 1.0f}, {7, 0.5f}, {5, 0.5f}, {8, 0.0f}, {4, 0.0f}, {12, 0.0f}, {14, 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(voxelOf(*f, kChannelTemperature, c.x, 6, 6), c.value) << c.x;
    EXPECT_EQ(voxelOf(*f, kChannelTemperature, 14, 12, 10), 0.0f) << "every voxel is rewritten";
}

TEST_F(ParticlesToGridTest, aGroupWithoutParticlesLeavesTheChannelToTheGridMethods)
{
    auto f = liquidFrame(4, 4, 4, {"Liquid", {}, {}, {}, {}, {}, {}, -1}, {kChannelTemperature});
    nextest::fillChannel(*f, kChannelTemperature, std::vector<float>(64, 3.0f));
    EXPECT_EQ(rebuild(*f), 0u);
    EXPECT_EQ(voxelOf(*f, kChannelTemperature, 1, 2, 3), 3.0f);
}

TEST_F(ParticlesToGridTest, colourAndViscosityAreAveragedThenSpreadTwoVoxels)
{
    // Two particles in voxel (4, 4, 4): their mean reaches the 2 x 2 x 2 block above it by
    // the box average, then two face steps further.
    struct Case
    {
        float x;          // of the second particle; 5.0 lies exactly one voxel above X = 4
        int reachedLow;   // lowest x reached along row (y, z) = (4, 4)
        int reachedHigh;
    };
    const Case cases[] = {{4.2f, 2, 7}, {5.0f, 2, 7}, {5.01f, 2, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        nextest::GroupFixture fixture = {"Liquid", {1, 2}, {4.5f, 4.5f, 4.5f, c.x, 4.7f, 4.1f}, {}, {}, {1, 0.5f, 0.25f, 0, 0.5f, 0.75f},
                                   {}, -1};
        auto f = liquidFrame(12, 12, 12, fixture,
                             {kChannelTemperature, kChannelColorR, kChannelColorG, kChannelColorB, 22});
        const float viscosity[2] = {3.0f, 5.0f};
        ASSERT_TRUE(f->groups[0].setChannelData(17, viscosity, sizeof(viscosity)));
        EXPECT_EQ(rebuild(*f), (1u << 1) | (7u << 7) | (1u << 22));
        const bool together = c.x < 5.005f;
        for (int x = 0; x < 12; ++x) {
            const bool reached = x >= c.reachedLow && x <= c.reachedHigh;
            const float red = voxelOf(*f, kChannelColorR, x, 4, 4), blue = voxelOf(*f, kChannelColorB, x, 4, 4);
            const float visc = voxelOf(*f, 22, x, 4, 4);
            if (!reached) {
                EXPECT_EQ(red, 0.0f) << x;
                EXPECT_EQ(visc, 0.0f) << x;
            } else if (together) {
                EXPECT_FLOAT_EQ(red, 0.5f) << x;
                EXPECT_FLOAT_EQ(blue, 0.5f) << x;
                EXPECT_FLOAT_EQ(visc, 4.0f) << x;
            } else {
                EXPECT_GE(visc, 3.0f) << x;
                EXPECT_LE(visc, 5.0f) << x;
            }
        }
        // Off the row: two face steps from the block are reached, three are not.
        if (together) {
            EXPECT_FLOAT_EQ(voxelOf(*f, 22, 3, 3, 4), 4.0f);
        }
        EXPECT_EQ(voxelOf(*f, 22, 3, 3, 3), 0.0f);
    }
}

} // namespace
