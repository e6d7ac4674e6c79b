// Frames between stored frames: a new frame for the weight t of frame B between two loaded
// frames A and B (A earlier).
//
// The blended grid covers both frames' grids; every grid channel present in both frames is
// blended by the grid method of the blend mode, the particle groups by its particle method,
// liquid channels are rebuilt from the blended liquid particles, and the frame's properties
// are interpolated. A and B are read only (channels are decoded on demand).
#ifndef NEX_CORE_BLEND_BLENDFRAMES_H
#define NEX_CORE_BLEND_BLENDFRAMES_H

#include "core/frame/CirrexFrameData.h"
#include "core/util/CirString.h"

#include <cstdint>

/// Codes of BlendResult.
enum BlendCode : int32_t {
    kBlendRefused = 2,        ///< not blended: scale or orientation differ, or memory ran out
    kBlendNoParticleIds = 3,  ///< blended; groups without identifiers are named in the message
    kBlendNoAgeChannel = 4,   ///< never produced; the loader still knows its message
    kBlendLinearFallback = 5, ///< blended linearly: frame A's velocity is not available
    kBlendDone = 6,
};

struct BlendResult
{
    int32_t code = kBlendDone;
    CIRUtils::CirString message;
};

/// Grid methods (low 8 bits of a blend mode) and particle methods (the bits above).
enum BlendMethod : int {
    kGridLinear = 0,
    kGridVelocityMorph = 1,
    kGridPreciseTracing = 2,
    kParticlesById = 0,
    kParticlesDissolve = 1,
};

/// The mode of header-only requests: no grid channel and no particle group is blended.
constexpr int kBlendModeHeaderOnly = 0xFFFF;

/// A blend mode from its grid and particle methods.
constexpr int
makeBlendMode(int gridMethod, int particleMethod)
{
    return (gridMethod & 0xFF) | (particleMethod << 8);
}

/// The blend-source cache of the velocity morph: per grid channel null or an array (malloc)
/// of 3 floats per voxel of the blended grid, owned by the caller: a position in A's voxel
/// coordinates, stored as three planes (all x, then all y, then all z) so that the morph
/// reads consecutive voxels' positions with whole vector loads.
using BlendSourceCache = float* [kNumChannels];

/// How the grids of A and B lie against each other. A's voxel (i, j, k) is B's voxel
/// (i, j, k) + d; blended voxel u is A's voxel u + offA and B's voxel u + offB.
struct GridCorrespondence
{
    int32_t d[3] = {0, 0, 0};
    int32_t offA[3] = {0, 0, 0};
    int32_t offB[3] = {0, 0, 0};
    int32_t resolution[3] = {0, 0, 0}; ///< of the blended grid
};

/// Result of correspondGrids.
enum class GridMatch {
    kMatched,
    kDifferentScale, ///< the voxel axes of the two frames differ in length or direction
    kOutOfRange,     ///< the offset or the blended grid does not fit 32-bit voxel numbers
};

/// The correspondence of A's and B's grids from their transforms.
GridMatch correspondGrids(const CirrexFrameData& A, const CirrexFrameData& B, GridCorrespondence& out);

/// Builds dest (a freshly constructed, empty frame) as the blend of A and B at weight t of
/// B with the given mode. recompute: the blend-source cache entries belong to another pair
/// of frames and are rebuilt. With code kBlendRefused dest is incomplete and not registered
/// (the caller deletes it); otherwise it is complete and registered with one reference.
BlendResult blendFrames(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t, int mode,
                        bool recompute, BlendSourceCache& cache);

/// The linear grid method: every channel loaded in dest, in A and in B and not marked in
/// skip (bit per channel) becomes (1 - t) A + t B over all of dest's voxels; colour channels
/// are weighted by each frame's smoke when dest has smoke. dest's channels must be sized
/// for the blended grid. One parallel pass per channel.
void blendChannelsLinear(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t,
                         const GridCorrespondence& grid, uint32_t skip);

#endif
