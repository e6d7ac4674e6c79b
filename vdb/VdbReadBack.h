// Checking that a VDB file on disk is complete.
#ifndef NEX_VDB_VDBREADBACK_H
#define NEX_VDB_VDBREADBACK_H

/// True when OpenVDB opens path and reads every grid in it, voxel and point data included
/// (nothing is left to load later from the file). False for a missing, truncated or
/// otherwise unreadable file. installVdbFormats must have been called.
bool vdbFileReadsWhole(const char* path);

#endif
