#include "converter/ConverterPlugins.h"

#include "core/channels/PluginSearch.h"
#include "core/channels/Plugins.h"
#include "core/platform/DynamicLibrary.h"

#ifdef NEX_WITH_VDB
#include "vdb/VdbExport.h"
#endif

namespace converter {

namespace {

int gReserved = 0;

} // namespace

std::string
pluginDirectories()
{
    // Never the working directory: code is only loaded from where the program is installed
    // (or from where the user's NEX_PLUGIN_PATH says).
    const std::string exe = nex::platform::executableDirectory();
    const std::string dirs = CacheIO::pluginDirectoryList(CacheIO::pluginSearchDirectories(exe));
    // An empty list would have the plug-in looked up by bare name on the system's library path.
    return dirs.empty() ? exe : dirs;
}

int
loadPlugins(int which, const char* dirs, const char* suffix, int reserved)
{
    gReserved = reserved;
    int result = 0;
    // VDB files are read and written by the converter's own code: only Field3D is bound.
    result |= CacheIO::bindPlugins(which & 1, dirs, suffix);
    if ((which & 2) != 0) {
#ifdef NEX_WITH_VDB
        installVdbFormats();
#endif
        result |= 2;
    }
    return result;
}

int
handThreadManager(ZUtils::ThreadManager* manager)
{
    const CacheIO::PluginBinding& f3d = CacheIO::pluginBinding(CacheIO::kPluginF3D);
    if (!f3d.fullyBound(CacheIO::kPluginF3D)) return 0;
    return f3d.setThreadManager(manager) == 0 ? 1 : 0;
}

} // namespace converter
