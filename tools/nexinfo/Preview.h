// Pictures of frames as one looks at smoke: a channel integrated through the frame along a
// world axis, tone-mapped like light through smoke, particles drawn as dots; for a sequence,
// a contact sheet of labelled tiles with one exposure for all, so frames compare.
//
// Orientation (world axes): looking along z, right is +x and up is +y; along y, right is +x
// and up is +z; along x, right is +y and up is +z. The grid's voxel axis nearest to each
// world axis stands for it, so swapped or flipped grids come out the same way up.
#ifndef NEX_TOOLS_NEXINFO_PREVIEW_H
#define NEX_TOOLS_NEXINFO_PREVIEW_H

#include "core/frame/CirrexFrameData.h"
#include "tools/nexinfo/Png.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nexinfo {

struct PreviewOptions
{
    int channel = -1; ///< grid channel; -1: Smoke, or the frame's first channel without Smoke
    int axis = 2;     ///< world axis looked along: 0 x, 1 y, 2 z
    int size = 0;     ///< longest side of one picture in pixels
};

/// "right +x, up +y" for an axis.
std::string orientationText(int axis);

/// The grid channel a -channel argument names: 0 to 31, a native name with or without its
/// "_cir" suffix, or "Speed", compared without regard to case; -1 when it names none.
int channelFromArgument(const std::string& argument);

/// One frame seen along the axis, at picture size: how much of the channel the line of sight
/// through each pixel meets (in world units), and how many particles fall in each pixel.
struct Projection
{
    int width = 0;
    int height = 0;
    int channel = -1;           ///< the channel drawn; -1: none (particles only)
    std::vector<float> depth;   ///< width * height, rows from the top
    std::vector<uint32_t> dots; ///< width * height
};

/// Projects frame. "" when done, otherwise why not (a channel that was asked for and is
/// absent, a frame without voxels).
std::string projectFrame(CirrexFrameData& frame, const PreviewOptions& options, Projection& out);

/// The scale of depth that makes a picture readable: the 99th percentile of the non-zero
/// depths of all the projections turns 90% opaque. 1 when every depth is 0.
double exposureFor(const std::vector<const Projection*>& projections);

/// The picture of one projection.
Image renderProjection(const Projection& projection, double exposure);

/// The size contactSheet gives projections, in pixels.
void sheetSize(const std::vector<const Projection*>& projections, int& width, int& height);

/// One sheet of tiles in rows, each projection centred in its tile and labelled with its
/// number; a null projection is a frame that could not be read (a dark red tile).
Image contactSheet(const std::vector<const Projection*>& projections, const std::vector<int32_t>& labels,
                   double exposure);

} // namespace nexinfo

#endif
