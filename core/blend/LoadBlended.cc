#include "core/blend/LoadBlended.h"

#include "core/blend/BlendFrames.h"
#include "core/blend/Smoothing.h"
#include "core/util/Report.h"


namespace {

void
dropFrame(CirrexFrameData*& ref)
{
    if (ref != nullptr) CirrexFrameData::releaseFrame(ref);
    ref = nullptr;
}

} // namespace

LoadResult
loadBlended(FrameLoader& loader, const BlendRequest& request)
{
    LoadResult result;
    // 1) The frame held so far goes.
    dropFrame(loader.frame);
    loader.resultFrame = nullptr;
    const bool headerOnly = (request.mode & 0xFFFF) == 0xFFFF;

    // 2) Both frames; frames loaded again are shared through the registry, since the old
    //    references are dropped only afterwards.
    CirrexFrameData* oldA = loader.frameA;
    CirrexFrameData* oldB = loader.frameB;
    const int a = loadFrameFile(loader.frameA, request.frameA, request.pattern, request.mapping, -1,
                                request.exactFrame, request.noRetry || headerOnly, false, false, headerOnly);
    const int b = loadFrameFile(loader.frameB, request.frameB, request.pattern, request.mapping, -1,
                                request.exactFrame, request.noRetry || headerOnly, false, false, headerOnly);
    const bool samePair = loader.frameA == oldA && loader.frameB == oldB;
    dropFrame(oldA);
    dropFrame(oldB);

    // 3) Unless both loaded.
    if (a == CacheIO::IO_NO_FOOTER && b == CacheIO::IO_NO_FOOTER) {
        result.code = kLoadNoFooter;
        return result;
    }
    if ((a == CacheIO::IO_OK) != (b == CacheIO::IO_OK)) {
        // The one frame that loaded answers the request; its reference moves.
        loader.frame = a == CacheIO::IO_OK ? loader.frameA : loader.frameB;
        loader.resultFrame = loader.frame;
        loader.frameA = loader.frameB = nullptr;
        result.code = kLoadProduced;
        return result;
    }
    if (a != CacheIO::IO_OK) {
        result.code = kLoadFailed;
        return result;
    }

    // 4) Blend, with the blend sources kept while the pair stays the same.
    auto* dest = new CirrexFrameData;
    loader.frame = dest;
    const bool recompute = !(loader.scratchValid != 0 && samePair);
    if (recompute) freeScratch(loader);
    const BlendResult blended =
        blendFrames(*dest, *loader.frameA, *loader.frameB, request.weight, request.mode, recompute, loader.scratch);

    // 5)
    if (headerOnly) {
        dest->flags |= kFlagHeaderOnly;
    } else {
        dest->flags &= ~static_cast<uint32_t>(kFlagHeaderOnly);
    }
    loader.scratchValid = (blended.code != kBlendRefused && blended.code != kBlendLinearFallback) ? 1 : 0;

    // 6)
    if (blended.code == kBlendNoParticleIds) {
        report("Frame Blending - particle systems can't blend due to missing ID channel: %s\n",
               blended.message.c_str());
    } else if (blended.code == kBlendNoAgeChannel) {
        report("Frame Blending - particle systems can't blend due to missing AGE channel: %s\n",
               blended.message.c_str());
    } else if (blended.code == kBlendRefused) {
        // Never registered: deleted here, not released. Frame A answers instead.
        delete dest;
        loader.frame = loader.frameA;
        loader.frameA = nullptr;
        dropFrame(loader.frameB);
    }

    // 7) Smoothing. Frame A, answering for a refused blend, was read to be shared: smoothing
    //    works on a private copy, as plain loads with smoothing do, so no other holder of the
    //    frame (nor a later blend of it) sees it smoothed.
    if (loader.smoothMask != 0 && !headerOnly && loader.frame != nullptr) {
        if (loader.frame != dest) {
            loadFrameFile(loader.frame, request.frameA, request.pattern, request.mapping, -1, request.exactFrame,
                          request.noRetry, true, true, false);
        }
        if (loader.frame != nullptr) applySmoothing(loader);
    }

    // 8) The result frame is the frame the loader now holds (the blend itself).
    loader.resultFrame = loader.frame;

    // 9)
    result.code = blended.code;
    result.message = blended.message;
    return result;
}

void
installFrameProcessing()
{
    setFrameProcessing(loadBlended, applySmoothing);
}
