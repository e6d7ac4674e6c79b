// Small nex files built byte by byte, and frames built in memory, for the reader and writer
// tests and the fuzz corpus generator.
//
// The byte writer knows nothing of our reader: fixtures follow the file layout (header of
// tagged fields from offset 0, marker word, chunk area, footer) so that files of versions
// our writer never produces (3 and 4, three-dimensional channel streams, old particle
// blocks in header tags 7 and 13) can be read back.
#ifndef NEX_TESTS_NEXFILE_NEXFIXTURES_H
#define NEX_TESTS_NEXFILE_NEXFIXTURES_H

#include "core/frame/CirrexFrameData.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nextest {

using Bytes = std::vector<unsigned char>;

/// Appends little-endian values.
class ByteWriter
{
public:
    template <class T>
    ByteWriter& put(T v)
    {
        return raw(&v, sizeof(T));
    }
    ByteWriter& raw(const void* data, size_t n)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }
    ByteWriter& append(const Bytes& b) { return raw(b.data(), b.size()); }
    /// int32 length and the bytes.
    ByteWriter& str(const std::string& s)
    {
        put<int32_t>(static_cast<int32_t>(s.size()));
        return raw(s.data(), s.size());
    }
    template <class T>
    void patch(size_t pos, T v)
    {
        std::memcpy(bytes.data() + pos, &v, sizeof(T));
    }
    size_t size() const { return bytes.size(); }

    Bytes bytes;
};

/// One chunk: identifier, size (int64 from version 4, int32 before), payload.
void putChunk(ByteWriter& w, int version, int32_t id, const Bytes& payload);

/// A chunk 1000 payload: groups (name, count, mask, flags) and particle bounds.
struct GroupHeader
{
    std::string name;
    int32_t count = 0;
    int32_t mask = 0;
    int32_t flags = 0;
};
Bytes groupsChunk(const std::vector<GroupHeader>& groups, const float bounds[6] = nullptr);

/// Assembles a file: header ("NEXA", the given fields, tag 0), marker word, chunk area
/// (chunks as given, then the end word unless endWord is false), footer of the version.
Bytes assembleFile(const Bytes& headerFields, const Bytes& chunkArea, int version, bool endWord = true);

/// Header tag 3 with a grid payload of the given records (identifier, payload padded to
/// whole words).
struct GridRecord
{
    int32_t channel;
    Bytes payload;
};
Bytes gridTag(const int32_t resolution[3], const std::vector<GridRecord>& records);

/// A channel stream of the three-dimensional variant for a box of values.
Bytes stream3(const std::vector<float>& values, const int32_t dims[3], int bits, int deltaOrder, int zones);
/// A channel stream of the one-dimensional variant.
Bytes stream1(const std::vector<float>& values, int bits, int deltaOrder, int zones);
/// The payload of channel 18: int64 byte count and the zlib data of the packed words.
Bytes packedColourPayload(const std::vector<uint32_t>& words);

/// One group of an old particle block (header tags 7 and 13).
struct OldGroup
{
    std::string name;
    int32_t count = 0;
    /// Channels with their values, count x words 32-bit words per channel.
    std::vector<std::pair<int, std::vector<uint32_t>>> channels;
    bool haveFlags = false;
    int32_t flags = 0;
    /// Identifiers written as an entropy-coded sub-block of deltas.
    std::vector<int64_t> ids;
    bool haveExtra = false;
    uint8_t extra[8] = {};
};
/// The payload of tag 7 (raw pool) or 13 (compressed pool; channel streams store the
/// components one after another).
Bytes oldParticleBlock(const std::vector<OldGroup>& groups, bool compressed);

/// A deterministic sequence of floats in [lo, hi).
std::vector<float> ramp(size_t n, float lo, float hi, uint32_t seed);

/// A frame made in memory with decoded channels, as a VDB import or a computation leaves it.
std::unique_ptr<CirrexFrameData> makeFrame(int nx, int ny, int nz);
/// Gives the frame a decoded channel (and its tag bit).
void setDecodedChannel(CirrexFrameData& frame, int ch, const std::vector<float>& values);
/// The decoded values of a channel (decoding on demand); empty when it has none.
std::vector<float> channelValues(CirrexFrameData& frame, int ch);
/// The decoded bytes of a particle channel; empty when it has none.
Bytes particleBytes(CirrexFrameData::PGroup& group, int ch);

/// Bit patterns of floats, so that comparisons are exact (NaN and -0 included).
std::vector<uint32_t> bitsOf(const std::vector<float>& values);

} // namespace nextest

#endif
