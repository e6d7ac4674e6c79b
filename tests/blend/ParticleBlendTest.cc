// Particle groups between two frames: the survival number, pairing by identifier with
// survival and extrapolation of particles found in one frame only, dissolving, and groups
// that cannot be blended particle by particle.
#include "core/blend/ParticleBlend.h"
#include "tests/blend/BlendTestSupport.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nextest::addGroup;
using nextest::channelValues;
using nextest::gridFrame;
using PGroup = CirrexFrameData::PGroup;

const int32_t kNoOffset[3] = {0, 0, 0};

TEST(ParticleKeepRandom, isAFixedNumberOfTheLow32BitsOfTheIdentifier)
{
    struct Case
    {
        int64_t id;
        float expected;
    };
    const Case cases[] = {
        {0, 0.7985280156135559f},         {1, 0.9422907829284668f},
        {2, 0.08605349063873291f},        {5, 0.517341673374176f},
        {1000, 0.3946678638458252f},      {123456789, 0.9175004959106445f},
        {5 + (int64_t(1) << 32), 0.517341673374176f}, {-1, 0.929058849811554f},
    };
    for (const Case& c : cases) EXPECT_EQ(particleKeepRandom(c.id), c.expected) << c.id;
}

/// One group "g" in each of two equal frames: ids 1, 2, 3 in A at x = id, ids 2, 3, 4 in
/// B at x = id + 10, velocity (1, 0, 0) unless told otherwise.
struct ThreeAndThree
{
    explicit ThreeAndThree(bool velocity = true)
    {
        const std::vector<float> v = velocity ? std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0} : std::vector<float>{};
        addGroup(*A, {"g", {1, 2, 3}, {1, 0, 0, 2, 0, 0, 3, 0, 0}, v, {}, {}, {}, -1});
        addGroup(*B, {"g", {2, 3, 4}, {12, 0, 0, 13, 0, 0, 14, 0, 0}, v, {}, {}, {}, -1});
    }
    std::unique_ptr<CirrexFrameData> A = gridFrame(4, 4, 4);
    std::unique_ptr<CirrexFrameData> B = gridFrame(4, 4, 4);
    CirrexFrameData dest;
};

TEST(ParticleBlend, pairsByIdentifierAndKeepsOneSidedParticlesByTheirNumber)
{
    for (const float t : {0.0f, 0.2f, 0.5f, 0.8f, 1.0f}) {
        SCOPED_TRACE(t);
        ThreeAndThree f;
        const BlendResult r = blendParticleGroups(f.dest, *f.A, *f.B, t, kNoOffset, kNoOffset);
        EXPECT_EQ(r.code, kBlendDone);
        ASSERT_EQ(f.dest.groups.count, 1);
        PGroup& g = f.dest.groups[0];
        std::vector<int64_t> expected;
        if (particleKeepRandom(1) >= t) expected.push_back(1);
        expected.push_back(2);
        expected.push_back(3);
        if (particleKeepRandom(4) >= 1.0f - t) expected.push_back(4);
        ASSERT_EQ(g.count, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(channelValues<int64_t>(g, kParticleId), expected);
        EXPECT_EQ(g.channelMask & (1 << kParticleId), 0) << "the identifier bit stays clear";
        EXPECT_NE(g.channelMask & (1 << kParticlePosition), 0);
        const std::vector<float> p = channelValues<float>(g, kParticlePosition);
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] == 2 || expected[i] == 3) {
                const float a = static_cast<float>(expected[i]), b = a + 10.0f;
                EXPECT_EQ(p[3 * i], (1.0f - t) * a + t * b) << "pair " << expected[i];
            }
        }
    }
}

TEST(ParticleBlend, atTheEndsOnlyOneFramesOneSidedParticlesCanSurvive)
{
    // At t = 0 every particle of A only survives (its number is never below 0), one of B
    // only just when its number is exactly 1; at t = 1 the reverse.
    // Odd identifiers in A, even ones in B: no pairs.
    std::vector<int64_t> idsA, idsB;
    for (int64_t id = 0; id < 200; ++id) (id % 2 ? idsA : idsB).push_back(id);
    const std::vector<float> ones(300, 1.0f);
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    addGroup(*A, {"g", idsA, ones, ones, {}, {}, {}, -1});
    addGroup(*B, {"g", idsB, ones, ones, {}, {}, {}, -1});
    CirrexFrameData atA, atB;
    blendParticleGroups(atA, *A, *B, 0.0f, kNoOffset, kNoOffset);
    blendParticleGroups(atB, *A, *B, 1.0f, kNoOffset, kNoOffset);
    auto expectedAt = [&](float t) {
        std::vector<int64_t> out;
        for (int64_t id : idsA) {
            if (particleKeepRandom(id) >= t) out.push_back(id);
        }
        for (int64_t id : idsB) {
            if (particleKeepRandom(id) >= 1.0f - t) out.push_back(id);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(channelValues<int64_t>(atA.groups[0], kParticleId), expectedAt(0.0f));
    EXPECT_EQ(atA.groups[0].count, 100) << "all of A, none of B (no number of these is 1)";
    EXPECT_EQ(channelValues<int64_t>(atB.groups[0], kParticleId), expectedAt(1.0f));
}

TEST(ParticleBlend, withoutVelocityInBothGroupsOneSidedParticlesNeverAppear)
{
    ThreeAndThree f(false);
    blendParticleGroups(f.dest, *f.A, *f.B, 0.0f, kNoOffset, kNoOffset);
    EXPECT_EQ(channelValues<int64_t>(f.dest.groups[0], kParticleId), (std::vector<int64_t>{2, 3}));
}

TEST(ParticleBlend, pairedPositionsAreInterpolatedInTheBlendedGrid)
{
    struct Case
    {
        int32_t offA[3];
        int32_t offB[3];
        float expected[3];
    };
    // (4,0,0) in A and (6,0,0) in B; with offsets, both positions move into the blended
    // grid's numbering first.
    const Case cases[] = {{{0, 0, 0}, {0, 0, 0}, {5, 0, 0}}, {{-3, 0, 0}, {0, 0, 0}, {6.5f, 0, 0}},
                          {{0, 0, 0}, {-3, 1, 0}, {6.5f, -0.5f, 0}}};
    for (const Case& c : cases) {
        auto A = gridFrame(8, 8, 8), B = gridFrame(8, 8, 8);
        addGroup(*A, {"g", {42}, {4, 0, 0}, {}, {}, {}, {}, -1});
        addGroup(*B, {"g", {42}, {6, 0, 0}, {}, {}, {}, {}, -1});
        CirrexFrameData dest;
        blendParticleGroups(dest, *A, *B, 0.5f, c.offA, c.offB);
        const std::vector<float> p = channelValues<float>(dest.groups[0], kParticlePosition);
        ASSERT_EQ(p.size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k], c.expected[k]);
    }
}

TEST(ParticleBlend, unsortedIdentifiersArePairedThroughTheirOrder)
{
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    addGroup(*A, {"g", {30, 10, 20}, {3, 0, 0, 1, 0, 0, 2, 0, 0}, {}, {}, {}, {}, -1});
    addGroup(*B, {"g", {20, 30, 10}, {4, 0, 0, 5, 0, 0, 3, 0, 0}, {}, {}, {}, {}, -1});
    CirrexFrameData dest;
    blendParticleGroups(dest, *A, *B, 0.5f, kNoOffset, kNoOffset);
    EXPECT_EQ(channelValues<int64_t>(dest.groups[0], kParticleId), (std::vector<int64_t>{10, 20, 30}));
    const std::vector<float> p = channelValues<float>(dest.groups[0], kParticlePosition);
    EXPECT_EQ(p, (std::vector<float>{2, 0, 0, 3, 0, 0, 4, 0, 0}));
}

TEST(ParticleBlend, aParticleOfOneFrameOnlyIsExtrapolatedAlongItsVelocity)
{
    // Id 7 only in B: its position at A's time is taken a time step back along its
    // velocity (B is not the later frame by the frames' index, so no age test applies).
    auto A = gridFrame(16, 16, 16), B = gridFrame(16, 16, 16);
    A->timeStep = 0.5f;
    A->setInfoIndex(1);
    B->setInfoIndex(2);
    addGroup(*A, {"g", {1}, {1, 1, 1}, {0, 0, 0}, {}, {}, {}, -1});
    addGroup(*B, {"g", {7}, {8, 8, 8}, {2, 4, -6}, {}, {}, {}, -1});
    // Id 7's number (0.80) is above 1 - t: it survives.
    CirrexFrameData dest;
    blendParticleGroups(dest, *A, *B, 0.75f, kNoOffset, kNoOffset);
    PGroup& g = dest.groups[0];
    const std::vector<int64_t> ids = channelValues<int64_t>(g, kParticleId);
    const auto at = std::find(ids.begin(), ids.end(), 7) - ids.begin();
    ASSERT_LT(static_cast<size_t>(at), ids.size()) << "particleKeepRandom(7) >= 0.25";
    const std::vector<float> p = channelValues<float>(g, kParticlePosition);
    // B is the later frame here and has no ages: no extrapolation.
    EXPECT_EQ(p[3 * at], 8.0f);

    // With the frames' index the other way round, B is the earlier frame by index and
    // the particle's other end lies R v away, R = A's time step negated twice.
    A->setInfoIndex(3);
    CirrexFrameData dest2;
    blendParticleGroups(dest2, *A, *B, 0.75f, kNoOffset, kNoOffset);
    const std::vector<float> q = channelValues<float>(dest2.groups[0], kParticlePosition);
    const std::vector<int64_t> ids2 = channelValues<int64_t>(dest2.groups[0], kParticleId);
    const auto at2 = std::find(ids2.begin(), ids2.end(), 7) - ids2.begin();
    ASSERT_LT(static_cast<size_t>(at2), ids2.size());
    const float v[3] = {2, 4, -6};
    for (int k = 0; k < 3; ++k) {
        const float other = 8.0f + 0.5f * v[k];
        EXPECT_FLOAT_EQ(q[3 * at2 + k], 0.25f * other + 0.75f * 8.0f) << k;
    }
}

TEST(ParticleBlend, integerChannelsComeFromTheNearerFrame)
{
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    addGroup(*A, {"g", {1, 2}, {0, 0, 0, 0, 0, 0}, {}, {}, {}, {5, 6}, -1});
    addGroup(*B, {"g", {1, 2}, {0, 0, 0, 0, 0, 0}, {}, {}, {}, {5, 9}, -1});
    for (const float t : {0.3f, 0.5f}) {
        CirrexFrameData dest;
        blendParticleGroups(dest, *A, *B, t, kNoOffset, kNoOffset);
        EXPECT_EQ(channelValues<int32_t>(dest.groups[0], 12), (std::vector<int32_t>{5, t < 0.5f ? 6 : 9})) << t;
    }
}

TEST(ParticleBlend, groupsArePairedByNameInTheOrderOfA)
{
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    for (const char* name : {"spray", "onlyA", "foam"}) addGroup(*A, {name, {1}, {0, 0, 0}, {}, {}, {}, {}, -1});
    for (const char* name : {"foam", "onlyB", "spray"}) addGroup(*B, {name, {1}, {0, 0, 0}, {}, {}, {}, {}, -1});
    for (int method : {0, 1}) {
        CirrexFrameData dest;
        if (method == 0) {
            blendParticleGroups(dest, *A, *B, 0.5f, kNoOffset, kNoOffset);
        } else {
            dissolveParticleGroups(dest, *A, *B, 0.5f);
        }
        ASSERT_EQ(dest.groups.count, 2);
        EXPECT_STREQ(dest.groups[0].getGroupName(), "spray");
        EXPECT_STREQ(dest.groups[1].getGroupName(), "foam");
        EXPECT_EQ(dest.groups[1].frame, &dest);
    }
}

TEST(ParticleBlend, groupsThatCannotBeBlendedParticleByParticle)
{
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    // No identifiers in A's "one" and B's "two"; no channel at all in B's "bare".
    addGroup(*A, {"one", {}, {0, 0, 0}, {}, {}, {}, {}, -1});
    addGroup(*B, {"one", {1}, {0, 0, 0}, {}, {}, {}, {}, -1});
    addGroup(*A, {"two", {1, 2}, {0, 0, 0, 1, 1, 1}, {}, {}, {}, {}, -1});
    addGroup(*B, {"two", {}, {0, 0, 0}, {}, {}, {}, {}, -1});
    addGroup(*A, {"bare", {1, 2, 3}, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {}, {}, {}, {}, -1});
    addGroup(*B, {"bare", {}, {}, {}, {}, {}, {}, 6});
    for (int method : {0, 1}) {
        SCOPED_TRACE(method);
        CirrexFrameData dest;
        const BlendResult r = method == 0 ? blendParticleGroups(dest, *A, *B, 0.5f, kNoOffset, kNoOffset)
                                          : dissolveParticleGroups(dest, *A, *B, 0.5f);
        EXPECT_EQ(r.code, kBlendNoParticleIds);
        EXPECT_STREQ(r.message.c_str(), "one, two");
        ASSERT_EQ(dest.groups.count, 3);
        EXPECT_EQ(dest.groups[0].count, 0);
        EXPECT_EQ(dest.groups[1].count, 0);
        EXPECT_EQ(dest.groups[2].count, (3 + 6) / 2) << "the mean count, without channels";
        EXPECT_EQ(dest.groups[2].channelMask, 0);
        EXPECT_EQ(dest.groups[2].getParticleCount(), 0);
    }
}

TEST(ParticleBlend, dissolveKeepsASurvivorsThenBsWithTheirOwnValues)
{
    std::vector<int64_t> idsA, idsB;
    std::vector<float> posA, posB;
    for (int64_t i = 0; i < 40; ++i) {
        idsA.push_back(100 + i);
        idsB.push_back(500 + i);
        posA.insert(posA.end(), {static_cast<float>(i), 1.0f, 2.0f});
        posB.insert(posB.end(), {static_cast<float>(i), 3.0f, 4.0f});
    }
    auto A = gridFrame(4, 4, 4), B = gridFrame(4, 4, 4);
    addGroup(*A, {"g", idsA, posA, {}, {}, {}, {}, -1});
    addGroup(*B, {"g", idsB, posB, {}, {}, {}, {}, -1});
    const float t = 0.5f;
    CirrexFrameData dest;
    EXPECT_EQ(dissolveParticleGroups(dest, *A, *B, t).code, kBlendDone);
    std::vector<int64_t> expectedIds;
    std::vector<float> expectedPos;
    for (int i = 0; i < 40; ++i) {
        if (particleKeepRandom(idsA[i]) > t) {
            expectedIds.push_back(idsA[i]);
            expectedPos.insert(expectedPos.end(), posA.begin() + 3 * i, posA.begin() + 3 * i + 3);
        }
    }
    for (int i = 0; i < 40; ++i) {
        if (particleKeepRandom(idsB[i]) <= t) {
            expectedIds.push_back(idsB[i]);
            expectedPos.insert(expectedPos.end(), posB.begin() + 3 * i, posB.begin() + 3 * i + 3);
        }
    }
    PGroup& g = dest.groups[0];
    ASSERT_GT(expectedIds.size(), 10u);
    EXPECT_EQ(g.count, static_cast<int32_t>(expectedIds.size()));
    EXPECT_EQ(channelValues<int64_t>(g, kParticleId), expectedIds);
    EXPECT_EQ(channelValues<float>(g, kParticlePosition), expectedPos);
    EXPECT_NE(g.channelMask & (1 << kParticleId), 0);
}

TEST(ParticleBlend, dissolveMovesPositionsIntoTheBlendedGridWhenTransformsDiffer)
{
    // B's voxels are 2 world units with its grid shifted; dest is laid out like A shifted by 1.
    auto A = gridFrame(8, 8, 8), B = gridFrame(8, 8, 8);
    B->transform[0] = B->transform[4] = B->transform[8] = 0.5f;
    B->transform[9] = 1.0f;
    addGroup(*A, {"g", {1}, {2, 3, 4}, {}, {}, {}, {}, -1});
    addGroup(*B, {"g", {2}, {2, 3, 4}, {}, {}, {}, {}, -1});
    CirrexFrameData dest;
    std::memcpy(dest.transform, A->transform, sizeof(dest.transform));
    dest.transform[9] = 1.0f;
    // t between both numbers: A's particle survives when its number is above t, B's when
    // not above.
    const float t = 0.5f * (particleKeepRandom(1) + particleKeepRandom(2));
    ASSERT_GT(particleKeepRandom(1), t);
    dissolveParticleGroups(dest, *A, *B, t);
    // A: world (2,3,4) -> dest (3,3,4). B: world ((2,3,4) - (1,0,0)) * 2 = (2,6,8) -> (3,6,8).
    EXPECT_EQ(channelValues<float>(dest.groups[0], kParticlePosition), (std::vector<float>{3, 3, 4, 3, 6, 8}));
}

} // namespace
