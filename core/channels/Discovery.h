// Channel names found in the files of a foreign cache, and the default mapping string of a
// frame-file pattern.
#ifndef NEX_CORE_CHANNELS_DISCOVERY_H
#define NEX_CORE_CHANNELS_DISCOVERY_H

#include "core/util/CirString.h"

namespace CacheIO {

/// The default mapping string for a frame-file pattern: the native default string for an
/// empty pattern and for patterns whose files hold no foreign channel names (nex caches).
CIRUtils::CirString makeDefaultMappingString(const char* pattern);

} // namespace CacheIO

#endif
