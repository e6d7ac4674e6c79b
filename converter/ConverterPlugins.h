// The converter's side of the format plug-ins: only the Field3D plug-in is bound (VDB files
// are read by the converter's own code), from the directories every program searches
// (core/channels/PluginSearch.h): NEX_PLUGIN_PATH, beside the nexconvert executable, and,
// for an installed converter, <that directory>/../lib/nexloader/plugins.
#ifndef NEX_CONVERTER_CONVERTERPLUGINS_H
#define NEX_CONVERTER_CONVERTERPLUGINS_H

#include "core/api/ThreadManager.h"

#include <string>

namespace converter {

/// The plug-in directories of the running converter (';'-separated).
std::string pluginDirectories();

/// Binds the Field3D plug-in when bit 0 of which is set ("f3dbridge" + "_" + suffix) and
/// initialises the VDB library when bit 1 is. Returns 1 when the Field3D plug-in is bound
/// and ready, plus 2 when bit 1 was asked. reserved is kept and has no effect.
int loadPlugins(int which, const char* dirs, const char* suffix, int reserved);

/// Hands manager to the Field3D plug-in: 1 when it accepted, else 0 (also when it is not
/// ready).
int handThreadManager(ZUtils::ThreadManager* manager);

} // namespace converter

#endif
