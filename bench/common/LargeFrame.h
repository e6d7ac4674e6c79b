// The large frame of the benchmarks: the sample generator's frame 5 at 192^3 voxels with a
// million particles, without its colour channels (six grid channels remain: smoke,
// temperature, fuel, velocity x, y, z).
#ifndef NEX_BENCH_COMMON_LARGEFRAME_H
#define NEX_BENCH_COMMON_LARGEFRAME_H

#include "core/frame/CirrexFrameData.h"
#include "tools/nexsample/SampleCache.h"

#include <memory>

namespace nexbench {

constexpr int kLargeFrameSize = 192;
constexpr int kLargeFrameParticles = 1000000;

inline std::unique_ptr<CirrexFrameData>
makeLargeFrame(int size = kLargeFrameSize, int particles = kLargeFrameParticles)
{
    nexsample::SampleOptions options;
    options.nx = options.ny = options.nz = size;
    options.particles = particles;
    // Frame 5 of the sequence has exactly options.particles sparks.
    std::unique_ptr<CirrexFrameData> frame(nexsample::makeSampleFrame(5, options));
    frame->channelRecords[kChannelPackedColor].release();
    for (int ch : {kChannelColorR, kChannelColorG, kChannelColorB}) frame->channelSlots[ch].release();
    frame->frameTag &= ~((1u << kChannelPackedColor) | (1u << kChannelColorR) | (1u << kChannelColorG) |
                         (1u << kChannelColorB));
    return frame;
}

} // namespace nexbench

#endif
