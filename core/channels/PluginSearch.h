// Where the programs and the Python module look for the format plug-ins. One search for all
// of them, so that a file nexconvert reads is read by nexinfo and the module too, from a
// build tree and from an installed prefix alike, without any setting.
#ifndef NEX_CORE_CHANNELS_PLUGINSEARCH_H
#define NEX_CORE_CHANNELS_PLUGINSEARCH_H

#include <string>
#include <vector>

namespace CacheIO {

/// The environment variable naming further plug-in directories (':'-separated).
constexpr const char* kPluginPathVariable = "NEX_PLUGIN_PATH";

/// The name suffix of the plug-ins the programs load ("f3dbridge__cir.so").
constexpr const char* kProgramPluginSuffix = "_cir";

/// The directories in which code living in directory home (a program's directory, or the
/// Python module's) looks for the format plug-ins, in order, each once:
///   1. those of NEX_PLUGIN_PATH, as written (empty pieces skipped);
///   2. home itself, when a plug-in file is there (plug-ins copied beside the program);
///   3. the installed plug-in directory <prefix>/lib/nexloader/plugins, for home
///      <prefix>/bin or the module's <prefix>/lib/python3*/dist-packages;
///   4. the plug-in directory of the build tree this code was built in, when home lies in
///      that tree.
/// Never the working directory. Only directories that exist are listed (those of the
/// variable excepted, so that a mistyped one still shows in messages). home may end in '/';
/// an empty home gives the variable's directories alone.
std::vector<std::string> pluginSearchDirectories(const std::string& home);

/// dirs joined with ';', the list bindPlugins takes.
std::string pluginDirectoryList(const std::vector<std::string>& dirs);

} // namespace CacheIO

#endif
