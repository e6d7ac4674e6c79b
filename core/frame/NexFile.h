// The nex cache file: byte layout constants shared by the reader and the writer, and the
// writer's encoding settings.
//
// A file has three regions: a header of tagged fields from offset 0 ("NEXA", fields, int32 0),
// a chunk area (groups, text, particle data, channel ranges and offsets, ended by 9999999)
// whose start the footer gives, and a 20-byte footer (int64 data offset, int32 version,
// "NEXA2CIR"). Files of version 3 and older keep an int32 data offset at end - 16 and int32
// chunk sizes; versions 3 and 4 hold three-dimensional channel streams.
#ifndef NEX_CORE_FRAME_NEXFILE_H
#define NEX_CORE_FRAME_NEXFILE_H

#include <climits>
#include <cstdint>
#include <cstdio>

namespace nexfile {

constexpr char kHeaderMagic[4] = {'N', 'E', 'X', 'A'};
constexpr char kFooterMagic[8] = {'N', 'E', 'X', 'A', '2', 'C', 'I', 'R'};

/// Versions named by the feature they introduced.
constexpr int32_t kVersionChunksAfterGroups = 3; ///< chunks beyond 1000 are read
constexpr int32_t kVersionInt64Sizes = 4;        ///< int64 data offset and chunk sizes
constexpr int32_t kVersionLinearStreams = 5;     ///< one-dimensional channel streams
constexpr int32_t kVersionWritten = 5;

/// Fields of the header: an int32 tag, then the payload. Tag 0, a negative tag or one above
/// kLastHeaderTag ends the header; the reader takes the others in any order.
enum HeaderTag : int32_t {
    kTagEndOfHeader = 0,
    kTagFrameTag = 1,            ///< uint32 tag word
    kTagTransform = 2,           ///< 12 floats
    kTagGrid = 3,                ///< resolution, payload words, the channel records
    kTagFrameNumber = 4,
    kTagTimeStep = 5,
    kTagAuxTransform = 6,        ///< the first auxiliary transform (read only)
    kTagOldParticles = 7,        ///< old particle block of raw values (read only)
    kTagInfoTimeFloat = 8,       ///< the info time as a float (read only)
    kTagInfoIndex = 9,           ///< info index, then the info float
    kTagInfoTimes = 10,          ///< info time, then info value A (doubles)
    kTagAuxTransforms = 11,      ///< the three auxiliary transforms, then the info word
    kTagInfoBlock = 12,          ///< byte count, then the info block
    kTagOldParticleStreams = 13, ///< old particle block of channel streams (read only)
    kLastHeaderTag = 13,
};

/// Sub-blocks that follow each group of an old particle block.
enum OldGroupBlock : int32_t {
    kOldGroupEnd = 0,
    kOldGroupFlags = 1,
    kOldGroupIds = 2,   ///< byte count, then coded identifier deltas
    kOldGroupExtra = 3, ///< the group's 8 extra bytes
};

constexpr int32_t kMarkerWord = 13;          ///< after the header; its position is the data offset
constexpr int32_t kAfterGroupsWord = 100000; ///< written after chunk 1000
constexpr int32_t kEndOfChunks = 9999999;

enum Chunk : int32_t {
    kChunkGroups = 1000,
    kChunkInfoText = 1001,
    kChunkParticles = 1002,
    kChunkRanges = 1003,
    kChunkOffsets = 1004,
};

constexpr int kInfoBlockSize = 392;

/// Bytes of the footer: int64 data offset, int32 version, magic; files of version 3 and
/// older keep an int32 data offset.
constexpr int64_t kFooterSize = 20;
constexpr int64_t kOldFooterSize = 16;

/// A failed read, seek or write inside the reader or the writer; the message was reported
/// where it was thrown. Never leaves ImportNex or ExportNex.
struct IOErrException
{
    int error = 0; ///< the system's error number of a failed write or seek (0: none)
};

/// Writes length bytes in pieces of at most 1 MiB; a piece that is not written whole reports
/// "WriteCacheData failed, expected %d, got %d\n" and throws IOErrException.
void WriteCacheData(const void* data, int64_t length, FILE* file);

/// Quantisation of grid channels the writer has to encode (decoded channels without a
/// stored record): bits per value (20 or more stores raw floats; below 1 counts as 1) and
/// delta order (0 to 255).
struct WriteSettings
{
    int bits = 16;
    int deltaOrder = 1;
};

/// The process-wide settings used by ExportNex.
WriteSettings writeSettings();
void setWriteSettings(const WriteSettings& settings);

/// What the reader accepts. A few bytes of constant streams or zipped constants can rightly
/// describe millions of particles, so no count is implausible for a file's size; a program
/// that opens files from sources it does not trust (or a fuzzer) can bound the particles of
/// a group instead. A larger group fails the read as a broken file (4).
struct ReadLimits
{
    int64_t maxParticlesPerGroup = INT32_MAX;
};

/// The process-wide limits used by ImportNex.
ReadLimits readLimits();
void setReadLimits(const ReadLimits& limits);

} // namespace nexfile

#endif
