// Printing one frame's figures, as text for people and as JSON for scripts. The JSON keys
// of earlier versions keep their names and types; new figures only add keys.
#ifndef NEX_TOOLS_NEXINFO_FRAMEREPORT_H
#define NEX_TOOLS_NEXINFO_FRAMEREPORT_H

#include "core/frame/CirrexFrameData.h"
#include "tools/nexinfo/FrameFigures.h"
#include "tools/nexinfo/Sources.h"

#include <cstdint>
#include <string>

namespace nexinfo {

/// What the report says about where the frame came from.
struct SourceInfo
{
    std::string path;
    SourceFormat format = SourceFormat::kNex;
    std::string mapping; ///< the mapping string a foreign file was read with
};

/// "not set" for INT_MIN, "none" for 0x7FFFFFFF, else the number.
std::string frameNumberText(int32_t frameNumber);

/// The text report on standard output.
void printFrameText(const CirrexFrameData& frame, const FrameFigures& figures, const SourceInfo& source, bool hash);
/// The JSON report on standard output.
void printFrameJson(const CirrexFrameData& frame, const FrameFigures& figures, const SourceInfo& source, bool hash);

} // namespace nexinfo

#endif
