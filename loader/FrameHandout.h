// Frames handed out to hosts: shared through the frame registry, or, when opened with a
// voxel budget or header-only, private to the caller and remembered here so that deleteINex
// can destroy them.
#ifndef NEX_LOADER_FRAMEHANDOUT_H
#define NEX_LOADER_FRAMEHANDOUT_H

#include "core/api/INex.h"

#include <cstdint>

namespace nexloader {

/// Opens path: a registered frame for the same unchanged file and mapping when maxVoxels is
/// -1 and headerOnly is false (one more reference), else a fresh read. A null mapping counts
/// as "". Null on any failure.
INex* openFrame(const char* path, const char* mapping, int64_t maxVoxels, bool headerOnly);

/// Drops one reference of a registered frame (destroying it at 0) or destroys an unshared
/// frame from openFrame; anything else, null included, is ignored.
void deleteFrame(INex* frame);

/// Unshared frames from openFrame still alive.
int unsharedFrameCount();

} // namespace nexloader

#endif
