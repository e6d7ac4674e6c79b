#include "loader/LoaderPlugins.h"

#include "core/channels/Discovery.h"
#include "core/channels/Plugins.h"

namespace nexloader {

namespace {

int gReserved = 0;

} // namespace

int
loadPlugins(int which, const char* dirs, const char* suffix, int reserved)
{
    gReserved = reserved;
    return CacheIO::bindPlugins(which, dirs, suffix);
}

int
handThreadManager(ZUtils::ThreadManager* manager)
{
    int bound = 0;
    int accepted = 0;
    CacheIO::handThreadManagerToPlugins(manager, &bound, &accepted);
    return bound > 0 && accepted == bound ? 1 : 0;
}

void
collectForeignChannels(const char* pattern, CacheIO::AvailableChannelList& out)
{
    // Field3D files through the Field3D plug-in, VDB files through the VDB plug-in (this
    // library has no VDB code): the shared discovery asks whichever is bound.
    CacheIO::collectChannels(pattern, out);
}

} // namespace nexloader
