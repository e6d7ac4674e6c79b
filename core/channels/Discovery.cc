#include "core/channels/Discovery.h"

#include "core/channels/MappingString.h"

namespace CacheIO {

CIRUtils::CirString
makeDefaultMappingString(const char* pattern)
{
    // Foreign channel discovery (VDB and Field3D sources) is not part of this build: every
    // pattern gets the native default string, which is also what nex patterns get.
    (void)pattern;
    return nativeDefaultMappingString();
}

} // namespace CacheIO
