// Factors that bring the values of foreign grids and layers into the units of a frame,
// chosen by the grid's (or layer's) own name. Velocities of foreign files are stored in
// world units per second; the frame keeps them in voxels, so they are divided by the voxel
// size of their axis. Level sets are stored negative inside; the frame's surface channel is
// positive inside and scaled to the solver's range.
#ifndef NEX_CORE_CHANNELS_IMPORTSCALE_H
#define NEX_CORE_CHANNELS_IMPORTSCALE_H

namespace CacheIO {

/// The scale of a mapping after the name rules of the grid it reads.
///
/// name             the grid's (layer's) name, compared exactly; null gives scale unchanged
/// vectorComponent  0 for a scalar grid; 1, 2 or 3 for the x, y or z component that a view
///                  reads of a vector grid
/// scale            the mapping's scale
/// vs               the frame's voxel size (the per-axis minimum over the selected grids)
///
/// A vector velocity grid ("vel", "velocity") has each component divided by the voxel size
/// of its own axis, as the scalar velocity grids are; left alone its values would stay in
/// world units while every other velocity of the frame is in voxels.
float importScaleForName(const char* name, int vectorComponent, float scale, const double vs[3]);

} // namespace CacheIO

#endif
