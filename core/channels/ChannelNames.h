// Channel identifiers and their names: the system's own channel names, and the tables that
// give the channel names of foreign files (VDB grids, Field3D layers) a channel by default.
#ifndef NEX_CORE_CHANNELS_CHANNELNAMES_H
#define NEX_CORE_CHANNELS_CHANNELNAMES_H

#include "core/util/CirArray.h"
#include "core/util/CirString.h"

#include <cstdint>

namespace CacheIO {

/// One row of a name table: a name and the channel it stands for.
struct ChannelNameRow
{
    const char* name;
    int32_t channel;
};

/// Number of channels that have a name of the system's own.
constexpr int kNativeChannelCount = 16;

/// The native channel names in their fixed order (wavelet rows stand before the
/// advection-origin rows: the order is not the identifier order).
extern const ChannelNameRow kNativeChannelNames[kNativeChannelCount];

/// The native name of channel, or null when the channel has none.
const char* nativeChannelName(int channel);

/// One mapping of a name in a foreign file (or a native name) onto a channel.
struct GridMapping
{
    CIRUtils::CirString name; ///< exactly as the file spells it
    int32_t channel = 0;
    float scale = 1.0f;       ///< factor applied to the values on import
};

/// One channel name found in a foreign file.
struct AvailableChannels
{
    CIRUtils::CirString name;      ///< "density", or "vel(x)" for a component of grid "vel"
    uint8_t isVectorComponent = 0; ///< nonzero for one component of a vector grid
};

using GridMappingList = CIRUtils::CirArray<GridMapping>;
using AvailableChannelList = CIRUtils::CirArray<AvailableChannels>;

/// The sixteen native names in table order, each onto its own channel with scale 1.
GridMappingList defaultNativeMappings();

/// Mappings for the names found in VDB files: each name that the VDB table holds (compared
/// exactly, case-sensitive) goes to the table's channel; then the first unmatched scalar
/// name (not a vector component, not one of "vel.x", "vel.y", "vel.z") goes to channel 2
/// when no mapping fills channel 2 yet. Names keep the found order. Last come the names of
/// the Mantaflow-based tools ("velocity(x)" to "(z)" onto 4 to 6, "color_r", "color_g",
/// "color_b" onto 7 to 9), each only when no mapping fills its channel yet.
GridMappingList defaultVDBMappings(const AvailableChannelList& found);

/// The same for Field3D files, with the Field3D table and its skip names "VelocitiesX",
/// "VelocitiesY", "VelocitiesZ".
GridMappingList defaultF3DMappings(const AvailableChannelList& found);

} // namespace CacheIO

#endif
