/*
 * Imports Field3D frames through the Field3D plug-in and lists the layer names of a pattern.
 * importFrameF3D resets the frame and requires a fully bound plug-in and at least one parsed
 * mapping. It passes the mapping array to the plug-in. On success it removes a partial velocity
 * and gives the frame a one-word compressed area. F3dChannelsEnum is the file visitor that
 * collectF3DChannels runs over a pattern: it accepts only ".f3d" files and merges their names into
 * the caller's list.
 */
#include "core/channels/F3dImport.h"

#include "core/channels/MappingString.h"
#include "core/channels/Plugins.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/util/EnumFiles.h"
#include "core/util/FrameFiles.h"
#include "core/util/Report.h"

namespace CacheIO {

namespace {

// A velocity is kept only with all three components. A file that mapped only "velocity(x)" onto
// channel 4 would otherwise leave a one-component vector in the frame.
void
dropIncompleteVelocity(CirrexFrameData& frame)
{
    if (frame.hasChannel(kChannelVelocityX) && frame.hasChannel(kChannelVelocityY) &&
        frame.hasChannel(kChannelVelocityZ)) {
        return;
    }
    frame.frameTag &= ~kVelocityChannelBits;
    // The loop relies on the X, Y and Z velocity identifiers being consecutive, from X to Z.
    for (int ch = kChannelVelocityX; ch <= kChannelVelocityZ; ++ch) frame.channelSlots[ch].release();
}

/// Offers every Field3D file of a pattern to the plug-in's listing.
class F3dChannelsEnum : public CirrexEnum::EnumFiles
{
public:
    explicit F3dChannelsEnum(AvailableChannelList& out) : mOut(out) {}

    int onFile(int frame, const char* path) override
    {
        (void)frame;
        if (!CIRUtils::fileExtension(path).equals("f3d")) return 0;
        const PluginBinding& f3d = pluginBinding(kPluginF3D);
        // The file still counts as visited without the plug-in; it only contributes no names.
        if (!f3d.fullyBound(kPluginF3D)) return 1;
        AvailableChannelList found;
        f3d.getAvailableChannels(path, &found);
        for (int i = 0; i < found.count; ++i) {
            bool known = false;
            // First occurrence wins: a later file's entry with the same name, and its flag, is not
            // added.
            for (int k = 0; k < mOut.count && !known; ++k) known = mOut[k].name.equals(found[i].name.c_str());
            if (!known) mOut.append(found[i]);
        }
        return 1;
    }

private:
    AvailableChannelList& mOut;
};

} // namespace

int
importFrameF3D(const char* path, CirrexFrameData* frame, const char* mapping, bool headerOnly)
{
    if (frame == nullptr) return IO_NO_FRAME_OBJECT;
    // The reset comes before the plug-in and mapping checks, so those failures also leave an
    // emptied frame. Only a null frame is returned untouched.
    frame->reset(headerOnly);
    const PluginBinding& f3d = pluginBinding(kPluginF3D);
    if (!f3d.fullyBound(kPluginF3D)) return IO_PLUGIN_MISSING;
    GridMappingList mappings;
    parseMappingString(mapping, mappings);
    // Unlike the VDB entry, an empty mapping list is an error here.
    if (mappings.count == 0) {
        report("Trying to import F3D files with no mappings specified!\n");
        return IO_NO_MAPPING;
    }
    const int result = f3d.importFrameF3D(path, frame, headerOnly, mappings.data, static_cast<int>(mappings.count));
    if (result == IO_OK) {
        dropIncompleteVelocity(*frame);
        // A single zero word is enough for the frame to count as holding data.
        const int32_t zero = 0;
        frame->setComprData(&zero, 1);
    }
    return result;
}

void
collectF3DChannels(const char* pattern, AvailableChannelList& out)
{
    F3dChannelsEnum finder(out);
    finder.find(pattern, -1);
}

} // namespace CacheIO
