/*
 * Holds one process-wide binding per plug-in kind and fills it by loading a shared library found
 * by makePluginPath, then looking up its entry points by name. bindPlugin accepts a binding only
 * when fullyBound holds and Initialize returns 0. On failure it keeps the module handle with every
 * entry point cleared, so later calls answer false without loading again.
 * handThreadManagerToPlugins and releasePlugins act only on fully bound plug-ins, so they do
 * nothing for a plug-in until bindPlugins has bound it.
 */
#include "core/channels/Plugins.h"

#include "core/platform/DynamicLibrary.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace CacheIO {

namespace {

// Slot 0 is Field3D and slot 1 is VDB, as pluginBinding maps them; every pointer starts null.
PluginBinding gBindings[2];

template <class F>
F
lookUp(void* module, const char* name)
{
    return reinterpret_cast<F>(nex::platform::findSymbol(module, name));
}

} // namespace

bool
PluginBinding::fullyBound(PluginKind kind) const
{
    if (initialize == nullptr || setThreadManager == nullptr || releaseThreadManager == nullptr ||
        getAvailableChannels == nullptr) {
        return false;
    }
    // exportFrame is not checked, so a VDB plug-in without it still counts as bound.
    return kind == kPluginF3D ? importFrameF3D != nullptr
                              : importFrameVDB != nullptr && importFrameVDBFromStream != nullptr;
}

PluginBinding&
pluginBinding(PluginKind kind)
{
    return gBindings[kind == kPluginVDB ? 1 : 0];
}

const char*
pluginBaseName(PluginKind kind)
{
    return kind == kPluginVDB ? "vdbbridge" : "f3dbridge";
}

bool
makePluginPath(char out[kPluginPathSize], const char* base, const char* dirs, const char* suffix)
{
    out[0] = '\0';
    if (base == nullptr) base = "";
    const bool haveSuffix = suffix != nullptr && *suffix != '\0';
    const bool haveDirs = dirs != nullptr && *dirs != '\0';
    if (!haveSuffix) {
        std::snprintf(out, kPluginPathSize, "%s.so", base);
        return true;
    }
    if (!haveDirs) {
        std::snprintf(out, kPluginPathSize, "%s_%s.so", base, suffix);
        return true;
    }
    const char* piece = dirs;
    for (;;) {
        const char* end = std::strchr(piece, ';');
        const bool last = end == nullptr;
        const size_t length = last ? std::strlen(piece) : static_cast<size_t>(end - piece);
        // A piece of 0 or 1 characters before a ';' is skipped. For example, dirs "/a;;/b" with
        // base f3dbridge and suffix _cir tries /a/f3dbridge__cir.so, then /b/f3dbridge__cir.so.
        if (last || length >= 2) {
            // The directory is cut to 1023 characters, and snprintf also cuts the full name to the
            // buffer.
            const std::string dir(piece, length < kPluginPathSize - 1 ? length : kPluginPathSize - 1);
            const bool endsInSeparator = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
            std::snprintf(out, kPluginPathSize, endsInSeparator ? "%s%s_%s.so" : "%s/%s_%s.so", dir.c_str(), base,
                          suffix);
            if (nex::platform::pathExists(out)) return true;
        }
        if (last) break;
        piece = end + 1;
    }
    out[0] = '\0';
    return false;
}

bool
bindPlugin(PluginKind kind, const char* dirs, const char* suffix)
{
    PluginBinding& b = pluginBinding(kind);
    // Bound before: a library whose binding failed stays loaded with its entry points
    // cleared, and is not ready now either.
    if (b.module != nullptr) return b.fullyBound(kind);

    char path[kPluginPathSize];
    if (!makePluginPath(path, pluginBaseName(kind), dirs, suffix)) return false;
    void* module = nex::platform::openLibrary(path);
    // A path or open failure leaves module null, so a later call tries again from the start.
    if (module == nullptr) return false;

    b.module = module;
    b.initialize = lookUp<PluginInitializeFn>(module, "Initialize");
    b.setThreadManager = lookUp<PluginSetThreadManagerFn>(module, "SetThreadManager");
    b.releaseThreadManager = lookUp<PluginReleaseThreadManagerFn>(module, "ReleaseThreadManager");
    b.getAvailableChannels = lookUp<PluginGetAvailableChannelsFn>(module, "GetAvailableChannels");
    if (kind == kPluginF3D) {
        b.importFrameF3D = lookUp<PluginImportFrameF3DFn>(module, "ImportFrameF3D");
    } else {
        b.importFrameVDB = lookUp<PluginImportFrameVDBFn>(module, "ImportFrameVDB");
        b.importFrameVDBFromStream = nex::platform::findSymbol(module, "importFrameVDBFromStream");
        b.exportFrame = lookUp<PluginExportFrameFn>(module, "ExportFrame");
    }
    if (b.fullyBound(kind) && b.initialize() == 0) return true;

    // Keeping module set makes the check at the top return false on every later call instead of
    // loading the library again.
    PluginBinding cleared;
    cleared.module = module;
    b = cleared;
    return false;
}

int
bindPlugins(int which, const char* dirs, const char* suffix)
{
    int ready = 0;
    // For which 3 with only the Field3D plug-in ready, the result is 1.
    if ((which & 1) != 0 && bindPlugin(kPluginF3D, dirs, suffix)) ready |= 1;
    if ((which & 2) != 0 && bindPlugin(kPluginVDB, dirs, suffix)) ready |= 2;
    return ready;
}

void
handThreadManagerToPlugins(ZUtils::ThreadManager* manager, int* bound, int* accepted)
{
    int called = 0;
    int ok = 0;
    for (PluginKind kind : {kPluginF3D, kPluginVDB}) {
        const PluginBinding& b = pluginBinding(kind);
        // Plug-ins that failed to bind or initialise are neither called nor counted; bound and
        // accepted may be null.
        if (!b.fullyBound(kind)) continue;
        ++called;
        if (b.setThreadManager(manager) == 0) ++ok;
    }
    if (bound != nullptr) *bound = called;
    if (accepted != nullptr) *accepted = ok;
}

void
releasePlugins()
{
    for (PluginKind kind : {kPluginF3D, kPluginVDB}) {
        const PluginBinding& b = pluginBinding(kind);
        if (b.fullyBound(kind)) b.releaseThreadManager();
    }
}

} // namespace CacheIO
