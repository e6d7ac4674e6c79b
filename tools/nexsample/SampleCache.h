// A small smoke-and-fire sequence made in memory, for newcomers and for tests.
#ifndef NEX_TOOLS_NEXSAMPLE_SAMPLECACHE_H
#define NEX_TOOLS_NEXSAMPLE_SAMPLECACHE_H

#include "core/frame/CirrexFrameData.h"

#include <string>

namespace nexsample {

struct SampleOptions
{
    int nx = 64, ny = 64, nz = 80;
    int particles = 4000;
    float voxelSize = 0.1f;
};

/// Frame `frame` (1-based) of the sequence: smoke, temperature, fuel and velocity grid
/// channels (decoded, to be encoded by the writer), colour as a packed record in odd frames
/// and as three channels in even ones, one particle group "sparks" whose channels use every
/// particle compression method. The caller owns the frame.
CirrexFrameData* makeSampleFrame(int frame, const SampleOptions& options);

/// Writes frames 1 to count as dir/fire_####.nex; returns false (with a message on stderr)
/// when a frame cannot be written.
bool writeSampleCache(const std::string& dir, int count, const SampleOptions& options);

} // namespace nexsample

#endif
