/*
 * Turns the sparse channel stores of a frame into dense ones, or drops them. densifyChannels
 * counts the sparse slots, checks the frame's voxel count against the budget, then gives each
 * sparse slot a new dense store filled through the old store's copy before deleting the old one.
 * When the budget refuses the frame or an allocation fails, releaseSparseChannels empties every
 * slot that is still sparse and clears its frameTag bit. Slots already made dense in that run stay
 * dense.
 */
#include "plugins/vdbbridge/DenseChannels.h"

#include "core/frame/IOError.h"

#include <cstdint>
#include <new>

namespace vdbbridge {

namespace {

bool
isSparse(const ChannelSlot& slot)
{
    return slot.store != nullptr && slot.store->sparse;
}

/// Voxels of a frame of that resolution; -1 when an axis is negative or the count does not fit.
int64_t
voxelsOf(const int32_t resolution[3])
{
    int64_t n = 1;
    for (int a = 0; a < 3; ++a) {
        if (resolution[a] < 0) return -1;
        // Testing before multiplying keeps n * resolution[a] from overflowing. A zero axis skips
        // the test and makes the count 0, so 0 x 512 x 512 gives 0, not an error.
        if (resolution[a] != 0 && n > INT64_MAX / resolution[a]) return -1;
        n *= resolution[a];
    }
    return n;
}

} // namespace

void
releaseSparseChannels(CirrexFrameData& frame)
{
    for (int ch = 0; ch < kNumChannels; ++ch) {
        ChannelSlot& slot = frame.channelSlots[ch];
        if (!isSparse(slot)) continue;
        slot.release();
        // Clears the channel's frameTag bit together with emptying its slot, the same bit
        // setChannel sets when a channel gets data.
        frame.frameTag &= ~(1u << ch);
    }
}

int
densifyChannels(CirrexFrameData& frame, int64_t voxelBudget, std::string& why)
{
    int sparse = 0;
    for (int ch = 0; ch < kNumChannels; ++ch) sparse += isSparse(frame.channelSlots[ch]) ? 1 : 0;
    // With no sparse slot there is nothing to allocate and no budget check, so a dense frame over
    // the budget still returns IO_OK.
    if (sparse == 0) return CacheIO::IO_OK;

    const int64_t n = voxelsOf(frame.resolution);
    if (n < 0 || (voxelBudget >= 0 && n > voxelBudget)) {
        // An overflowed count (n < 0) and an unlimited budget (below 0) both print as INT64_MAX in
        // the message.
        why = "the frame has " + std::to_string(n < 0 ? INT64_MAX : n) + " voxels per channel, more than the budget of " +
              std::to_string(voxelBudget < 0 ? INT64_MAX : voxelBudget);
        releaseSparseChannels(frame);
        return CacheIO::IO_VDB_MEMORY;
    }

    for (int ch = 0; ch < kNumChannels; ++ch) {
        ChannelSlot& slot = frame.channelSlots[ch];
        if (!isSparse(slot)) continue;
        ChannelStore* dense = new (std::nothrow) ChannelStore;
        // With n == 0, setSize is skipped and copyTo below is called with a count of 0.
        if (dense == nullptr || (n > 0 && !dense->values.setSize(n, nullptr, true))) {
            delete dense;
            why = "out of memory for the dense voxels of channel " + std::to_string(ch) + " (" + std::to_string(n) +
                  " voxels)";
            releaseSparseChannels(frame);
            return CacheIO::IO_VDB_MEMORY;
        }
        ChannelStore* old = slot.store;
        // The values are copied before the old store is deleted, because they come from it.
        old->copyTo(dense->values.data, n);
        dense->valueKind = old->valueKind;
        for (int a = 0; a < 3; ++a) dense->size[a] = frame.resolution[a];
        // The old store drops its reference to the grid; the grid itself goes with the last
        // store over it.
        delete old;
        slot.store = dense;
    }
    return CacheIO::IO_OK;
}

} // namespace vdbbridge
