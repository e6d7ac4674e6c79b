// Encoders of particle channels, the counterparts of PGroup::decompressChannel.
#ifndef NEX_CORE_PARTICLES_PARTICLECODEC_H
#define NEX_CORE_PARTICLES_PARTICLECODEC_H

#include "core/codec/SGCompressor.h"
#include "core/util/CirArray.h"

#include <cstdint>

/// Encodes the decoded bytes of particle channel `channel` (count x words x 4 bytes, words
/// from the channel's type) with `method` into out, replacing its contents:
///   0 the bytes themselves; 1 zlib; 2 a channel stream of the values; 3 a channel stream of
///   the values in component planes; 4 zlib of bit planes.
/// Methods 0, 1 and 4 keep every bit. 2 and 3 hold floats only and are refused for channels
/// of other types; they quantise by `encoding` (bits of 20 or more keep finite values as they
/// are), and like every channel stream they store a run of values that holds an infinity or
/// a NaN, or whose values are all (nearly) equal, as one constant.
/// False when bytes does not match count, for an unknown method, or when memory runs out.
bool encodeParticleChannel(int method, int channel, int32_t count, const void* data, int64_t bytes,
                           CIRUtils::ByteArray& out, const CIRUtils::ChannelEncoding& encoding = {});

/// The bit-plane layout of method 4: 32 planes per 32-bit word of a particle, each plane
/// ceil(count / 32) words, bit (j mod 32) of word (j / 32) of plane 32c + b = bit b of word c
/// of particle j.
/// Every word of every plane is written (bits past count are 0), so planes need no clearing.
void toBitPlanes(const uint32_t* values, int64_t count, int words, uint32_t* planes);

/// The inverse of toBitPlanes for the particles [begin, end) of count: writes their words
/// (values[j * words + c]) and nothing else, so disjoint ranges may run in parallel.
void fromBitPlanes(const uint32_t* planes, int64_t count, int words, int64_t begin, int64_t end,
                   uint32_t* values);

/// Transposes a 32 x 32 bit matrix in place: afterwards bit i of rows[b] is what bit b of
/// rows[i] was. Its own inverse.
void transposeBits32(uint32_t rows[32]);

#endif
