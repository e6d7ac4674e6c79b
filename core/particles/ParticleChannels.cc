/*
 * Answers every channel query from one table indexed by channel id. Ids outside 0 to 17 get
 * fallback values: no name, no type, and one 4-byte component.
 */
#include "core/particles/ParticleChannels.h"

namespace {

struct ChannelInfo
{
    const char* name;
    int type;
    int components;
    // Bytes per particle, for example 12 for three floats and 8 for one 64-bit integer. Channels
    // of type none have 0.
    int bytes;
};

// Indexed by particle channel identifier.
const ChannelInfo kChannelInfo[kNumParticleChannelIds] = {
    {"P", kParticleTypeFloat, 3, 12},          {"v", kParticleTypeFloat, 3, 12},
    {"pscale", kParticleTypeFloat, 1, 4},      {"age", kParticleTypeFloat, 1, 4},
    {"Cd", kParticleTypeFloat, 3, 12},         {"density", kParticleTypeFloat, 1, 4},
    {"temperature", kParticleTypeNone, 0, 0},  {"fuel", kParticleTypeNone, 0, 0},
    {"uvw", kParticleTypeNone, 0, 0},          {"pressure", kParticleTypeFloat, 1, 4},
    {"id", kParticleTypeInt64, 1, 8},          {"pattern", kParticleTypeFloat, 1, 4},
    {"flg", kParticleTypeInt32, 1, 4},         {"wallCell", kParticleTypeInt32, 1, 4},
    {"body", kParticleTypeInt32, 1, 4},        {"poly", kParticleTypeInt32, 1, 4},
    {"bary", kParticleTypeInt32, 1, 4},        {"viscosity", kParticleTypeFloat, 1, 4},
};

bool
validChannel(int channel)
{
    // Every lookup goes through this check before indexing the table.
    return channel >= 0 && channel < kNumParticleChannelIds;
}

} // namespace

const char*
particleChannelName(int channel)
{
    return validChannel(channel) ? kChannelInfo[channel].name : nullptr;
}

int
particleChannelType(int channel)
{
    return validChannel(channel) ? kChannelInfo[channel].type : kParticleTypeNone;
}

int
particleChannelWords(int channel)
{
    // Derived from bytes, so the id channel gives 2 words (8 / 4), channels of type none give 0,
    // and unknown ids give 1 (4 / 4).
    return particleChannelBytes(channel) / 4;
}

int
particleChannelBytes(int channel)
{
    return validChannel(channel) ? kChannelInfo[channel].bytes : 4;
}

int
particleChannelComponents(int channel)
{
    return validChannel(channel) ? kChannelInfo[channel].components : 1;
}
