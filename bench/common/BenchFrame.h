// The large frame the benchmarks read and convert: the sample generator's frame at a cubic
// size, without its colour channels (six grid channels remain: smoke, temperature, fuel and
// velocity x, y, z, as 16-bit zoned channel streams), and one group of sparks.
#ifndef NEX_BENCH_COMMON_BENCHFRAME_H
#define NEX_BENCH_COMMON_BENCHFRAME_H

#include "tools/nexsample/SampleCache.h"

#include <memory>

namespace nexbench {

inline std::unique_ptr<CirrexFrameData>
makeBenchFrame(int size, int particles)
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
