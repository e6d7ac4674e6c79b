// Writing frames as OpenVDB files. OpenVDB code lives only in this folder.
#ifndef NEX_VDB_VDBEXPORT_H
#define NEX_VDB_VDBEXPORT_H

#include "core/frame/CirrexFrameData.h"

#include <cstdint>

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
