// Filling a frame from the layers of a Field3D file, by the rules a VDB grid import follows:
// mapped layer names into channels, resolution from the union of the selected layers' data
// windows, a transform that puts each frame voxel's centre where the file puts the same
// voxel's centre, and the channel bits of frameTag.
//
// This is the body of the f3dbridge plug-in's entry points, kept apart from them so that the
// entry points stay a thin layer that never lets an exception out.
#ifndef NEX_PLUGINS_F3DBRIDGE_FRAMEIMPORT_H
#define NEX_PLUGINS_F3DBRIDGE_FRAMEIMPORT_H

#include "core/channels/ChannelNames.h"

#include <cstdint>
#include <string>

class CirrexFrameData;

namespace f3d {

/// Reads the file at path into frame. Returns an IOError: 0 with the frame filled; 3 when the
/// file cannot be opened, is no Field3D file, no layer with data is named by a mapping, or a
/// selected layer cannot be read or placed; 7 for a damaged file; 8 when the frame would not
/// fit in memory or an allocation failed. On failure *message says why.
///
/// A layer name that occurs in several partitions is read from the first of them in file
/// order; the others are named in *warning (empty otherwise).
int importFrame(const char* path, CirrexFrameData& frame, bool headerOnly, const CacheIO::GridMapping* mappings,
                int count, std::string* message, std::string* warning);

/// Appends the layer names of the file at path: scalar layers by name, vector layers as
/// "name(x)", "name(y)", "name(z)" flagged as vector components. From metadata only; a name
/// that occurs in several partitions is listed once, as its first layer has it. Layers that
/// cannot be read are left out. Returns false (nothing appended) when the file cannot be
/// listed, with *message saying why.
bool listChannels(const char* path, CacheIO::AvailableChannelList& out, std::string* message);

/// The largest number of bytes an import may allocate for one frame: the machine's physical
/// memory (0 when it cannot be had: no limit).
uint64_t importMemoryLimit();

} // namespace f3d

#endif
