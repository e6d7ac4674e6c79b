// The bounding box of a particle group's positions, computed over particle ranges.
#ifndef NEX_CORE_FRAME_PARTICLESBBOX_H
#define NEX_CORE_FRAME_PARTICLESBBOX_H

#include "core/frame/CirrexFrameData.h"
#include "core/threads/CirParallel.h"
#include "core/util/Geometry.h"

/// Each job widens its own box by the positions of its particle range and counts the
/// particles whose coordinate sum is not finite or reaches 100000 in magnitude (bad).
class MTComputeParticlesBbox : public CIRUtils::CirParallel
{
public:
    MTComputeParticlesBbox() : CIRUtils::CirParallel(nullptr) {}
    ~MTComputeParticlesBbox() override = default;

    void process(CIRUtils::Job& job) override;
    const char* getName() override { return "MTComputeParticlesBbox"; }

    CirrexFrameData::PGroup* group = nullptr;
    ZUtils::Box* boxes = nullptr;   ///< one per job
    int32_t* badCounts = nullptr;   ///< one per job
};

/// Runs the frame's bounds job (created on first use) over the group, merges the result
/// into the frame's particleBounds and returns the number of bad particles.
int32_t mergeGroupBounds(CirrexFrameData& frame, CirrexFrameData::PGroup& group);

#endif
