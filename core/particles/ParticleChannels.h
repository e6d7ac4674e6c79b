// Particle channels: their identifiers, value types, attribute names and sizes, and the
// methods that store them in files.
#ifndef NEX_CORE_PARTICLES_PARTICLECHANNELS_H
#define NEX_CORE_PARTICLES_PARTICLECHANNELS_H

/// Particle channel identifiers.
enum ParticleChannel : int {
    kParticlePosition = 0,
    kParticleVelocity = 1,
    kParticleSize = 2,
    kParticleAge = 3,
    kParticleColor = 4,
    kParticleId = 10,
    kNumParticleChannelIds = 18, ///< identifiers 0 to 17 have a type
    kNumParticleChannels = 32,   ///< records per group (18 to 31 stay empty)
};

/// Value type codes of particle channels.
enum ParticleType : int {
    kParticleTypeNone = 0,
    kParticleTypeInt32Alt = 5, ///< another code for 32-bit integers, read like 6
    kParticleTypeInt32 = 6,
    kParticleTypeInt64 = 7,
    kParticleTypeFloat = 10,
};

/// Compression methods of stored particle channels.
enum ParticleMethod : int {
    kParticleRaw = 0,
    kParticleZip = 1,
    kParticleStream = 2,
    kParticleStreamPlanes = 3,
    kParticleZipBitPlanes = 4,
};

/// Attribute name of channel id 0 to 17 (null outside).
const char* particleChannelName(int channel);
/// Type code of channel id 0 to 17 (kParticleTypeNone outside).
int particleChannelType(int channel);
/// 32-bit words per particle of channel id 0 to 17 (1 outside, like the 4 bytes that
/// particleChannelBytes gives there).
int particleChannelWords(int channel);
/// Bytes per particle of channel id 0 to 17 (4 outside).
int particleChannelBytes(int channel);
/// Components per particle of channel id 0 to 17: 3 for vectors, 1 for scalars, 0 for the
/// channels that carry nothing (1 outside).
int particleChannelComponents(int channel);

#endif
