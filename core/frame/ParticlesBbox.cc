#include "core/frame/ParticlesBbox.h"

#include <cmath>
#include <new>
#include <vector>

void
MTComputeParticlesBbox::process(CIRUtils::Job& job)
{
    ZUtils::Box box;
    int32_t bad = 0;
    // A failed read leaves the last position; before the first one it is far out (bad).
    float p[3] = {1e20f, 1e20f, 1e20f};
    for (int64_t i = job.start; i < job.end; ++i) {
        group->getParticleValue(static_cast<int32_t>(i), kParticlePosition, p);
        const float s = p[1] + p[0] + p[2];
        if (!std::isfinite(s) || std::fabs(s) >= 100000.0f) {
            ++bad;
            continue;
        }
        box.extend(p[0], p[1], p[2]);
    }
    if (boxes != nullptr) boxes[job.index] = box;
    if (badCounts != nullptr) badCounts[job.index] = bad;
}

int32_t
mergeGroupBounds(CirrexFrameData& frame, CirrexFrameData::PGroup& group)
{
    if (frame.boundsJob == nullptr) {
        frame.boundsJob = new (std::nothrow) MTComputeParticlesBbox;
        if (frame.boundsJob == nullptr) return 0;
    }
    MTComputeParticlesBbox& job = *frame.boundsJob;
    // Releasing the global manager takes the jobs away: make them again before the result
    // arrays are sized, so that every job that runs has its entry.
    if (job.numThreads <= 0) job.initThreads(-1);
    std::vector<ZUtils::Box> boxes(static_cast<size_t>(job.numThreads));
    std::vector<int32_t> bad(static_cast<size_t>(job.numThreads), 0);
    job.group = &group;
    job.boxes = boxes.data();
    job.badCounts = bad.data();
    job.splitRange(group.count);
    job.runJobs(0);
    job.group = nullptr;
    job.boxes = nullptr;
    job.badCounts = nullptr;

    ZUtils::Box merged;
    for (int i = 0; i < 3; ++i) {
        merged.min[i] = frame.particleBounds[i];
        merged.max[i] = frame.particleBounds[3 + i];
    }
    int32_t total = 0;
    for (size_t k = 0; k < boxes.size(); ++k) {
        merged.merge(boxes[k]);
        total += bad[k];
    }
    for (int i = 0; i < 3; ++i) {
        frame.particleBounds[i] = merged.min[i];
        frame.particleBounds[3 + i] = merged.max[i];
    }
    return total;
}
