// The shared voxel and placement routines on their own: every half pattern converts exactly,
// and matrices that cannot place a grid (projective, singular) are refused.
#include "plugins/f3dbridge/Placement.h"
#include "plugins/f3dbridge/VoxelDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace f3d;
using namespace f3d::detail;

namespace {

TEST(F3dDecode, everyHalfBitPatternConvertsExactly)
{
    // Walks every 16-bit pattern: sign in bit 15, 5 exponent bits, then 10 mantissa bits.
    for (uint32_t h = 0; h < 65536; ++h) {
        const int exponent = (h >> 10) & 0x1f;
        const int mantissa = h & 0x3ff;
        const float got = halfToFloat(static_cast<uint16_t>(h));
        if (exponent == 31 && mantissa != 0) {
            ASSERT_TRUE(std::isnan(got)) << h;
            uint32_t bits;
            std::memcpy(&bits, &got, 4);
            // A float has 23 mantissa bits, so the 10-bit payload of a half NaN must reappear
            // shifted up by 13.
            ASSERT_EQ((bits >> 13) & 0x3ff, static_cast<uint32_t>(mantissa)) << "NaN payload of " << h;
            continue;
        }
        // Subnormals are mantissa * 2^-24, and normals are (1024 + mantissa) * 2^(exponent - 25).
        // For example, 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
        double magnitude = exponent == 31  ? INFINITY
                           : exponent == 0 ? std::ldexp(mantissa, -24)
                                           : std::ldexp(1024 + mantissa, exponent - 25);
        const float expected = static_cast<float>((h & 0x8000) ? -magnitude : magnitude);
        // memcmp compares bits, so a -0 that came back as +0 would fail.
        ASSERT_EQ(std::memcmp(&got, &expected, 4), 0) << h << ": " << got << " vs " << expected;
    }
}

LayerInfo
layerOver(int size)
{
    // Builds a cube with size voxels per side whose data window is the whole of its extents.
    LayerInfo layer;
    for (int a = 0; a < 3; ++a) {
        layer.extents.min[a] = 0;
        layer.extents.max[a] = size - 1;
    }
    layer.dataWindow = layer.extents;
    return layer;
}

TEST(F3dDecode, matricesThatCannotPlaceARegularGridAreRefused)
{
    struct Case
    {
        const char* name;
        double m[4][4];
        bool placeable;
    };
    // The projective case puts 0.5 in row 0, column 3, so w depends on x. In the last case w is a
    // constant 2: voxel (0, 0, 0) sits at local 0.5 / 4 = 0.125, so world is (2 * 0.125 + 4) / 2 =
    // 2.125 on each axis.
    const Case cases[] = {
        {"projective", {{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
        {"singular", {{1, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
        {"not finite", {{NAN, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
        {"w of zero", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}}, false},
        {"a constant w of 2 only halves", {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {4, 4, 4, 2}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mapping mapping;
        mapping.type = "MatrixFieldMapping";
        std::memcpy(mapping.localToWorld, c.m, sizeof c.m);
        LayerInfo layer = layerOver(4);
        placeLayer(mapping, layer);
        EXPECT_EQ(layer.placeable, c.placeable);
        if (!c.placeable) {
            EXPECT_EQ(layer.placementCode, ErrorCode::kNotPlaceable);
            EXPECT_FALSE(layer.placementProblem.empty());
        } else {
            double world[3];
            layer.voxelCentre(0, 0, 0, world);
            for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(world[a], 0.125 + 2);
        }
    }
}

TEST(F3dDecode, blocksScatterOnlyTheirVoxelsInsideTheDataWindow)
{
    // A 5 x 3 x 2 window in blocks of 4: block 1 covers x 4, y 0..2, z 0..1 of it.
    const int64_t size[3] = {5, 3, 2};
    // Block order 2 gives blocks of 4 voxels per side: x needs 2 blocks for its 5 voxels, while y
    // and z fit in one, so the count is 2.
    const BlockGrid grid(size, 2);
    EXPECT_EQ(grid.count, 2);
    std::vector<float> block(64);
    for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(i);
    std::vector<float> out(30, -1);
    float* arrays[1] = {out.data()};
    scatterBlock(grid, 1, block.data(), ValueType::kFloat, 1, arrays);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 5; ++i) {
                // Inside a block x varies fastest, so block voxel (0, j, k) is entry (k * 4 + j) *
                // 4; only x 4 of the window lies in block 1.
                const float expected = i == 4 ? static_cast<float>((k * 4 + j) * 4) : -1.0f;
                EXPECT_EQ(out[(k * 3 + j) * 5 + i], expected) << i << " " << j << " " << k;
            }
    const float value[1] = {7};
    // Block 0 covers x 0..3, so the fill reaches out[28], voxel (3, 2, 1), while out[29] keeps
    // block 1's value of 24.
    fillBlock(grid, 0, value, 1, arrays);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[29 - 1], 7);
    EXPECT_EQ(out[29], 16 + 8);
}

} // namespace
