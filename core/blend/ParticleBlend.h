// Particle groups of a frame between two frames A and B.
//
// Groups are paired by name: the blended frame gets one group per group of A that has a
// same-named group in B, in A's order. Two methods:
// - by identifier: particles with the same 64-bit identifier in both frames are
//   interpolated; a particle found in one frame only survives with a probability that fades
//   with the distance from its frame, its other end extrapolated along its velocity;
// - dissolve: nothing is interpolated; each particle of A survives with probability 1 - t,
//   each particle of B shows up with probability t.
// Survival is decided by a number drawn from the particle's identifier, so the same particle
// makes the same choice in every blend of the same pair.
#ifndef NEX_CORE_BLEND_PARTICLEBLEND_H
#define NEX_CORE_BLEND_PARTICLEBLEND_H

#include "core/blend/BlendFrames.h"
#include "core/frame/CirrexFrameData.h"

#include <cstdint>

/// A number in [0, 1] drawn from the low 32 bits of an identifier (1 only by rounding).
float particleKeepRandom(int64_t id);

/// Blends the groups of A and B by identifier into dest (transform and resolution set,
/// groups empty). offA and offB map dest's voxels to A's and B's. Code kBlendNoParticleIds
/// when a group lacks identifiers (its name in the message), else kBlendDone.
BlendResult blendParticleGroups(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t,
                                const int32_t offA[3], const int32_t offB[3]);

/// Dissolves the groups of A into those of B in dest. Codes as blendParticleGroups.
BlendResult dissolveParticleGroups(CirrexFrameData& dest, CirrexFrameData& A, CirrexFrameData& B, float t);

/// Starts newGroup (already appended to dest) as the blend of gA and gB: name, frame, no
/// particles. False when the pair cannot be blended particle by particle: a group with
/// particles but no channel (newGroup then gets the mean count and no channels) or one
/// without identifiers (result gets code kBlendNoParticleIds and gA's name).
bool prepareBlendGroup(CirrexFrameData& dest, CirrexFrameData::PGroup& gA, CirrexFrameData::PGroup& gB,
                       CirrexFrameData::PGroup& newGroup, BlendResult& result);

#endif
