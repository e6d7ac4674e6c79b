// Reading OpenVDB files into frames: volume grids become sparse channel stores that read the
// grids in place, point data grids become particle groups. OpenVDB code lives only in this
// folder; the core reaches this import through the reader it installs.
#ifndef NEX_VDB_VDBIMPORT_H
#define NEX_VDB_VDBIMPORT_H

#include "core/channels/ChannelNames.h"
#include "core/frame/CirrexFrameData.h"

#include <cstdint>
#include <string>

/// Reads the VDB file at path into frame with the given mappings (channels outside 0 to 31
/// are skipped). The box comes from the union of the selected grids' active voxels (own files with a frame tag: from a
/// sound "CirrexResolution"/"CirrexIndexOrigin" holding them, and an empty grid of a tagged channel is zeros); each
/// mapped grid becomes the sparse store of its channel; point data grids become the frame's particle groups.
/// *isOwnFile (when given) is 1 for files this system wrote, else 0. voxelBudget is accepted and not used.
///
/// Returns 0; 1 for a null frame; 3 when the file cannot be opened, is not a VDB file,
/// nothing in it matches, a voxel size is not positive or the union box is larger than a
/// frame can address; 7 when the file is damaged or the VDB library fails (or a point
/// attribute has a type that cannot be read); 8 when memory runs out.
int importFrameVDB(const char* path, CirrexFrameData* frame, int* isOwnFile, bool headerOnly,
                   const CacheIO::GridMapping* mappings, int count, int64_t voxelBudget);

/// Appends the channel names of the VDB file at path to out, from the grids' metadata only:
/// scalar grids by name, vector grids as name + "(x)", "(y)", "(z)". 0, or 7 when the file
/// cannot be read (out keeps what was appended).
int discoverVDBChannels(const char* path, CacheIO::AvailableChannelList& out);

/// Checks what is cheap to check before the VDB library reads a file (magic, version, the
/// lengths of the header, metadata and grid descriptors, the grid offsets against the file
/// size): the library trusts them. 0 when the file looks sound; 3 when it cannot be opened or
/// is not a VDB file; 7 when it is damaged. why says what is wrong.
int checkVdbFileStructure(const char* path, std::string& why);

/// Initialises the VDB library with the point attribute types that files of other programs
/// use and stock OpenVDB does not register, and installs the VDB reader and channel
/// discovery for the core. Safe to call more than once.
void installVdbImport();

#endif
