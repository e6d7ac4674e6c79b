// The loader library's side of the format plug-ins: both are bound, and the results are
// bits per plug-in.
#ifndef NEX_LOADER_LOADERPLUGINS_H
#define NEX_LOADER_LOADERPLUGINS_H

#include "core/api/ThreadManager.h"
#include "core/channels/ChannelNames.h"

namespace nexloader {

/// Binds the plug-ins asked for in which (bit 0 Field3D, bit 1 VDB) from dirs and suffix and
/// installs the readers of the ready ones. Returns bit 0 when the Field3D plug-in is ready,
/// bit 1 when the VDB plug-in is. reserved is kept and has no effect.
int loadPlugins(int which, const char* dirs, const char* suffix, int reserved);

/// Hands manager to every ready plug-in: 1 when at least one is ready and all accepted it.
int handThreadManager(ZUtils::ThreadManager* manager);

/// The channel names of the foreign files (VDB, Field3D) of pattern, read through the
/// plug-ins; nothing for files whose plug-in is not ready.
void collectForeignChannels(const char* pattern, CacheIO::AvailableChannelList& out);

} // namespace nexloader

#endif
