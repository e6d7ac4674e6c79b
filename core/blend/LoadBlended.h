// The frame loader's requests between stored frames, and installing frame processing into
// the loader.
#ifndef NEX_CORE_BLEND_LOADBLENDED_H
#define NEX_CORE_BLEND_LOADBLENDED_H

#include "core/load/FrameLoader.h"

/// Serves a request between frames: loads frame request.frameA into loader.frameA and
/// request.frameB into loader.frameB (sharing frames the registry holds), blends them into
/// a new frame that becomes the loader's frame, and keeps the blend-source cache while the
/// pair stays the same. Codes: those of blendFrames (6, 5, 3; 2 leaves frame A as the
/// loader's frame), 6 with the one frame that loaded when the other failed, 7 when both
/// files lack their footer, 0 when both failed otherwise. With the loader's smoothMask set
/// the produced frame is smoothed.
LoadResult loadBlended(FrameLoader& loader, const BlendRequest& request);

/// Installs blending (and smoothing) into every FrameLoader of the program.
void installFrameProcessing();

#endif
