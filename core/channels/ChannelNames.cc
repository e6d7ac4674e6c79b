#include "core/channels/ChannelNames.h"

#include <cstring>

namespace CacheIO {

const ChannelNameRow kNativeChannelNames[kNativeChannelCount] = {
    {"Temperature_cir", 1},
    {"Smoke_cir", 2},
    {"VelocityX_cir", 4},
    {"VelocityY_cir", 5},
    {"VelocityZ_cir", 6},
    {"ColorR_cir", 7},
    {"ColorG_cir", 8},
    {"ColorB_cir", 9},
    {"Fuel_cir", 10},
    {"WaveletEnergy_cir", 14},
    {"WaveletU_cir", 19},
    {"WaveletV_cir", 20},
    {"WaveletW_cir", 21},
    {"AdvectionOriginX_cir", 15},
    {"AdvectionOriginY_cir", 16},
    {"AdvectionOriginZ_cir", 17},
};

namespace {

// Names that other tools give their VDB grids, in the order they are tested (after the
// native names). "VelocitiesY" goes to 6 and "VelocitiesZ" to 5: the exchange is intended.
const ChannelNameRow kVDBForeignNames[] = {
    {"density", 2},
    {"temperature", 1},
    {"fluid_density", 1},
    {"surface", 1},
    {"vel.x", 4},
    {"vel.y", 5},
    {"vel.z", 6},
    {"vel(x)", 4},
    {"vel(y)", 5},
    {"vel(z)", 6},
    {"V(x)", 4},
    {"V(y)", 5},
    {"V(z)", 6},
    {"color(x)", 7},
    {"color(y)", 8},
    {"color(z)", 9},
    {"Cd(x)", 7},
    {"Cd(y)", 8},
    {"Cd(z)", 9},
    {"Cd.x", 7},
    {"Cd.y", 8},
    {"Cd.z", 9},
    {"Smoke", 2},
    {"FireFuel", 10},
    {"Temperature", 1},
    {"VelocitiesX", 4},
    {"VelocitiesY", 6},
    {"VelocitiesZ", 5},
    {"ColorR", 7},
    {"ColorG", 8},
    {"ColorB", 9},
    {"fuel", 10},
    {"velocity_x", 4},
    {"velocity_y", 5},
    {"velocity_z", 6},
    {"particle_count_per_cell", 1},
    {"rest.x", 7},
    {"rest.y", 8},
    {"rest.z", 9},
};

// Layer names of Field3D files, in test order. Here X and Z of "Velocities" are exchanged
// (intended). "velocity(Y)" and "velocity(Z)" carry capital axis letters; the components of
// a vector layer "velocity" are listed as "velocity(y)" and "velocity(z)", so those rows
// stand beside them: without them such a layer would map only its x component, and the
// incomplete velocity would then be dropped whole.
const ChannelNameRow kF3DNames[] = {
    {"density", 2},
    {"fuel", 10},
    {"temperature", 1},
    {"v_mac(x)", 4},
    {"velocity(x)", 4},
    {"v_mac(y)", 5},
    {"velocity(Y)", 5},
    {"velocity(y)", 5},
    {"v_mac(z)", 6},
    {"velocity(Z)", 6},
    {"velocity(z)", 6},
    {"Smoke", 2},
    {"FireFuel", 10},
    {"Temperature", 1},
    {"VelocitiesX", 6},
    {"VelocitiesY", 5},
    {"VelocitiesZ", 4},
    {"ColorR", 7},
    {"ColorG", 8},
    {"ColorB", 9},
    {"particle_count_per_cell", 1},
    {"fluid_velocity(x)", 4},
    {"fluid_velocity(y)", 5},
    {"fluid_velocity(z)", 6},
    {"Velocity(x)", 4},
    {"Velocity(y)", 5},
    {"Velocity(z)", 6},
    {"Density", 2},
    {"TextureCoord(x)", 7},
    {"TextureCoord(y)", 8},
    {"TextureCoord(z)", 9},
};

// Names that the tools built on the Mantaflow solver (Blender among them) give their VDB
// grids: the velocity is a vector grid "velocity" (read like "vel"), the colour three scalar
// grids. Each is taken only for a channel that no other name of the file fills, after every
// other mapping, so a file that also carries the usual names keeps them; none of them is ever
// taken for the Smoke fallback.
const ChannelNameRow kVDBSecondaryNames[] = {
    {"velocity(x)", 4},
    {"velocity(y)", 5},
    {"velocity(z)", 6},
    {"color_r", 7},
    {"color_g", 8},
    {"color_b", 9},
};

// Unmatched names that never become the Smoke fallback: velocity components that arrive as
// separate scalar grids.
const char* const kVDBSkipNames[] = {"vel.x", "vel.y", "vel.z"};
const char* const kF3DSkipNames[] = {"VelocitiesX", "VelocitiesY", "VelocitiesZ"};

constexpr int32_t kSmokeChannel = 2;

struct NameTable
{
    const ChannelNameRow* rows;
    int count;
};

struct MappingRules
{
    NameTable tables[2]; ///< searched in order
    NameTable secondary; ///< names mapped last, and only onto a channel still unfilled
    const char* const* skipNames;
    int skipCount;
};

template <int N>
constexpr NameTable
tableOf(const ChannelNameRow (&rows)[N])
{
    return NameTable{rows, N};
}

/// Same length and same bytes: no case folding, trimming or prefix matching.
bool
sameName(const CIRUtils::CirString& name, const char* tableName)
{
    const size_t n = std::strlen(tableName);
    return static_cast<size_t>(name.length()) == n && std::memcmp(name.c_str(), tableName, n) == 0;
}

void
appendMapping(GridMappingList& list, const CIRUtils::CirString& name, int32_t channel)
{
    GridMapping m;
    m.name = name;
    m.channel = channel;
    m.scale = 1.0f;
    list.append(m);
}

const ChannelNameRow*
findRow(const NameTable& table, const CIRUtils::CirString& name)
{
    for (int r = 0; r < table.count; ++r) {
        if (sameName(name, table.rows[r].name)) return &table.rows[r];
    }
    return nullptr;
}

bool
fillsChannel(const GridMappingList& mappings, int32_t channel)
{
    for (const GridMapping& m : mappings) {
        if (m.channel == channel) return true;
    }
    return false;
}

GridMappingList
defaultMappings(const AvailableChannelList& found, const MappingRules& rules)
{
    GridMappingList mappings;
    CIRUtils::CirArray<int> unmatched; // indices into found
    CIRUtils::CirArray<int> secondary; // indices into found of secondary names
    for (int i = 0; i < found.size(); ++i) {
        const AvailableChannels& channel = found[i];
        const ChannelNameRow* hit = nullptr;
        for (const NameTable& table : rules.tables) {
            hit = findRow(table, channel.name);
            if (hit != nullptr) break;
        }
        if (hit != nullptr) {
            appendMapping(mappings, channel.name, hit->channel);
        } else if (findRow(rules.secondary, channel.name) != nullptr) {
            secondary.append(i);
        } else {
            unmatched.append(i);
        }
    }

    // A file whose density grid has a name of its own still shows smoke: the first unmatched
    // scalar grid fills channel 2, unless some name already does.
    for (const int i : unmatched) {
        const AvailableChannels& channel = found[i];
        if (channel.isVectorComponent != 0) continue;
        bool skip = false;
        for (int s = 0; s < rules.skipCount && !skip; ++s) {
            skip = sameName(channel.name, rules.skipNames[s]);
        }
        if (skip) continue;
        if (!fillsChannel(mappings, kSmokeChannel)) appendMapping(mappings, channel.name, kSmokeChannel);
        break;
    }

    for (const int i : secondary) {
        const int32_t channel = findRow(rules.secondary, found[i].name)->channel;
        if (!fillsChannel(mappings, channel)) appendMapping(mappings, found[i].name, channel);
    }
    return mappings;
}

} // namespace

const char*
nativeChannelName(int channel)
{
    for (const ChannelNameRow& row : kNativeChannelNames) {
        if (row.channel == channel) return row.name;
    }
    return nullptr;
}

GridMappingList
defaultNativeMappings()
{
    GridMappingList mappings;
    for (const ChannelNameRow& row : kNativeChannelNames) {
        appendMapping(mappings, CIRUtils::CirString(row.name), row.channel);
    }
    return mappings;
}

GridMappingList
defaultVDBMappings(const AvailableChannelList& found)
{
    static const MappingRules rules = {
        {tableOf(kNativeChannelNames), tableOf(kVDBForeignNames)}, tableOf(kVDBSecondaryNames), kVDBSkipNames, 3};
    return defaultMappings(found, rules);
}

GridMappingList
defaultF3DMappings(const AvailableChannelList& found)
{
    static const MappingRules rules = {
        {tableOf(kF3DNames), NameTable{nullptr, 0}}, NameTable{nullptr, 0}, kF3DSkipNames, 3};
    return defaultMappings(found, rules);
}

} // namespace CacheIO
