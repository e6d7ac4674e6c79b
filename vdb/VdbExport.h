// Writing frames as OpenVDB files. OpenVDB code lives only in this folder.
#ifndef NEX_VDB_VDBEXPORT_H
#define NEX_VDB_VDBEXPORT_H

#include "core/frame/CirrexFrameData.h"

#include <cstdint>
#include <string>
#include <vector>

/// Choices of the VDB writer beyond the defaults (dense float grids, velocity as three
/// scalar grids, every channel and group).
struct VdbExportOptions
{
    /// Voxels whose value is exactly 0 stay inactive (background 0) and the trees are
    /// pruned; the frame's box is kept in the file metadata "CirrexResolution" and
    /// "CirrexIndexOrigin" (vec3i).
    bool sparse = false;
    /// Grids are saved as half floats (point attributes are not affected).
    bool half = false;
    /// Velocity as one three-float grid "vel" in world units.
    bool vectorVelocity = false;
    /// When set, only the grid channels in channelMask and the particle groups named in
    /// groups are written, and the file's frame tag lists only the channels written.
    bool selected = false;
    uint32_t channelMask = 0;
    std::vector<std::string> groups;
};

/// Parses a comma-separated list of channel identifiers, native channel names and other
/// names (taken as particle group names) into options (selected set). False, with message
/// set, for an empty list or token, or an identifier that has no grid in VDB output.
bool parseVdbChannelList(const char* text, VdbExportOptions& options, std::string& message);

/// The options the frame saver's VDB row writes with (process-wide; defaults until set).
void setVdbExportOptions(const VdbExportOptions& options);
const VdbExportOptions& vdbExportOptions();

/// exportFrameVDBCommon with options.
int exportFrameVDBWith(const char* path, CirrexFrameData& frame, int frameTag, const VdbExportOptions& options);

/// Writes frame to path: every named grid channel as a dense float grid (all voxels of the
/// frame's box active), every particle group with positions as a point data grid, and the
/// file metadata "CirrexVDBVer" = 0 and "CirrexFrameTag" = frameTag. The file is written
/// beside path and moved into place when complete. Returns 0; 4 when a grid or particle
/// channel the frame holds cannot be decoded (no file is written: it would look complete);
/// 10 when writing failed (a full disk, a file-size limit, no permission). On failure an
/// existing file at path is left untouched and the failure reason names what went wrong.
int exportFrameVDBCommon(const char* path, CirrexFrameData& frame, int frameTag);

/// Initialises the VDB library and installs the VDB writer as the frame saver's row for ".vdb"
/// destinations, and the VDB reader (installVdbImport). Safe to call more than once.
void installVdbFormats();

/// The world-from-voxel transform of a frame as the 16 elements of a row-vector 4x4 matrix
/// (the inverse of the frame's world-to-voxel transform), and the mean voxel size s. False
/// when the frame's matrix is singular (the elements are then not finite).
bool frameVoxelToWorld(const float transform[12], double matrix[16], float* meanVoxelSize);

#endif
