// Particles back into grid values: the liquid channels of a blended frame rebuilt from its
// blended liquid particles.
//
// Particles are binned into cells of 2 x 2 x 2 voxels (half cells) through linked lists in
// one preallocated array; every list is kept in descending particle index, so every later
// sum over a list is formed in the same order whatever the number of threads. From the bins:
// - channel 1 (liquid surface): a local surface estimate per voxel, 1 inside the liquid, 0
//   where no particle is near, in between falling with the distance from the particles;
// - channels 7, 8, 9 (colour) from particle colour, and 22 from particle viscosity: the mean
//   of the particles of each voxel, box-averaged and spread two voxels outwards.
#ifndef NEX_CORE_BLEND_PARTICLESTOGRID_H
#define NEX_CORE_BLEND_PARTICLESTOGRID_H

#include "core/frame/CirrexFrameData.h"

#include <cstdint>

/// Rebuilds frame's liquid channels from group (positions in the frame's grid index units).
/// Slot 1 is rewritten; slots 7 to 9 when they are loaded and the group has colours; slot 22
/// when it is loaded and the group has viscosities. Each rewritten channel's bit is set in
/// produced. Nothing is rebuilt for a group without particles or whose positions cannot be
/// decoded (the channel stays with the grid methods), nor for a channel whose particle
/// values cannot be decoded or whose work arrays cannot be allocated.
void rebuildLiquidChannels(CirrexFrameData& frame, CirrexFrameData::PGroup& group, uint32_t& produced);

/// Writes one voxel (linear index) of a slot through its store: the dense array or the
/// sparse grid's accessor. Nothing happens without a store.
void storeVoxel(ChannelSlot& slot, int64_t i, float value);

#endif
