// The entry points of the f3dbridge plug-in, looked up by plain name by the programs that
// bind it. Only these five are visible outside the library (the version script keeps
// everything else local): the plug-in carries its own copy of the core, whose registry and
// global thread manager must not merge with the host's.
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
#include "plugins/f3dbridge/FrameImport.h"

#include <hdf5.h>

#include <new>
#include <string>

#define F3DBRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

using nexplugin::reportFailure;

F3DBRIDGE_EXPORT int
Initialize()
{
    try {
        // libhdf5 prints its error stack to standard error by default; failures are reported
        // through our diagnostics instead.
        H5open();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        nexplugin::installDiagnosticSinkFromEnvironment();
        return 0;
    } catch (...) {
        return 1;
    }
}

F3DBRIDGE_EXPORT int
SetThreadManager(ZUtils::ThreadManager* manager)
{
    return nexplugin::acceptThreadManager(manager);
}

F3DBRIDGE_EXPORT void
ReleaseThreadManager()
{
    nexplugin::giveBackThreadManager();
}

F3DBRIDGE_EXPORT void
GetAvailableChannels(const char* path, CacheIO::AvailableChannelList* list)
{
    if (list == nullptr) return;
    try {
        CacheIO::AvailableChannelList found;
        std::string why;
        if (f3d::listChannels(path, found, &why)) {
            for (int i = 0; i < found.count; ++i) list->append(found[i]);
        }
    } catch (...) {
        // Discovery reports nothing: an unreadable file simply contributes no names.
    }
}

F3DBRIDGE_EXPORT int
ImportFrameF3D(const char* path, CirrexFrameData* frame, bool headerOnly, const CacheIO::GridMapping* mappings,
               int count)
{
    if (frame == nullptr) return CacheIO::IO_NO_FRAME_OBJECT;
    try {
        std::string message, warning;
        const int result = f3d::importFrame(path, *frame, headerOnly, mappings, count, &message, &warning);
        if (!warning.empty()) report("[WARNING] %s\n", warning.c_str());
        if (result != CacheIO::IO_OK) reportFailure(message);
        return result;
    } catch (const std::bad_alloc&) {
        reportFailure(std::string(path != nullptr ? path : "") + ": out of memory");
        return CacheIO::IO_VDB_MEMORY;
    } catch (const std::exception& e) {
        reportFailure(std::string(path != nullptr ? path : "") + ": " + e.what());
        return CacheIO::IO_VDB_ERROR;
    } catch (...) {
        reportFailure(std::string(path != nullptr ? path : "") + ": unexpected failure");
        return CacheIO::IO_VDB_ERROR;
    }
}
