// The entry points of the vdbbridge plug-in, looked up by plain name by the programs that bind
// it (the loader library, which has no VDB code of its own). Only these are visible outside
// the library (the version script keeps everything else local): the plug-in carries its own
// copy of the core, whose registry and global thread manager must not merge with the host's.
//
// The import is the converter's own (importFrameVDB); what differs is the end: the host gets
// dense channel stores, never stores that read grids living in this library.
//
// Nothing is thrown across this boundary: every entry catches what its body may throw.
#include "core/api/ThreadManager.h"
#include "core/channels/ChannelNames.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/util/FailureReason.h"
#include "core/util/Report.h"
#include "plugins/common/PluginSide.h"
#include "plugins/vdbbridge/DenseChannels.h"
#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include <new>
#include <string>

#define VDBBRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nexplugin::reportFailure;

std::string
pathText(const char* path)
{
    return path != nullptr ? path : "";
}

} // namespace

VDBBRIDGE_EXPORT int
Initialize()
{
    try {
        // The VDB library with the point attribute types other programs write.
        installVdbFormats();
        nexplugin::installDiagnosticSinkFromEnvironment();
        return 0;
    } catch (...) {
        return 1;
    }
}

VDBBRIDGE_EXPORT int
SetThreadManager(ZUtils::ThreadManager* manager)
{
    return nexplugin::acceptThreadManager(manager);
}

VDBBRIDGE_EXPORT void
ReleaseThreadManager()
{
    nexplugin::giveBackThreadManager();
}

VDBBRIDGE_EXPORT void
GetAvailableChannels(const char* path, CacheIO::AvailableChannelList* list)
{
    if (list == nullptr || path == nullptr) return;
    try {
        // Names are taken only from a file that could be read whole: a damaged file
        // contributes none rather than a part.
        CacheIO::AvailableChannelList found;
        if (discoverVDBChannels(path, found) != CacheIO::IO_OK) return;
        for (int i = 0; i < found.count; ++i) list->append(found[i]);
    } catch (...) {
        // Discovery reports nothing: an unreadable file simply contributes no names.
    }
}

VDBBRIDGE_EXPORT int
ImportFrameVDB(const char* path, CirrexFrameData* frame, int* isOwnFile, bool headerOnly,
               const CacheIO::GridMapping* mappings, int count, int64_t voxelBudget)
{
    if (isOwnFile != nullptr) *isOwnFile = 0;
    if (frame == nullptr) return CacheIO::IO_NO_FRAME_OBJECT;
    try {
        int result = importFrameVDB(path, frame, isOwnFile, headerOnly, mappings, count, voxelBudget);
        if (result == CacheIO::IO_OK) {
            std::string why;
            result = vdbbridge::densifyChannels(*frame, voxelBudget, why);
            if (result != CacheIO::IO_OK) reportFailure(pathText(path) + ": " + why);
        } else {
            // Whatever a failed import left must not reach the host as stores over grids.
            vdbbridge::releaseSparseChannels(*frame);
            report("[ERROR] %s\n", nex::failureReason().c_str());
        }
        return result;
    } catch (const std::bad_alloc&) {
        vdbbridge::releaseSparseChannels(*frame);
        reportFailure(pathText(path) + ": out of memory");
        return CacheIO::IO_VDB_MEMORY;
    } catch (const std::exception& e) {
        vdbbridge::releaseSparseChannels(*frame);
        reportFailure(pathText(path) + ": " + e.what());
        return CacheIO::IO_VDB_ERROR;
    } catch (...) {
        vdbbridge::releaseSparseChannels(*frame);
        reportFailure(pathText(path) + ": unexpected failure");
        return CacheIO::IO_VDB_ERROR;
    }
}

/// Present because binding requires it; reading from a stream is not offered, and a caller
/// gets an error rather than a frame.
VDBBRIDGE_EXPORT int
importFrameVDBFromStream()
{
    reportFailure("reading VDB data from a stream is not supported");
    return CacheIO::IO_VDB_ERROR;
}

VDBBRIDGE_EXPORT int
ExportFrame(const char* path, CirrexFrameData* frame, int frameTag)
{
    if (frame == nullptr) return CacheIO::IO_NO_FRAME_OBJECT;
    if (path == nullptr || *path == '\0') {
        reportFailure("no destination file name");
        return CacheIO::IO_WRITE_FAILED;
    }
    try {
        return exportFrameVDBCommon(path, *frame, frameTag);
    } catch (const std::bad_alloc&) {
        reportFailure(pathText(path) + ": out of memory");
        return CacheIO::IO_WRITE_FAILED;
    } catch (const std::exception& e) {
        reportFailure(pathText(path) + ": " + e.what());
        return CacheIO::IO_WRITE_FAILED;
    } catch (...) {
        reportFailure(pathText(path) + ": unexpected failure");
        return CacheIO::IO_WRITE_FAILED;
    }
}
