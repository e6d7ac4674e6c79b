// Edge-selective smoothing of grid channels.
//
// A channel gets optional multiplicative noise, then a few iterations of a 3 x 3 x 3 blur
// applied only where the channel's gradient is strong enough; the bar rises by 1.2 with every
// iteration, so sharp fronts are softened more than smooth regions are changed. Border voxels
// keep their values.
#ifndef NEX_CORE_BLEND_SMOOTHING_H
#define NEX_CORE_BLEND_SMOOTHING_H

#include "core/frame/CirrexFrameData.h"
#include "core/load/FrameLoader.h"

/// Smoothing settings of one channel.
struct SmoothingSettings
{
    float threshold = 0.0f;       ///< initial edge-strength bar
    float sparseParameter = 0.5f; ///< kept for channels of sparse stores (made dense first here)
    float noiseAmount = 0.1f;     ///< relative amplitude of the noise; none when not above 1e-5
};

/// Smooths a loaded channel of a grid of the given resolution with `iterations` passes.
/// voxelToWorld (the inverse of the frame's transform) places the noise. A channel in a
/// sparse store is made dense first; when that fails it is left as it is (false).
bool smoothChannel(ChannelSlot& slot, const int32_t resolution[3], const float voxelToWorld[12], int iterations,
                   const SmoothingSettings& settings);

/// Smooths the channels 0 to 22 of the loader's smoothMask in the loader's frame, three
/// iterations each, with the loader's per-channel settings.
void applySmoothing(FrameLoader& loader);

/// The noise factor's random number in [0, 1) of voxel (x, y, z): a hash of its world
/// position, so the same position always gets the same number.
float smoothingNoiseRandom(int64_t x, int64_t y, int64_t z, const float voxelToWorld[12]);

#endif
