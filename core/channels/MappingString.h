// Channel-mapping strings: the text form of a mapping list that frames, loaders and hosts
// pass around. Each entry is the decimal channel, ",", the name and ";" ("%d,%s;"), with
// nothing between entries: "2,density;1,temperature;4,vel(x);". Scales are not written.
#ifndef NEX_CORE_CHANNELS_MAPPINGSTRING_H
#define NEX_CORE_CHANNELS_MAPPINGSTRING_H

#include "core/channels/ChannelNames.h"
#include "core/util/CirString.h"

namespace CacheIO {

/// Appends the entries of text to out, in order, each with scale 1. The channel is the
/// text before the next ",", read as atoi reads (leading blanks, optional sign, digits;
/// none gives 0; out-of-range values saturate). The name is the text up to the next ";",
/// byte for byte. A text that ends inside an entry: an entry whose "," was reached keeps
/// the rest of the text as its name; a trailing piece without "," is dropped. Null or
/// empty text appends nothing. Returns 1.
int parseMappingString(const char* text, GridMappingList& out);

/// Sets out to the entries of list in order. Returns 1.
int composeMappingString(const GridMappingList& list, CIRUtils::CirString& out);

/// The mapping string of defaultNativeMappings: the default of frames that have no file.
CIRUtils::CirString nativeDefaultMappingString();

/// The caller-buffer rule of the loader's string exports: with size > 0, copies text (null
/// meaning "") up to its end or size - 1 characters and a terminating zero; with size <= 0
/// (or a null buffer) writes nothing. Returns 1 when the whole text fitted, else 0.
int copyToCallerBuffer(const char* text, char* buffer, int size);

/// Composes the mapping string of the count pairs (channels[i], names[i]) into buffer by
/// the caller-buffer rule; a null name counts as "", count <= 0 (or null channels) gives
/// the empty string. Returns 1 or 0 as copyToCallerBuffer.
int composeChannelMappingsToBuffer(char* buffer, int bufferSize, const int* channels,
                                   const char* const* names, int count);

/// Entry index (from 0) of the mapping string text: -1 without writing anything when index
/// is not an entry; otherwise its channel goes to channelOut (when not null), its name to
/// nameBuffer by the caller-buffer rule, and the result is 1 or 0 as copyToCallerBuffer.
int decomposeChannelMappingsString(int* channelOut, char* nameBuffer, int nameBufferSize,
                                   const char* text, int index);

} // namespace CacheIO

#endif
