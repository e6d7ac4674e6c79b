/*
 * Gathers the channel names found in the files that a frame pattern matches, and turns them into a
 * default mapping string. collectChannels runs a Find3rdPartyCacheChannelsEnum over the pattern.
 * Its onFile chooses by extension: the installed VDB reader, else the VDB plug-in, for ".vdb", and
 * the Field3D plug-in for ".f3d". It merges the names into the caller's list.
 * makeDefaultMappingString then picks the VDB or Field3D table by the pattern's own extension and
 * composes those mappings into text.
 */
#include "core/channels/Discovery.h"

#include "core/channels/MappingString.h"
#include "core/channels/Plugins.h"
#include "core/util/FrameFiles.h"

#include <atomic>
#include <cstring>
#include <string>

namespace CacheIO {

namespace {

// Null until setVDBChannelDiscovery installs a reader. onFile loads the pointer again for each VDB
// file, so a reader installed during a scan applies to the files that follow.
std::atomic<VDBChannelDiscovery> gVdbDiscovery{nullptr};

void
merge(const AvailableChannelList& found, AvailableChannelList& out)
{
    for (int i = 0; i < found.count; ++i) {
        bool known = false;
        // Exact name comparison over everything gathered so far: a name already present keeps its
        // first entry and its isVectorComponent flag.
        for (int k = 0; k < out.count && !known; ++k) known = out[k].name.equals(found[i].name.c_str());
        if (!known) out.append(found[i]);
    }
}

} // namespace

void
setVDBChannelDiscovery(VDBChannelDiscovery discovery)
{
    gVdbDiscovery.store(discovery);
}

int
Find3rdPartyCacheChannelsEnum::onFile(int frame, const char* path)
{
    (void)frame;
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path);
    AvailableChannelList found;
    if (extension.equals("f3d")) {
        const PluginBinding& f3d = pluginBinding(kPluginF3D);
        if (f3d.fullyBound(kPluginF3D)) f3d.getAvailableChannels(path, &found);
    } else if (extension.equals("vdb")) {
        // An installed reader takes precedence over the VDB plug-in, and its return code is
        // ignored.
        if (VDBChannelDiscovery discover = gVdbDiscovery.load()) {
            discover(path, found);
        } else {
            const PluginBinding& vdb = pluginBinding(kPluginVDB);
            if (vdb.fullyBound(kPluginVDB)) vdb.getAvailableChannels(path, &found);
        }
    } else {
        // Only files with these two extensions count as visited. One of them counts even when no
        // plug-in is bound and nothing is listed.
        return 0;
    }
    // With a null list, the names are discarded but the file is still counted.
    if (list != nullptr) merge(found, *list);
    return 1;
}

void
collectChannels(const char* pattern, AvailableChannelList& out)
{
    Find3rdPartyCacheChannelsEnum finder(&out);
    finder.find(pattern, -1);
}

CIRUtils::CirString
makeDefaultMappingString(const char* pattern)
{
    if (pattern == nullptr || *pattern == '\0') return nativeDefaultMappingString();
    AvailableChannelList found;
    collectChannels(pattern, found);
    // No names found at all, for example when there is no bound plug-in or no foreign file, falls
    // back to the native defaults.
    if (found.count == 0) return nativeDefaultMappingString();
    // The extension of the pattern itself, after its last '.'.
    const char* dot = std::strrchr(pattern, '.');
    CIRUtils::CirString extension;
    // ASCII lowercasing, so "cache.VDB" selects the VDB table. A pattern without a '.' keeps an
    // empty extension.
    if (dot != nullptr) {
        std::string e(dot + 1);
        for (char& c : e) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        extension = e.c_str();
    }
    CIRUtils::CirString result;
    if (extension.equals("vdb")) {
        composeMappingString(defaultVDBMappings(found), result);
    } else if (extension.equals("f3d")) {
        composeMappingString(defaultF3DMappings(found), result);
    }
    // Any other extension returns an empty string, even though names were found.
    return result;
}

} // namespace CacheIO
