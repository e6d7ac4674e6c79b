/*
 * Holds the shared ending of a successful foreign import and the VDB entry. That entry parses the
 * mapping string, runs a caller-supplied importer on it, and marks files this system wrote.
 */
#include "core/channels/ImportEntries.h"

#include "core/channels/MappingString.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/util/Report.h"

namespace CacheIO {

void
applyImportFixups(CirrexFrameData& frame)
{
    // The velocity is dropped unless all three components arrived.
    if (!(frame.hasChannel(kChannelVelocityX) && frame.hasChannel(kChannelVelocityY) &&
          frame.hasChannel(kChannelVelocityZ))) {
        frame.frameTag &= ~kVelocityChannelBits;
        for (int ch = kChannelVelocityX; ch <= kChannelVelocityZ; ++ch) frame.channelSlots[ch].release();
    }
    const int32_t zero = 0;
    frame.setComprData(&zero, 1);
}

int
importFrameVDBWithMappings(const char* path, CirrexFrameData* frame, const char* mapping, bool headerOnly,
                           int64_t voxelBudget, PluginImportFrameVDBFn importer)
{
    if (frame == nullptr) return IO_NO_FRAME_OBJECT;
    frame->reset(headerOnly);
    if (importer == nullptr) return IO_PLUGIN_MISSING;
    GridMappingList mappings;
    parseMappingString(mapping, mappings);
    // Starts at 0, so an importer that never writes it marks the file as foreign. The flag is
    // applied even when the import fails.
    int isOwnFile = 0;
    const int result = importer(path, frame, &isOwnFile, headerOnly, mappings.data,
                                static_cast<int>(mappings.count), voxelBudget);
    if (isOwnFile != 0) frame->flags |= kFlagFromNex;
    if (result == IO_OK) applyImportFixups(*frame);
    return result;
}

} // namespace CacheIO
