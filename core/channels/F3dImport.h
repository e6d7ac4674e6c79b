// Field3D sources: the import entry that fills a frame through the Field3D plug-in, and the
// channel names the plug-in finds in the files of a pattern.
#ifndef NEX_CORE_CHANNELS_F3DIMPORT_H
#define NEX_CORE_CHANNELS_F3DIMPORT_H

#include "core/channels/ChannelNames.h"

class CirrexFrameData;

namespace CacheIO {

/// Reads a Field3D file through the Field3D plug-in. The frame is reset first. 2 when the
/// plug-in is not fully bound; 9 (with a diagnostic) when the mapping string yields no
/// mapping; else the plug-in's result. On success a velocity that lacks one of its three
/// components is dropped (channels 4 to 6 released, their tag bits cleared) and the frame
/// gets a one-word compressed record area, so that it counts as holding data.
int importFrameF3D(const char* path, CirrexFrameData* frame, const char* mapping, bool headerOnly);

/// The channel names the Field3D plug-in lists for every Field3D file of pattern, merged into
/// out without duplicates (the first file a name occurs in decides its flag; names keep the
/// order of their first appearance). Nothing without the plug-in.
void collectF3DChannels(const char* pattern, AvailableChannelList& out);

} // namespace CacheIO

#endif
