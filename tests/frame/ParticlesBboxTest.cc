// The particle bounding box: the rule that sets unusable positions apart, the merge into the
// frame's bounds over parallel jobs, positions that cannot be read, and a bounds job that
// outlives the thread manager it was made with.
#include "core/frame/ParticlesBbox.h"
#include "core/frame/PGroup.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using PGroup = CirrexFrameData::PGroup;

namespace {

/// Makes the frame's single group hold the given positions.
PGroup&
groupWithPositions(CirrexFrameData& frame, const std::vector<float>& xyz)
{
    EXPECT_TRUE(frame.groups.setSize(1, nullptr, true));
    PGroup& g = frame.groups[0];
    g.frame = &frame;
    g.count = static_cast<int32_t>(xyz.size() / 3);
    EXPECT_TRUE(g.setChannelData(kParticlePosition, xyz.data(), static_cast<int64_t>(xyz.size()) * 4));
    return g;
}

std::vector<float>
bounds(const CirrexFrameData& frame)
{
    return std::vector<float>(frame.particleBounds, frame.particleBounds + 6);
}

const std::vector<float> kEmpty = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
constexpr float kInf = std::numeric_limits<float>::infinity();

/// Positions spread over a few hundred units, every 37th one far out (bad), and the box and
/// bad count a plain loop gives for them.
struct Scene
{
    std::vector<float> xyz;
    std::vector<float> box = kEmpty;
    int bad = 0;

    explicit Scene(int count)
    {
        for (int j = 0; j < count; ++j) {
            float p[3] = {std::sin(j * 0.1f) * 300.0f, std::cos(j * 0.37f) * 200.0f - 50.0f,
                          static_cast<float>(j % 101)};
            if (j % 37 == 5) p[0] = 2e5f;
            xyz.insert(xyz.end(), p, p + 3);
            const float s = p[1] + p[0] + p[2];
            if (!std::isfinite(s) || std::fabs(s) >= 100000.0f) {
                ++bad;
                continue;
            }
            for (int a = 0; a < 3; ++a) {
                box[a] = std::fmin(box[a], p[a]);
                box[3 + a] = std::fmax(box[3 + a], p[a]);
            }
        }
    }
};

} // namespace

TEST(ParticlesBbox, coordinateSumDecidesWhichParticlesAreBad)
{
    struct Case
    {
        float p[3];
        int bad;
    };
    const Case cases[] = {
        {{60000, 60000, 0}, 1},  {{90000, -90000, 5}, 0}, {{99999, 0, 0}, 0},
        {{100000, 0, 0}, 1},     {{-100000, 0, 0}, 1},    {{50000, 49999, 0.5f}, 0},
        {{NAN, 0, 0}, 1},        {{kInf, -kInf, 0}, 1},   {{0, 0, kInf}, 1},
        {{1e20f, -1e20f, 3}, 0}, {{0, 0, 0}, 0},
    };
    nextest::OutputCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p[0] << " " << c.p[1] << " " << c.p[2]);
        CirrexFrameData frame;
        PGroup& g = groupWithPositions(frame, {c.p[0], c.p[1], c.p[2]});
        EXPECT_EQ(mergeGroupBounds(frame, g), c.bad);
        if (c.bad) {
            EXPECT_EQ(bounds(frame), kEmpty);
        } else {
            EXPECT_EQ(bounds(frame),
                      (std::vector<float>{c.p[0], c.p[1], c.p[2], c.p[0], c.p[1], c.p[2]}));
        }
    }
}

class ParticlesBboxThreaded : public nextest::WithThreadManager
{
};

TEST_F(ParticlesBboxThreaded, jobsMergeIntoTheBoundsTheFrameAlreadyHas)
{
    const Scene scene(10001);
    CirrexFrameData frame;
    // Bounds of an earlier group: its minimum x lies outside this group's box.
    const float earlier[6] = {-5000, 0, 0, 0, 0, 0};
    std::memcpy(frame.particleBounds, earlier, sizeof(earlier));
    PGroup& g = groupWithPositions(frame, scene.xyz);
    EXPECT_EQ(mergeGroupBounds(frame, g), scene.bad);
    ASSERT_NE(frame.boundsJob, nullptr);
    EXPECT_EQ(frame.boundsJob->numThreads, kJobs);
    std::vector<float> expected = scene.box;
    expected[0] = -5000;
    for (int a = 1; a < 3; ++a) expected[a] = std::fmin(expected[a], 0.0f);
    for (int a = 3; a < 6; ++a) expected[a] = std::fmax(expected[a], 0.0f);
    EXPECT_EQ(bounds(frame), expected);

    // The frame keeps its job for the next group.
    MTComputeParticlesBbox* job = frame.boundsJob;
    PGroup empty;
    EXPECT_EQ(mergeGroupBounds(frame, empty), 0) << "a group of no particles";
    EXPECT_EQ(frame.boundsJob, job);
    EXPECT_EQ(bounds(frame), expected);
}

TEST(ParticlesBbox, unreadablePositionsReuseTheLastOneRead)
{
    nextest::OutputCapture quiet;
    // Without a thread manager one job scans every particle in order.
    CirrexFrameData frame;
    ASSERT_TRUE(frame.groups.setSize(2, nullptr, true));
    PGroup& none = frame.groups[0];
    none.count = 4;
    EXPECT_EQ(mergeGroupBounds(frame, none), 4) << "no position was ever read: all far out";
    EXPECT_EQ(bounds(frame), kEmpty);

    // Raw positions for one particle of three: the others keep its position.
    PGroup& partial = frame.groups[1];
    partial.count = 3;
    const float one[3] = {1, 2, 3};
    partial.channels[kParticlePosition].method = 0;
    ASSERT_TRUE(partial.channels[kParticlePosition].compressed.setSize(12, nullptr, true));
    std::memcpy(partial.channels[kParticlePosition].compressed.data, one, 12);
    EXPECT_EQ(mergeGroupBounds(frame, partial), 0);
    EXPECT_EQ(bounds(frame), (std::vector<float>{1, 2, 3, 1, 2, 3}));
}

TEST(ParticlesBbox, boundsJobKeepsWorkingAfterTheGlobalManagerIsReleased)
{
    nextest::OutputCapture quiet;
    ASSERT_EQ(CIRUtils::globalThreadManager(), nullptr);
    ZUtils::setDefaultNumThreads(4);
    auto manager = std::make_unique<ZUtils::WinThreadManager>();
    CIRUtils::setGlobalThreadManager(manager.get());

    const Scene scene(3001);
    CirrexFrameData frame;
    PGroup& g = groupWithPositions(frame, scene.xyz);
    EXPECT_EQ(mergeGroupBounds(frame, g), scene.bad);
    EXPECT_EQ(frame.boundsJob->numThreads, 4);

    // Releasing the manager takes the jobs away from every job object; the frame's job must
    // size its results for the jobs it really runs.
    CIRUtils::releaseGlobalThreadManager();
    frame.particleBounds[0] = 1e20f;
    EXPECT_EQ(mergeGroupBounds(frame, g), scene.bad);
    EXPECT_EQ(bounds(frame), scene.box);

    manager.reset();
    ZUtils::setDefaultNumThreads(0);
}
