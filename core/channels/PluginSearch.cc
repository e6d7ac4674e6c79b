/*
 * Builds the ordered, duplicate-free list of directories searched for format plug-ins: first the
 * entries of the path variable, then directories derived from the canonicalised home. It also
 * joins such a list into the ';'-separated text that bindPlugins and makePluginPath split again.
 * Every candidate passes through addOnce, so a directory keeps the first position it takes.
 */
#include "core/channels/PluginSearch.h"

#include "core/channels/Plugins.h"
#include "core/platform/DynamicLibrary.h"
#include "core/platform/FileSystem.h"

#include <cstdlib>
#include <string>

namespace CacheIO {

namespace {

/// path with symbolic links and "..", "." resolved; path itself when it does not exist.
std::string
canonical(const std::string& path)
{
    // realpath with a null buffer allocates the result, which is released with free once it has
    // been copied.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool
holdsPlugin(const std::string& dir)
{
    for (PluginKind kind : {kPluginF3D, kPluginVDB}) {
        const std::string file = dir + "/" + pluginBaseName(kind) + "_" + kProgramPluginSuffix + ".so";
        if (nex::platform::pathExists(file.c_str())) return true;
    }
    return false;
}

void
addOnce(std::vector<std::string>& dirs, const std::string& dir)
{
    for (const std::string& d : dirs) {
        if (d == dir) return;
    }
    dirs.push_back(dir);
}

} // namespace

std::vector<std::string>
pluginSearchDirectories(const std::string& home)
{
    std::vector<std::string> dirs;
    if (const char* list = std::getenv(kPluginPathVariable)) {
        const std::string text = list;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            // Empty pieces from "::" or a leading or trailing ':' are skipped, and addOnce drops
            // repeats, so "/x:/y:/x" gives /x then /y.
            if (end > start) addOnce(dirs, text.substr(start, end - start));
            start = end + 1;
        }
    }
    if (home.empty()) return dirs;
    const std::string here = canonical(home);
    if (holdsPlugin(here)) addOnce(dirs, here);
    // Installed: programs in <prefix>/bin, the module in <prefix>/lib/python3*/dist-packages.
    const std::string leaf = here.substr(here.rfind('/') + 1);
    // For home /opt/nex/bin this gives /opt/nex/lib/nexloader/plugins. For
    // /opt/nex/lib/python3/dist-packages, which is two levels deeper, it gives the same directory.
    const char* up = leaf == "bin" ? "/../lib/nexloader/plugins"
                     : leaf == "dist-packages" || leaf == "site-packages" ? "/../../nexloader/plugins"
                                                                          : nullptr;
    if (up != nullptr) {
        const std::string dir = canonical(here + up);
        if (nex::platform::isDirectory(dir.c_str())) addOnce(dirs, dir);
    }
#if defined(NEX_CHANNELS_BUILD_DIR) && defined(NEX_CHANNELS_BUILD_PLUGIN_DIR)
    // The build tree's plug-ins serve only the programs of that build tree, never an
    // installed copy.
    const std::string tree = canonical(NEX_CHANNELS_BUILD_DIR) + "/";
    // The trailing '/' keeps a sibling directory whose name merely starts with the tree's name
    // from matching as a prefix.
    if (here.compare(0, tree.size(), tree) == 0) {
        const std::string dir = canonical(NEX_CHANNELS_BUILD_PLUGIN_DIR);
        if (nex::platform::isDirectory(dir.c_str())) addOnce(dirs, dir);
    }
#endif
    return dirs;
}

std::string
pluginDirectoryList(const std::vector<std::string>& dirs)
{
    std::string out;
    // Every directory but the first is preceded by ';', so an empty list gives an empty string.
    for (const std::string& d : dirs) out += (out.empty() ? "" : ";") + d;
    return out;
}

} // namespace CacheIO
