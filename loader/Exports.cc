// The exported functions of libnexloader.so. Every one catches whatever the code below it
// may throw: nothing crosses the library boundary.
#define NEXLOADER_BUILDING_LIBRARY 1
#include "loader/nexloader.h"

#include "core/channels/Discovery.h"
#include "core/channels/MappingString.h"
#include "core/channels/Plugins.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "loader/FrameHandout.h"
#include "loader/LoaderPlugins.h"

#include <new>

namespace {

/// The default mapping of a file: the one built for its name as a pattern.
CIRUtils::CirString
defaultMapping(const char* path)
{
    // The returned string is a temporary, so the c_str() its callers pass stays valid until
    // openFrame returns.
    return CacheIO::makeDefaultMappingString(path);
}

} // namespace

uint32_t
CirrexSDKGetVersionNumber()
{
    return 0x31400;
}

int
initalizeNexaLoader(const char* pluginDirs, const char* pluginSuffix, int reserved)
{
    try {
        // 3 asks for both plug-ins (bit 0 and bit 1). An exception gives 0, the same result as no
        // plug-in ready.
        return nexloader::loadPlugins(3, pluginDirs, pluginSuffix, reserved);
    } catch (...) {
        return 0;
    }
}

int
initalizeNexaLoader(const char* pluginDirs, const char* pluginSuffix, int reserved, ZUtils::ThreadManager* manager)
{
    try {
        const int ready = nexloader::loadPlugins(3, pluginDirs, pluginSuffix, reserved);
        // With no plug-in ready the manager is neither installed nor handed on; with a null
        // manager the plug-in bits come back unchanged.
        if (ready == 0 || manager == nullptr) return ready;
        // Installed globally before the plug-ins are asked, and not taken back here when one of
        // them refuses.
        CIRUtils::setGlobalThreadManager(manager);
        return nexloader::handThreadManager(manager) != 0 ? ready : 0;
    } catch (...) {
        return 0;
    }
}

void
finalizeNexaLoader()
{
    try {
        // The thread manager is released before the plug-ins are released.
        CIRUtils::releaseGlobalThreadManager();
        CacheIO::releasePlugins();
    } catch (...) {
    }
}

ZUtils::ThreadManager*
createDefaultThreadManager()
{
    try {
        // Allocation failure gives null through nothrow new; the handler covers a throwing
        // constructor.
        return new (std::nothrow) ZUtils::WinThreadManager;
    } catch (...) {
        return nullptr;
    }
}

void
destroyDefaultThreadManager(ZUtils::ThreadManager* manager)
{
    try {
        // Made by createDefaultThreadManager as exactly this class (whose destructor is not
        // virtual: hosts hold managers by the interface, which is never deleted through).
        if (manager == nullptr) return;
        // Precondition: manager came from createDefaultThreadManager, since the object is
        // destroyed and deallocated as that exact class.
        auto* own = static_cast<ZUtils::WinThreadManager*>(manager);
        own->ZUtils::WinThreadManager::~WinThreadManager();
        ::operator delete(own);
    } catch (...) {
    }
}

INex*
newINex(const char* path)
{
    try {
        // -1 and false select openFrame's shared path, so reopening an unchanged file returns the
        // registered frame with one more reference.
        return nexloader::openFrame(path, defaultMapping(path).c_str(), -1, false);
    } catch (...) {
        return nullptr;
    }
}

INex*
newINexMaxVox(const char* path, int64_t maxVoxels, bool headerOnly)
{
    try {
        // Only -1 with headerOnly false shares; any voxel limit or a header-only read makes a
        // private frame.
        return nexloader::openFrame(path, defaultMapping(path).c_str(), maxVoxels, headerOnly);
    } catch (...) {
        return nullptr;
    }
}

INex*
newINexWithChannelsMapping(const char* path, const char* mapping)
{
    try {
        // A null mapping reaches openFrame and counts as an empty mapping, not as the default one.
        return nexloader::openFrame(path, mapping, -1, false);
    } catch (...) {
        return nullptr;
    }
}

INex*
newINexWithChannelsMappingMaxVox(const char* path, const char* mapping, int64_t maxVoxels, bool headerOnly)
{
    try {
        return nexloader::openFrame(path, mapping, maxVoxels, headerOnly);
    } catch (...) {
        return nullptr;
    }
}

void
deleteINex(INex* frame)
{
    try {
        // deleteFrame searches the registry first, then the unshared frames; a pointer found in
        // neither is ignored.
        nexloader::deleteFrame(frame);
    } catch (...) {
    }
}

int
nexComposeChannelMappingsString(char* buffer, int bufferSize, int* channels, const char** names, int count)
{
    try {
        return CacheIO::composeChannelMappingsToBuffer(buffer, bufferSize, channels, names, count);
    } catch (...) {
        return 0;
    }
}

int
nexDecomposeChannelMappingsString(int* channelOut, char* nameBuffer, int nameBufferSize, const char* text,
                                  int index)
{
    try {
        return CacheIO::decomposeChannelMappingsString(channelOut, nameBuffer, nameBufferSize, text, index);
    } catch (...) {
        // -1 on an exception, the same result as a missing entry.
        return -1;
    }
}

int
nexGenerateDefaultChannelMappings(char* buffer, int bufferSize, const char* pattern)
{
    try {
        // The temporary mapping string lives until the copy returns.
        return CacheIO::copyToCallerBuffer(CacheIO::makeDefaultMappingString(pattern).c_str(), buffer, bufferSize);
    } catch (...) {
        return 0;
    }
}

int
nexGet3rdPartyChannelName(char* nameBuffer, int nameBufferSize, int* isVectorOut, const char* pattern, int index)
{
    try {
        CacheIO::AvailableChannelList found;
        nexloader::collectForeignChannels(pattern, found);
        // The bounds check comes before any indexing: with 3 names found, index 3 or -1 returns -1
        // and leaves isVectorOut unset.
        if (index < 0 || index >= found.count) return -1;
        // isVectorOut is optional, and any nonzero flag is reported as 1.
        if (isVectorOut != nullptr) *isVectorOut = found[index].isVectorComponent != 0 ? 1 : 0;
        return CacheIO::copyToCallerBuffer(found[index].name.c_str(), nameBuffer, nameBufferSize);
    } catch (...) {
        return -1;
    }
}
