#include "core/channels/Discovery.h"

#include "core/channels/F3dImport.h"
#include "core/channels/MappingString.h"
#include "core/util/FrameFiles.h"

namespace CacheIO {

CIRUtils::CirString
makeDefaultMappingString(const char* pattern)
{
    // Field3D sources get the Field3D table's mappings of the layer names their files hold;
    // every other pattern gets the native default string, which is what nex patterns get.
    if (pattern == nullptr || *pattern == '\0') return nativeDefaultMappingString();
    if (!CIRUtils::fileExtension(pattern).equals("f3d")) return nativeDefaultMappingString();
    AvailableChannelList found;
    collectF3DChannels(pattern, found);
    if (found.count == 0) return nativeDefaultMappingString();
    CIRUtils::CirString result;
    composeMappingString(defaultF3DMappings(found), result);
    return result;
}

} // namespace CacheIO
