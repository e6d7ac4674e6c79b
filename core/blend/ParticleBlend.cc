#include "core/blend/ParticleBlend.h"

#include "core/blend/TransformMath.h"
#include "core/frame/PGroup.h"
#include "core/util/Report.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

using PGroup = CirrexFrameData::PGroup;

float
particleKeepRandom(int64_t id)
{
    const uint32_t x = static_cast<uint32_t>(static_cast<uint64_t>(id));
    const uint32_t h = (((x >> 16) ^ x) >> 7) ^ (((x << 3) ^ x) << 10) ^ x;
    const uint32_t r = h * 1103515245u - 865315532u;
    return static_cast<float>(static_cast<double>(r) * (1.0 / 4294967296.0));
}

namespace {

/// Reads one channel of a group particle by particle: from the decoded array when the
/// channel holds data, else through getParticleValue (velocities sampled from the grid).
class ChannelReader
{
public:
    /// False when the channel holds data that cannot be decoded or is shorter than count.
    bool open(PGroup& group, int channel)
    {
        mGroup = &group;
        mChannel = channel;
        mWords = particleChannelWords(channel);
        mData = nullptr;
        if (!group.channelHasData(channel)) return true;
        const CIRUtils::ByteArray* data = group.decodedData(channel, true);
        if (data == nullptr || data->count < static_cast<int64_t>(group.count) * mWords * 4) return false;
        mData = reinterpret_cast<const uint32_t*>(data->data);
        return true;
    }

    /// The particle's words (zeros when they cannot be read).
    void read(int32_t particle, uint32_t* out) const
    {
        if (mData != nullptr) {
            std::memcpy(out, mData + static_cast<int64_t>(particle) * mWords, static_cast<size_t>(mWords) * 4);
            return;
        }
        std::memset(out, 0, static_cast<size_t>(mWords) * 4);
        mGroup->getParticleValue(particle, mChannel, out);
    }

    int words() const { return mWords; }

private:
    PGroup* mGroup = nullptr;
    int mChannel = 0;
    int mWords = 1;
    const uint32_t* mData = nullptr;
};

inline float
asFloat(uint32_t w)
{
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

inline uint32_t
asWord(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

/// The identifier of a particle (0 when it cannot be read).
int64_t
particleId(PGroup& group, int32_t particle)
{
    int64_t id = 0;
    group.getParticleValue(particle, kParticleId, &id);
    return id;
}

/// For every group of A with a same-named group in B, in A's order: appends a group to
/// dest, starts it, and when the pair can be blended particle by particle calls
/// body(gA, gB, index of the new group).
template <class Body>
void
forEachPairedGroup(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, BlendResult& result, Body body)
{
    for (int g = 0; g < A.groups.count; ++g) {
        PGroup& gA = A.groups[g];
        auto* gB = static_cast<PGroup*>(B.getParticleGroupByName(gA.name.c_str()));
        if (gB == nullptr) continue;
        const int index = dest.groups.count;
        if (!dest.groups.setSize(index + 1, nullptr, false)) continue;
        if (prepareBlendGroup(dest, gA, *gB, dest.groups[index], result)) body(gA, *gB, index);
    }
}

void
reportAllocationFailure(int channel)
{
    report("[ERROR] Failed to allocate channel %d for blending particles!\n", channel);
}

/// A kept particle: its index in A and in B, -1 for the side it is missing from.
struct Kept
{
    int32_t a;
    int32_t b;
};

/// The id-ordered walk over both groups: pairs of equal identifiers, and the particles found
/// on one side only that survive. ids are the kept identifiers in walk order.
void
mergeById(PGroup& gA, PGroup& gB, float t, bool hasVel, std::vector<Kept>& kept, std::vector<int64_t>& ids)
{
    const int64_t* idsA = reinterpret_cast<const int64_t*>(gA.channels[kParticleId].data.data);
    const int64_t* idsB = reinterpret_cast<const int64_t*>(gB.channels[kParticleId].data.data);
    const int32_t nA = gA.count > 0 ? gA.count : 0, nB = gB.count > 0 ? gB.count : 0;
    // In identifier order: through the id order, or in storage order when they ascend.
    auto atA = [&](int32_t k) { return gA.idOrder.count > 0 ? gA.idOrder[k] : k; };
    auto atB = [&](int32_t k) { return gB.idOrder.count > 0 ? gB.idOrder[k] : k; };
    int32_t ia = 0, ib = 0;
    while (ia < nA || ib < nB) {
        const int32_t pa = ia < nA ? atA(ia) : -1, pb = ib < nB ? atB(ib) : -1;
        // An exhausted side is passed over explicitly: a particle whose identifier is the
        // largest 64-bit number must not be paired with the end of the other group.
        if (pa >= 0 && pb >= 0 && idsA[pa] == idsB[pb]) {
            kept.push_back({pa, pb});
            ids.push_back(idsA[pa]);
            ++ia;
            ++ib;
        } else if (pb < 0 || (pa >= 0 && idsA[pa] < idsB[pb])) {
            if (hasVel && particleKeepRandom(idsA[pa]) >= t) {
                kept.push_back({pa, -1});
                ids.push_back(idsA[pa]);
            }
            ++ia;
        } else {
            if (hasVel && particleKeepRandom(idsB[pb]) >= 1.0f - t) {
                kept.push_back({-1, pb});
                ids.push_back(idsB[pb]);
            }
            ++ib;
        }
    }
}

/// Everything the position of a particle found on one side only needs.
struct Extrapolation
{
    CirrexFrameData* A;
    CirrexFrameData* B;
    float t;
    bool hasVel;
    const int32_t* off[2]; ///< offA, offB
};

/// The blended position of a particle found only on side s (0: A, 1: B) of its group g.
void
extrapolatedPosition(const Extrapolation& e, int s, PGroup& g, int32_t particle, const float position[3],
                     float out[3])
{
    float sS[3], sO[3];
    for (int k = 0; k < 3; ++k) {
        sS[k] = position[k] - static_cast<float>(e.off[s][k]);
        // The present position is already in the blended grid's numbering: the other
        // side's offset does not apply to it again.
        sO[k] = sS[k];
    }
    const bool laterIsB = e.A->infoIndex() < e.B->infoIndex();
    const bool sIsLater = (s == 1) == laterIsB;
    float R = e.A->timeStep;
    bool extrapolate = true;
    if (sIsLater) {
        float age = 0.0f;
        if (g.hasChannel(kParticleAge) && g.getParticleValue(particle, kParticleAge, &age)) {
            const float dt = static_cast<float>(std::fabs(e.B->infoTime() - e.A->infoTime()));
            if (dt - age > dt * e.t) {
                extrapolate = false;
            } else {
                R = age;
            }
        } else {
            extrapolate = false;
        }
    }
    if (e.hasVel && extrapolate) {
        float v[3] = {0.0f, 0.0f, 0.0f};
        g.getParticleValue(particle, kParticleVelocity, v);
        if (s == 1) R = -R;
        if (e.A->infoIndex() > e.B->infoIndex()) R = -R;
        for (int k = 0; k < 3; ++k) sO[k] += R * v[k];
    }
    const float* s0 = s == 0 ? sS : sO;
    const float* s1 = s == 0 ? sO : sS;
    for (int k = 0; k < 3; ++k) out[k] = (1.0f - e.t) * s0[k] + e.t * s1[k];
}

/// Writes channel c of the id-matched group.
void
writeMatchedChannel(PGroup& out, int c, const std::vector<Kept>& kept, const ChannelReader& rA,
                    const ChannelReader& rB, PGroup& gA, PGroup& gB, const Extrapolation& e)
{
    const int words = rA.words();
    uint32_t* dst = static_cast<uint32_t*>(out.allocChannel(c));
    if (dst == nullptr) {
        reportAllocationFailure(c);
        return;
    }
    out.channelMask |= 1 << c;
    const float t = e.t;
    // Integer channels (flags, cell and body numbers) have no in-between value: they come
    // from the nearer frame.
    const bool integer = particleChannelType(c) == kParticleTypeInt32;
    uint32_t a[3] = {}, b[3] = {};
    for (size_t i = 0; i < kept.size(); ++i, dst += words) {
        const Kept& k = kept[i];
        if (k.a >= 0) rA.read(k.a, a);
        if (k.b >= 0) rB.read(k.b, b);
        if (c == kParticlePosition && (k.a < 0 || k.b < 0)) {
            const int s = k.a >= 0 ? 0 : 1;
            float p[3], blended[3];
            std::memcpy(p, s == 0 ? a : b, sizeof(p));
            extrapolatedPosition(e, s, s == 0 ? gA : gB, s == 0 ? k.a : k.b, p, blended);
            for (int w = 0; w < 3; ++w) dst[w] = asWord(blended[w]);
            continue;
        }
        const uint32_t* s0 = k.a >= 0 ? a : b;
        const uint32_t* s1 = k.b >= 0 ? b : a;
        if (integer) {
            std::memcpy(dst, t < 0.5f ? s0 : s1, static_cast<size_t>(words) * 4);
            continue;
        }
        for (int w = 0; w < words; ++w) {
            float v0 = asFloat(s0[w]), v1 = asFloat(s1[w]);
            if (c == kParticlePosition) {
                v0 -= static_cast<float>(e.off[0][w]);
                v1 -= static_cast<float>(e.off[1][w]);
            }
            dst[w] = asWord((1.0f - t) * v0 + t * v1);
        }
    }
}

} // namespace

bool
prepareBlendGroup(CirrexFrameData& dest, PGroup& gA, PGroup& gB, PGroup& newGroup, BlendResult& result)
{
    newGroup.name = gA.name;
    newGroup.frame = &dest;
    newGroup.count = 0;
    if ((gA.count > 0 && gA.channelMask == 0) || (gB.count > 0 && gB.channelMask == 0)) {
        newGroup.channelMask = 0;
        newGroup.count = static_cast<int32_t>((static_cast<int64_t>(gA.count) + gB.count) / 2);
        return false;
    }
    if ((gA.count > 0 && !gA.hasChannel(kParticleId)) || (gB.count > 0 && !gB.hasChannel(kParticleId))) {
        result.code = kBlendNoParticleIds;
        if (!result.message.empty()) result.message.append(", ");
        result.message.append(gA.name);
        return false;
    }
    return true;
}

BlendResult
blendParticleGroups(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t, const int32_t offA[3],
                    const int32_t offB[3])
{
    BlendResult result;
    forEachPairedGroup(dest, A, B, result, [&](PGroup& gA, PGroup& gB, int index) {
        if (!gA.buildIdOrder() || !gB.buildIdOrder()) return;

        const bool hasVel = gA.hasChannel(kParticleVelocity) && gB.hasChannel(kParticleVelocity);
        std::vector<Kept> kept;
        std::vector<int64_t> ids;
        mergeById(gA, gB, t, hasVel, kept, ids);

        PGroup& out = dest.groups[index];
        out.count = static_cast<int32_t>(kept.size());
        out.flags = gA.flags;
        out.channelMask = 0;
        out.setChannelData(kParticleId, ids.data(), static_cast<int64_t>(ids.size()) * 8);

        const Extrapolation e = {&A, &B, t, hasVel, {offA, offB}};
        for (int c = 0; c < kNumParticleChannels; ++c) {
            if (c == kParticleId || !gA.hasChannel(c) || !gB.hasChannel(c)) continue;
            ChannelReader rA, rB;
            if (!rA.open(gA, c) || !rB.open(gB, c)) continue;
            writeMatchedChannel(out, c, kept, rA, rB, gA, gB, e);
        }
    });
    return result;
}

BlendResult
dissolveParticleGroups(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t)
{
    BlendResult result;
    const bool sameTransform = std::memcmp(A.transform, B.transform, sizeof(A.transform)) == 0;
    float toDest[2][12];
    bool mapped[2] = {false, false};
    if (!sameTransform) {
        mapped[0] = nexblend::voxelToVoxel(A.transform, dest.transform, toDest[0]);
        mapped[1] = nexblend::voxelToVoxel(B.transform, dest.transform, toDest[1]);
    }
    forEachPairedGroup(dest, A, B, result, [&](PGroup& gA, PGroup& gB, int index) {
        PGroup* side[2] = {&gA, &gB};
        std::vector<int32_t> kept[2];
        for (int s = 0; s < 2; ++s) {
            for (int32_t i = 0; i < side[s]->count; ++i) {
                const float r = particleKeepRandom(particleId(*side[s], i));
                if (s == 0 ? r > t : r <= t) kept[s].push_back(i);
            }
        }
        PGroup& out = dest.groups[index];
        out.count = static_cast<int32_t>(kept[0].size() + kept[1].size());
        out.flags = gA.flags;
        out.channelMask = 0;

        for (int c = 0; c < kNumParticleChannels; ++c) {
            if (!gA.hasChannel(c) || !gB.hasChannel(c)) continue;
            uint32_t* dst = static_cast<uint32_t*>(out.allocChannel(c));
            if (dst == nullptr) {
                reportAllocationFailure(c);
                continue;
            }
            out.channelMask |= 1 << c;
            const int words = particleChannelWords(c);
            for (int s = 0; s < 2; ++s) {
                for (int32_t i : kept[s]) {
                    uint32_t value[3] = {};
                    side[s]->getParticleValue(i, c, value);
                    if (c == kParticlePosition && mapped[s]) {
                        const float* m = toDest[s];
                        const float p[3] = {asFloat(value[0]), asFloat(value[1]), asFloat(value[2])};
                        for (int r = 0; r < 3; ++r) {
                            value[r] = asWord(m[r] * p[0] + m[3 + r] * p[1] + m[6 + r] * p[2] + m[9 + r]);
                        }
                    }
                    std::memcpy(dst, value, static_cast<size_t>(words) * 4);
                    dst += words;
                }
            }
        }
    });
    return result;
}
