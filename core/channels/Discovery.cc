#include "core/channels/Discovery.h"

#include "core/channels/MappingString.h"
#include "core/channels/Plugins.h"
#include "core/util/FrameFiles.h"

#include <atomic>
#include <cstring>
#include <string>

namespace CacheIO {

namespace {

std::atomic<VDBChannelDiscovery> gVdbDiscovery{nullptr};

/// VDB names written by the tools built on the Mantaflow solver (Blender among them), beside
/// those of the VDB name table: their velocity is a vector grid "velocity", their colour
/// three scalar grids. Without these rows both would be dropped.
struct ExtraVDBName
{
    const char* name;
    int32_t channel;
};
const ExtraVDBName kExtraVDBNames[] = {
    {"velocity(x)", 4}, {"velocity(y)", 5}, {"velocity(z)", 6},
    {"color_r", 7},     {"color_g", 8},     {"color_b", 9},
};

const ExtraVDBName*
extraVDBName(const CIRUtils::CirString& name)
{
    for (const ExtraVDBName& row : kExtraVDBNames) {
        if (name.equals(row.name)) return &row;
    }
    return nullptr;
}

/// The VDB table's mappings of the names found, with the extra names: those are taken out
/// before the table's rules run (so none of them is taken for the smoke channel) and mapped
/// afterwards, each unless a mapping already fills its channel.
GridMappingList
vdbMappings(const AvailableChannelList& found)
{
    AvailableChannelList known;
    for (int i = 0; i < found.count; ++i) {
        if (extraVDBName(found[i].name) == nullptr) known.append(found[i]);
    }
    GridMappingList mappings = defaultVDBMappings(known);
    for (int i = 0; i < found.count; ++i) {
        const ExtraVDBName* row = extraVDBName(found[i].name);
        if (row == nullptr) continue;
        bool filled = false;
        for (int m = 0; m < mappings.count && !filled; ++m) filled = mappings[m].channel == row->channel;
        if (filled) continue;
        GridMapping mapping;
        mapping.name = row->name;
        mapping.channel = row->channel;
        mappings.append(mapping);
    }
    return mappings;
}

void
merge(const AvailableChannelList& found, AvailableChannelList& out)
{
    for (int i = 0; i < found.count; ++i) {
        bool known = false;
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
        if (VDBChannelDiscovery discover = gVdbDiscovery.load()) {
            discover(path, found);
        } else {
            const PluginBinding& vdb = pluginBinding(kPluginVDB);
            if (vdb.fullyBound(kPluginVDB)) vdb.getAvailableChannels(path, &found);
        }
    } else {
        return 0;
    }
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
    if (found.count == 0) return nativeDefaultMappingString();
    // The extension of the pattern itself, after its last '.'.
    const char* dot = std::strrchr(pattern, '.');
    CIRUtils::CirString extension;
    if (dot != nullptr) {
        std::string e(dot + 1);
        for (char& c : e) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        extension = e.c_str();
    }
    CIRUtils::CirString result;
    if (extension.equals("vdb")) {
        composeMappingString(vdbMappings(found), result);
    } else if (extension.equals("f3d")) {
        composeMappingString(defaultF3DMappings(found), result);
    }
    return result;
}

} // namespace CacheIO
