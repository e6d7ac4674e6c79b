// The vector paths of the morph's sampling give exactly the single-sample values: runs of
// neighbouring cells, scattered cells, positions outside the grid, rows of every length,
// and the frame's own sampling.
#include "core/blend/ChannelSampler.h"
#include "tests/blend/BlendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using nexblend::ChannelSampler;

TEST(ChannelSampler, aRunOfSamplesEqualsItsSamplesOneByOne)
{
    // Odd sizes such as 23 put rows and grid edges at different points for each case.
    auto f = nextest::gridFrame(23, 9, 7);
    // The function is not linear, so each cell interpolates differently and a sample taken from
    // the wrong cell shows.
    nextest::fillChannel(*f, kChannelSmoke, nextest::gridOf(f->resolution, [](int x, int y, int z) {
                             return std::sin(0.7f * x) + 0.3f * y * y - 0.11f * z * x;
                         }));
    const ChannelSampler sampler(*f, kChannelSmoke);
    ASSERT_TRUE(sampler.loaded());
    // Source positions of a row of 40 voxels by pattern; the row starts at A voxel x0.
    struct Case
    {
        const char* what;
        float (*x)(int k);
        float (*y)(int k);
        float (*z)(int k);
    };
    const Case cases[] = {
        {"neighbouring cells", [](int k) { return k - 2.25f; }, [](int) { return 3.5f; }, [](int) { return 2.75f; }},
        {"either side of a voxel plane", [](int k) { return k + 0.5f; },
         [](int k) { return k % 3 == 0 ? 4.0f - 1e-5f : 4.0f + 1e-5f; }, [](int k) { return k % 2 ? 2.0f : 1.99999f; }},
        {"scattered cells", [](int k) { return std::fmod(k * 7.31f, 22.0f); }, [](int k) { return std::fmod(k * 3.7f, 8.0f); },
         [](int k) { return std::fmod(k * 1.3f, 6.0f); }},
        {"outside now and then", [](int k) { return k % 9 == 0 ? -3.0f : k * 0.5f; },
         [](int k) { return k % 11 == 0 ? 12.0f : 2.5f; }, [](int) { return 6.5f; }},
        {"not a number", [](int k) { return k == 17 ? NAN : 1.0f + k * 0.3f; }, [](int) { return 1.0f; },
         [](int) { return 1.0f; }},
        {"infinitely far on every side", [](int k) { return k % 3 == 0 ? INFINITY : (k % 3 == 1 ? -1e30f : 60.0f); },
         [](int k) { return k % 2 ? 1e9f : -INFINITY; }, [](int k) { return k % 5 == 0 ? INFINITY : 17.5f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of 40, 7, 8 and 13 samples, run at each length.
        for (const int length : {40, 7, 8, 13}) {
            const int64_t x0 = 3, y0 = 2, z0 = 5;
            // Each sample mixes a source position, weight t, with the voxel's own place in the
            // row, weight u.
            const float t = 0.4f, u = 1.0f - t;
            std::vector<float> planes(3 * length);
            for (int k = 0; k < length; ++k) {
                planes[k] = c.x(k);
                planes[length + k] = c.y(k);
                planes[2 * length + k] = c.z(k);
            }
            const float* S[3] = {planes.data(), planes.data() + length, planes.data() + 2 * length};
            // Prefilling with -99 makes any entry sampleRun leaves unwritten fail the comparison.
            std::vector<float> run(length, -99.0f);
            sampler.sampleRun(S, x0, y0, z0, t, u, 0, length, run.data());
            for (int k = 0; k < length; ++k) {
                // Only x moves along the row. For the first case at k = 0, px = 0.4 * -2.25 + 0.6
                // * 3 = 0.9.
                const float px = t * S[0][k] + u * static_cast<float>(x0 + k), py = t * S[1][k] + u * y0,
                            pz = t * S[2][k] + u * z0;
                float framesOwn = 0.0f;
                const float p[3] = {px, py, pz};
                f->sampleChannels(&f->channelSlots[kChannelSmoke], p, &framesOwn, 1, 1u, 0u, -1);
                // Exact equality with NaN inputs means the sampler must turn a not-a-number
                // position into an ordinary value, because NaN never equals itself.
                ASSERT_EQ(run[k], sampler.sample(px, py, pz)) << k;
                // The run must also match the frame's own single-channel sampling, not only the
                // sampler's single sample.
                ASSERT_EQ(run[k], framesOwn) << k;
            }
        }
    }
}

} // namespace
