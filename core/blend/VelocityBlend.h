// Grid methods that move content along the simulation's velocity instead of cross-fading
// it in place.
//
// - Velocity morph: for every blended voxel and channel, find once per pair of frames the
//   position in frame A whose value matches frame B at that voxel (the blend sources), then
//   for any weight t sample A part of the way towards that position. Only A's data is
//   sampled; B only supplies the target values.
// - Precise tracing: for every blended voxel, blend the two frames' velocities, trace back
//   into A and forward into B along the blended displacement, and accumulate both frames'
//   samples with time weights.
#ifndef NEX_CORE_BLEND_VELOCITYBLEND_H
#define NEX_CORE_BLEND_VELOCITYBLEND_H

#include "core/blend/BlendFrames.h"

#include <cstdint>

/// Fills the blend-source cache of every channel loaded in dest (so in A and in B) and not
/// marked in skip: for every blended voxel, the position in A's voxel coordinates whose value
/// matches B's. With recompute false only channels without an array are computed. False
/// when memory runs out (an array or a gradient cannot be allocated).
bool computeBlendSources(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, const GridCorrespondence& grid,
                         uint32_t skip, bool recompute, BlendSourceCache& cache);

/// The velocity morph for weight t from the cache: every channel loaded in dest, not in
/// skip, with a cache array, sampled in A t of the way from the voxel to its source.
void interpolateUsingVelocity(CirrexFrameData& dest, CirrexFrameData& A, float t, const GridCorrespondence& grid,
                              uint32_t skip, const BlendSourceCache& cache);

/// Precise tracing for weight t: every channel loaded in dest and not in skip.
void interpolatePreciseTracing(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t,
                               const GridCorrespondence& grid, uint32_t skip);

/// Number of source searches (one per channel and pair of frames) run in this process: the
/// velocity morph of a second weight of the same pair runs none.
int64_t blendSourceSearches();

#endif
