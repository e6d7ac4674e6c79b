// Turning the sparse channel stores of an imported frame into dense stores, for hosts that
// must not hold stores reading VDB grids in place (the grids and their code live in this
// plug-in, the host has neither).
#ifndef NEX_PLUGINS_VDBBRIDGE_DENSECHANNELS_H
#define NEX_PLUGINS_VDBBRIDGE_DENSECHANNELS_H

#include "core/frame/CirrexFrameData.h"

#include <cstdint>
#include <string>

namespace vdbbridge {

/// Replaces every sparse channel store of frame by a dense store of the frame's voxels with
/// the same values (copied block by block through the store's own copy, whose leaves are
/// spread over the parallel jobs of the global thread manager). Dense slots are left alone.
///
/// voxelBudget below 0 means no limit; otherwise a frame with sparse channels whose voxel
/// count (resolution x * y * z, per channel) exceeds it is refused. On refusal or when the
/// memory cannot be had, every sparse slot is released (the frame holds no store over a grid
/// afterwards) and why says what happened.
///
/// Returns 0; 8 (out of memory) when the budget is exceeded or allocation fails.
int densifyChannels(CirrexFrameData& frame, int64_t voxelBudget, std::string& why);

/// Releases every sparse channel store of frame (its slot emptied and unloaded).
void releaseSparseChannels(CirrexFrameData& frame);

} // namespace vdbbridge

#endif
