// The container of a channel stream: its tags, the zone methods, the zone tables, and the
// little-endian readers and writers of stream bytes.
//
// A channel stream starts with a 16-bit tag: kTagSingleZone is a single zone whose body
// follows; kTagZoned and kTagZonedAlt are zoned: Z (uint16), Z first output indices (int32),
// Z zone starts (int32, from the end of the two tables), then the zone streams.
#ifndef NEX_CORE_CODEC_ZONECONTAINER_H
#define NEX_CORE_CODEC_ZONECONTAINER_H

#include "core/codec/DecodeStatus.h"
#include "core/util/CirArray.h"

#include <cstdint>
#include <cstring>

namespace CIRUtils {

/// Stream tags.
constexpr uint16_t kTagSingleZone = 0xFC01;
constexpr uint16_t kTagZoned = 0xFC02;
constexpr uint16_t kTagZonedAlt = 0xFC03;

/// Zone methods.
enum ZoneMethod : uint8_t
{
    ZONE_RAW = 0,
    ZONE_CONSTANT = 1,
    ZONE_QUANTISED = 2,
};

namespace internal {

/// Reads little-endian values from a zone's bytes, never past its end.
struct ZoneCursor
{
    const uint8_t* in_next;
    const uint8_t* in_end;

    bool has(int64_t n) const { return n >= 0 && in_end - in_next >= n; }
    template <class T>
    bool get(T& v)
    {
        if (!has(sizeof(T))) return false;
        std::memcpy(&v, in_next, sizeof(T));
        in_next += sizeof(T);
        return true;
    }
};

/// Appends little-endian values to a byte array and remembers whether every append fit (a
/// failed growth empties a CirArray, so later appends must not pretend to continue it).
class ByteWriter
{
public:
    explicit ByteWriter(ByteArray& out) : mOut(out) {}

    template <class T>
    void put(T v)
    {
        bytes(&v, sizeof(T));
    }
    void bytes(const void* data, int64_t n)
    {
        if (!mOk || n <= 0) return;
        const int64_t at = mOut.count;
        if (!mOut.setSize(at + n, nullptr, false)) {
            mOk = false;
            return;
        }
        std::memcpy(mOut.data + at, data, static_cast<size_t>(n));
    }
    bool ok() const { return mOk; }

private:
    ByteArray& mOut;
    bool mOk = true;
};

/// Where one zone of a channel stream lies.
struct ZoneSpan
{
    int64_t start; ///< from the stream's first byte
    int64_t size;
    int64_t first; ///< first output index
    int64_t count; ///< values it may write
};

/// Reads and checks the container of a channel stream. Single zone: one span holding the
/// whole stream. Zoned: the spans of the tables, which must lie in the stream and the output
/// and must not decrease. bytesConsumed receives the header bytes read. OUTPUT_TOO_SMALL
/// when a zone starts beyond the output, BAD_DATA for any other fault of the tables.
DecodeStatus readContainer(const uint8_t* bytes, int64_t size, int64_t expectedCount, CirArray<ZoneSpan>& spans,
                   int64_t& bytesConsumed);

/// Writes a zoned container of tag around the zone streams (firsts: first output index of
/// each). Replaces out's contents.
bool writeZoned(uint16_t tag, const CirArray<ByteArray>& streams, const int64_t* firsts, ByteArray& out);

/// Replaces out's contents with the stream of a channel without values: zoned, no zones.
bool writeEmptyStream(ByteArray& out);

} // namespace internal
} // namespace CIRUtils

#endif
