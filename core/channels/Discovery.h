// Channel names found in the files of a foreign cache, and the default mapping string of a
// frame-file pattern.
#ifndef NEX_CORE_CHANNELS_DISCOVERY_H
#define NEX_CORE_CHANNELS_DISCOVERY_H

#include "core/channels/ChannelNames.h"
#include "core/util/CirString.h"
#include "core/util/EnumFiles.h"

namespace CacheIO {

/// Lists the channel names of one VDB file into out (appending); 0 or an IOError.
using VDBChannelDiscovery = int (*)(const char* path, AvailableChannelList& out);

/// Installs (null removes) the reader of VDB channel names: programs with VDB code install
/// their own, the core has none.
void setVDBChannelDiscovery(VDBChannelDiscovery discovery);

/// Visits every file of a pattern and collects the channel names of its VDB and Field3D
/// files into a list without duplicates (the first file a name occurs in decides its flag;
/// names keep the order of their first appearance).
class Find3rdPartyCacheChannelsEnum : public CirrexEnum::EnumFiles
{
public:
    explicit Find3rdPartyCacheChannelsEnum(AvailableChannelList* out) : list(out) {}
    ~Find3rdPartyCacheChannelsEnum() override = default;

    /// 1 for a VDB or Field3D file (whether or not anything was found in it), else 0.
    int onFile(int frame, const char* path) override;

    AvailableChannelList* list;
};

/// The channel names of every VDB and Field3D file of pattern, merged into out.
void collectChannels(const char* pattern, AvailableChannelList& out);

/// The default mapping string for a frame-file pattern: the native default string for an
/// empty pattern and for patterns whose files hold no foreign channel names (nex caches);
/// otherwise the VDB or Field3D table's mappings of the names found.
CIRUtils::CirString makeDefaultMappingString(const char* pattern);

} // namespace CacheIO

#endif
