// Sampling the decoded channels of a frame at voxel-space positions.
#include "core/frame/CirrexFrameData.h"

#include <cmath>
#include <cstring>

// Trilinearly samples up to 32 slots at one voxel-space position into out. Bit j of plainMask asks
// for slot j as it is, and bit j of weightedMask asks for slot j divided by the sample of
// weightSlot. An out entry stays untouched when its slot can't be read, except that a weight at or
// below 1e-6 writes 0.
void
CirrexFrameData::sampleChannels(ChannelSlot* slots, const float position[3], float* out, int count,
                                uint32_t plainMask, uint32_t weightedMask, int weightSlot) const
{
    // The grid size comes from the first slot that has a store, and every slot read is then
    // checked against it through covers.
    const ChannelStore* first = nullptr;
    for (int j = 0; j < count && first == nullptr; ++j) {
        if (slots[j].loaded && slots[j].store != nullptr) first = slots[j].store;
    }
    // Slots loaded without a store have nothing to sample.
    if (first == nullptr) return;
    const int64_t n[3] = {first->size[0], first->size[1], first->size[2]};
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return;

    int64_t i0[3], i1[3];
    float f[3];
    // Inside needs each coordinate strictly below n-1, so that i0+1 is still a voxel. Any other
    // position, NaN included, is clamped to [0, n-1] first: with n = 4 and p = 5.7, p becomes 3,
    // so i0 = 3, f = 0 and i1 stays 3.
    const bool inside = position[0] >= 0 && position[0] < n[0] - 1 && position[1] >= 0 &&
                        position[1] < n[1] - 1 && position[2] >= 0 && position[2] < n[2] - 1;
    for (int a = 0; a < 3; ++a) {
        float p = position[a];
        if (!inside) {
            if (!(p >= 0.0f)) p = 0.0f; // NaN clamps to 0 too
            if (p > static_cast<float>(n[a] - 1)) p = static_cast<float>(n[a] - 1);
        }
        i0[a] = static_cast<int64_t>(std::floor(p));
        f[a] = p - static_cast<float>(i0[a]);
        i1[a] = i0[a] + 1 < n[a] ? i0[a] + 1 : i0[a];
    }
    const int64_t nx = n[0], nxy = n[0] * n[1];
    // Linear indices of the cell's eight corners, x varying fastest. Bit 0 of c picks i1 in x, bit
    // 1 picks it in y and bit 2 in z, the same order that w uses.
    const int64_t corner[8] = {
        i0[0] + nx * i0[1] + nxy * i0[2], i1[0] + nx * i0[1] + nxy * i0[2],
        i0[0] + nx * i1[1] + nxy * i0[2], i1[0] + nx * i1[1] + nxy * i0[2],
        i0[0] + nx * i0[1] + nxy * i1[2], i1[0] + nx * i0[1] + nxy * i1[2],
        i0[0] + nx * i1[1] + nxy * i1[2], i1[0] + nx * i1[1] + nxy * i1[2]};
    // A store of another size (made for an earlier resolution) is never read past its voxels.
    const int64_t highest = corner[7];
    auto usable = [&](const ChannelSlot& s) {
        return s.loaded && s.store != nullptr && s.store->covers(highest + 1);
    };
    const float gx = 1.0f - f[0], gy = 1.0f - f[1], gz = 1.0f - f[2];
    const float w[8] = {gx * gy * gz,     f[0] * gy * gz,     gx * f[1] * gz,     f[0] * f[1] * gz,
                        gx * gy * f[2],   f[0] * gy * f[2],   gx * f[1] * f[2],   f[0] * f[1] * f[2]};

    auto trilinear = [&](const ChannelSlot& s) {
        const ChannelStore* st = s.store;
        // A sparse store samples itself at the unclamped position; the corners and weights apply
        // only to dense arrays.
        if (st->sparse) return st->sparseGrid->sample(position[0], position[1], position[2]);
        float v = 0.0f;
        for (int c = 0; c < 8; ++c) v += w[c] * st->values.data[corner[c]];
        return v;
    };
    // Slots past the 32nd have no bit in either mask and are never written.
    const int masked = count < 32 ? count : 32;
    for (int j = 0; j < masked; ++j) {
        if ((plainMask >> j & 1u) && usable(slots[j])) out[j] = trilinear(slots[j]);
    }
    if (weightedMask == 0) return;
    const bool haveWeight = weightSlot >= 0 && weightSlot < count && usable(slots[weightSlot]);
    // With no usable weight slot, the weighted channels fall back to plain samples.
    const float weight = haveWeight ? trilinear(slots[weightSlot]) : 1.0f;
    for (int j = 0; j < masked; ++j) {
        if (!(weightedMask >> j & 1u)) continue;
        const bool loaded = usable(slots[j]);
        if (!haveWeight) {
            if (loaded) out[j] = trilinear(slots[j]);
        } else if (weight > 1e-6f) {
            if (loaded) out[j] = trilinear(slots[j]) / weight;
        } else {
            out[j] = 0.0f;
        }
    }
}

int
CirrexFrameData::sampleVoxel(const int32_t voxel[3], int firstSlot, int count, uint32_t* out) const
{
    int64_t c[3];
    for (int a = 0; a < 3; ++a) {
        int64_t v = voxel[a];
        if (v > resolution[a] - 1) v = resolution[a] - 1;
        if (v < 0) v = 0;
        c[a] = v;
    }
    const int64_t i = c[0] + static_cast<int64_t>(resolution[0]) *
                                 (c[1] + static_cast<int64_t>(resolution[1]) * c[2]);
    // Slots beyond the last channel count as not loaded.
    auto slotAt = [&](int j) -> const ChannelSlot* {
        const int64_t k = static_cast<int64_t>(firstSlot) + j;
        return (k >= 0 && k < kNumChannels) ? &channelSlots[k] : nullptr;
    };
    const ChannelSlot* head = slotAt(0);
    if (head == nullptr || !head->loaded) {
        for (int j = 0; j < count; ++j) out[j] = 0;
        return 0;
    }
    for (int j = 0; j < count; ++j) {
        const ChannelSlot* s = slotAt(j);
        float v = 0.0f;
        if (s != nullptr && s->loaded && s->store != nullptr && s->store->covers(i + 1)) v = s->store->voxel(i);
        std::memcpy(&out[j], &v, sizeof(v));
    }
    return 1;
}
