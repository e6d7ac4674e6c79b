// The figures nexinfo reports for one frame, computed once and printed by FrameReport:
// where the grid sits in the world, per grid channel its value range, how many voxels are
// non-zero and where; per particle channel its value ranges (positions also in world units).
// Big grids are scanned on the thread manager's threads.
#ifndef NEX_TOOLS_NEXINFO_FRAMEFIGURES_H
#define NEX_TOOLS_NEXINFO_FRAMEFIGURES_H

#include "core/frame/CirrexFrameData.h"
#include "tools/nexinfo/Placement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nexinfo {

/// An inclusive box of voxel indices; empty when nothing is in it.
struct VoxelBox
{
    bool empty = true;
    int32_t lo[3] = {0, 0, 0};
    int32_t hi[3] = {0, 0, 0};

    void add(const VoxelBox& other);
};

struct ChannelFigures
{
    int id = 0;
    std::string name;     ///< native name ("Smoke_cir"), "Speed", or "Channel<id>"
    bool decoded = false; ///< false: the frame names the channel but holds no voxels for it
    double min = 0, max = 0, mean = 0;
    int64_t nonZero = 0;  ///< voxels whose value is not 0 (NaN counts as non-zero)
    VoxelBox active;      ///< around those voxels
    std::string hash;     ///< SHA-256 of the voxels, when asked for
};

struct ParticleChannelFigures
{
    int id = 0;
    std::string name;
    int method = 0;
    int64_t storedBytes = 0;
    bool decoded = false;
    int64_t decodedBytes = 0;
    std::string hash;
    /// Value statistics per component; 0 components for channels without a numeric type
    /// and for empty groups.
    int components = 0;
    bool integer = false;           ///< one integer component: intMin and intMax are exact
    int64_t intMin = 0, intMax = 0;
    double min[3] = {}, max[3] = {}, mean[3] = {};
    bool world = false; ///< positions: worldMin, worldMax, worldMean are set
    double worldMin[3] = {}, worldMax[3] = {}, worldMean[3] = {};
};

struct GroupFigures
{
    std::string name;
    int count = 0;
    int flags = 0;
    int channelMask = 0;
    std::vector<ParticleChannelFigures> channels;
};

struct FrameFigures
{
    Placement placement;
    double voxelSize[3] = {};
    WorldBox grid;          ///< the world box the voxels cover
    VoxelBox active;        ///< voxels where any channel is non-zero
    WorldBox activeWorld;   ///< the world box those voxels cover
    std::vector<ChannelFigures> channels;
    std::vector<GroupFigures> groups;
    std::vector<std::string> undecodable; ///< "channel 2", "particle channel 0 of group sparks"
    bool rawFailed = false;               ///< an array could not be written to rawDir
};

struct FigureOptions
{
    bool hash = false;  ///< SHA-256 of every decoded array
    std::string rawDir; ///< when not empty, every decoded array is written there
};

/// The display name of grid channel ch.
std::string channelName(int ch);
/// channelName without the "_cir" suffix ("Smoke").
std::string shortChannelName(int ch);

/// The voxels of channel ch as one dense array (decoding on demand; channels read from VDB
/// grids are copied into scratch); null when the frame holds none.
const float* channelVoxels(CirrexFrameData& frame, int ch, std::vector<float>& scratch);

/// Computes every figure of frame (decoding every channel).
FrameFigures computeFigures(CirrexFrameData& frame, const FigureOptions& options);

} // namespace nexinfo

#endif
