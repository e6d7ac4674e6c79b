#include "vdb/VdbReadBack.h"

// Only the file API is needed here; the grid types come registered by installVdbFormats.
// Read with default visibility for the reason given in OpenVdbHeaders.h.
#pragma GCC visibility push(default)
#include <openvdb/io/File.h>
#pragma GCC visibility pop

#include <exception>

bool
vdbFileReadsWhole(const char* path)
{
    if (path == nullptr || *path == '\0') return false;
    try {
        openvdb::io::File file(path);
        // Without delayed loading every leaf buffer is read now, so a file cut short fails
        // here instead of when a voxel is first touched.
        file.open(/*delayLoad=*/false);
        openvdb::GridPtrVecPtr grids = file.getGrids();
        file.close();
        return grids != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}
