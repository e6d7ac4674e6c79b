// Reading what nexinfo is pointed at: a nex file as it is, a VDB or Field3D file as the
// converter reads it (one default mapping from the grid names; the Field3D plug-in found
// where every program finds it). Failures come back in a user's words, never as result
// numbers: the reader's own log lines are for -verbose.
#ifndef NEX_TOOLS_NEXINFO_SOURCES_H
#define NEX_TOOLS_NEXINFO_SOURCES_H

#include "core/frame/CirrexFrameData.h"

#include <string>

namespace nexinfo {

enum class SourceFormat { kNex, kVdb, kF3d, kOther };

/// By the extension, case-insensitive.
SourceFormat formatOf(const std::string& path);
/// "nex", "VDB", "Field3D" ("" for others).
const char* formatName(SourceFormat format);

/// Starts what reading needs, once per process: the thread manager, the program's VDB code,
/// the format plug-ins (bound from CacheIO::pluginSearchDirectories of this program).
/// verbose sends the readers' diagnostic log to standard error.
void startReaders(bool verbose);
/// Takes the thread manager back from the plug-ins and releases it.
void stopReaders();

/// The default mapping string of a VDB or Field3D file or pattern, as the converter makes
/// it; "" for nex.
std::string defaultMapping(const std::string& pathOrPattern);

/// Reads path into frame with mapping (foreign files). "" when it was read; otherwise why
/// not, starting with the path.
std::string readSource(const std::string& path, const std::string& mapping, bool headerOnly,
                       CirrexFrameData& frame);

} // namespace nexinfo

#endif
