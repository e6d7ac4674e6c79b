// The entries that turn a path and a mapping string into a filled frame for the foreign
// formats, and what every successful foreign import ends with.
#ifndef NEX_CORE_CHANNELS_IMPORTENTRIES_H
#define NEX_CORE_CHANNELS_IMPORTENTRIES_H

#include "core/channels/Plugins.h"

#include <cstdint>

class CirrexFrameData;

namespace CacheIO {

/// What a successful Field3D or VDB import ends with: a velocity that lacks one of its three
/// components is dropped (channels 4 to 6 released, their tag bits cleared), and the frame
/// gets a one-word compressed record area so that it counts as holding data.
void applyImportFixups(CirrexFrameData& frame);

/// Reads a VDB file with importer (the program's own VDB import, or the VDB plug-in's entry):
/// 2 without one. The frame is reset first; files this system wrote get flag bit 4; on
/// success the fix-ups are applied. An empty mapping list is no error (point grids may still
/// be read).
int importFrameVDBWithMappings(const char* path, CirrexFrameData* frame, const char* mapping, bool headerOnly,
                               int64_t voxelBudget, PluginImportFrameVDBFn importer);

} // namespace CacheIO

#endif
