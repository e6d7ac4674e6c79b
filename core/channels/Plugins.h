// The format plug-ins: shared libraries found on disk and bound by name at run time
// ("f3dbridge" reads Field3D files; "vdbbridge" reads VDB files for programs without VDB
// code of their own).
//
// A binding is process-wide and made once: the library stays loaded until the process ends.
// Binding and the thread-manager hand-over happen at start-up on one thread; imports on
// other threads only read the bindings afterwards.
#ifndef NEX_CORE_CHANNELS_PLUGINS_H
#define NEX_CORE_CHANNELS_PLUGINS_H

#include "core/api/ThreadManager.h"
#include "core/channels/ChannelNames.h"

#include <cstdint>

class CirrexFrameData;

namespace CacheIO {

// The entry points of a plug-in, looked up by these plain names.
using PluginInitializeFn = int (*)();                                   ///< "Initialize": 0 ready
using PluginSetThreadManagerFn = int (*)(ZUtils::ThreadManager*);       ///< "SetThreadManager": 0 accepted
using PluginReleaseThreadManagerFn = void (*)();                        ///< "ReleaseThreadManager"
using PluginGetAvailableChannelsFn = void (*)(const char* path, AvailableChannelList* out); ///< "GetAvailableChannels"
/// "ImportFrameF3D": an IOError, 0 with the frame filled.
using PluginImportFrameF3DFn = int (*)(const char* path, CirrexFrameData* frame, bool headerOnly,
                                       const GridMapping* mappings, int count);
/// "ImportFrameVDB": an IOError; *isOwnFile nonzero for files this system wrote.
using PluginImportFrameVDBFn = int (*)(const char* path, CirrexFrameData* frame, int* isOwnFile, bool headerOnly,
                                       const GridMapping* mappings, int count, int64_t voxelBudget);
/// "ExportFrame": writes frame as a VDB file; an IOError.
using PluginExportFrameFn = int (*)(const char* path, CirrexFrameData* frame, int frameTag);

enum PluginKind : int {
    kPluginF3D = 0, ///< "f3dbridge"
    kPluginVDB = 1, ///< "vdbbridge"
};

/// The module and entry points of one plug-in; all null until bound.
struct PluginBinding
{
    void* module = nullptr;
    PluginInitializeFn initialize = nullptr;
    PluginSetThreadManagerFn setThreadManager = nullptr;
    PluginReleaseThreadManagerFn releaseThreadManager = nullptr;
    PluginGetAvailableChannelsFn getAvailableChannels = nullptr;
    PluginImportFrameF3DFn importFrameF3D = nullptr;
    PluginImportFrameVDBFn importFrameVDB = nullptr;
    void* importFrameVDBFromStream = nullptr; ///< never called; required to be present
    PluginExportFrameFn exportFrame = nullptr; ///< optional

    /// True when every entry point the kind requires is present (they are cleared when
    /// the plug-in failed to bind or to initialise).
    bool fullyBound(PluginKind kind) const;
};

/// The process-wide binding of a plug-in.
PluginBinding& pluginBinding(PluginKind kind);

/// "f3dbridge" or "vdbbridge".
const char* pluginBaseName(PluginKind kind);

/// Size of the buffer makePluginPath writes into.
constexpr int kPluginPathSize = 1024;

/// The file to load for plug-in base (names are cut to the buffer):
/// - dirs and suffix given: the directories of dirs (split at ';'; a piece shorter than 2
///   characters before a ';' is skipped, the last piece is taken as it is) are tried in
///   order as dir + "/" + base + "_" + suffix + ".so" ("/" left out when dir ends in '/' or
///   '\'); the first file that exists is the result, false (and "") when none exists;
/// - no dirs: base + "_" + suffix + ".so";
/// - no suffix: base + ".so".
/// A null or empty argument counts as not given.
bool makePluginPath(char out[kPluginPathSize], const char* base, const char* dirs, const char* suffix);

/// Binds plug-in kind from dirs and suffix, once. True when it is ready: its library loaded,
/// every required entry point present and its Initialize returned 0. Otherwise its entry
/// points are cleared (the library, once loaded, stays loaded). A plug-in bound by an
/// earlier call is ready when that binding succeeded.
bool bindPlugin(PluginKind kind, const char* dirs, const char* suffix);

/// Binds the plug-ins asked for in which (bit 0 Field3D, bit 1 VDB) with bindPlugin. Returns
/// bit 0 when the Field3D plug-in is ready, bit 1 when the VDB plug-in is.
int bindPlugins(int which, const char* dirs, const char* suffix);

/// Calls SetThreadManager(manager) of every fully bound plug-in. bound receives how many
/// plug-ins were called, accepted how many returned 0.
void handThreadManagerToPlugins(ZUtils::ThreadManager* manager, int* bound, int* accepted);

/// Calls ReleaseThreadManager of every fully bound plug-in.
void releasePlugins();

} // namespace CacheIO

#endif
