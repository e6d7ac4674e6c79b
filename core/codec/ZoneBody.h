// Zone bodies: the quantised body (its header, the symbols that follow it, the values it
// gives) and the raw zone, shared by the compressor and the transcoder.
//
// A quantised body is the method byte 2, n (int32) [three-dimensional variant: d0, d1, d2],
// scale s, offset o, base b (int32), delta order d (byte), then the entropy-coded run-length
// symbols of the differenced integers q; value = float(q) * (1 / s) + o.
#ifndef NEX_CORE_CODEC_ZONEBODY_H
#define NEX_CORE_CODEC_ZONEBODY_H

#include "core/codec/DecodeStatus.h"
#include "core/codec/EntropyCoder.h"
#include "core/codec/ZoneContainer.h"
#include "core/util/CirArray.h"

#include <cstdint>

namespace CIRUtils {
namespace internal {

/// Offsets this far above zero decode as zero. The bound is the double 1e-20, just above
/// the float bound of constant zones: an offset of exactly 0x1E3CE508 is still zero.
constexpr double kTinyOffset = 1e-20;

/// The header of a quantised zone (after the method byte).
struct QuantisedHeader
{
    int64_t n = 0;
    int64_t dims[3] = {0, 1, 1};
    float s = 0;
    float o = 0;    ///< as stored
    int32_t base = 0;
    int d = 0;

    /// The offset the values are decoded with.
    float offset() const { return o > 0.0f && static_cast<double>(o) < kTinyOffset ? 0.0f : o; }
};

enum class HeaderRead
{
    OK,
    CUT, ///< the zone ends inside the header
    BAD, ///< a negative count or side, or a box of more values than an int32 counts
};

/// Reads the header of a quantised zone of the one- or three-dimensional variant.
template <int D>
HeaderRead readQuantisedHeader(ZoneCursor& in, QuantisedHeader& h);

/// Sizes work to the zone's n values (logging a failure).
bool sizeWork(IntArray& work, int64_t n);

/// Reads the symbol stream that fills the rest of the zone and expands h.n values with the
/// base into work, through lookup tables or (tables false) the plain tree walk. BAD_DATA when
/// the stream's header is bad, when the symbols run out before h.n values, or when a run
/// comes before any value (the values are then unknown); OUT_OF_MEMORY when the symbol
/// reader cannot be set up for want of memory.
DecodeStatus expandSymbols(const ZoneCursor& in, const QuantisedHeader& h, IntArray& work, DecodeTable& table,
                           bool tables);

/// Turns the expanded symbols in q into the zone's values: the differencing undone (the
/// fused loops when fast), then the dequantisation.
template <int D>
void reconstruct(int32_t* q, const QuantisedHeader& h, float* out, bool fast);

/// What appendQuantisedBody did.
enum class BodyWrite
{
    WRITTEN,
    TOO_WIDE,  ///< nothing appended: the differences span more than 31 bits and could not be
               ///< told from run markers
    NO_MEMORY, ///< out could not grow; it may hold part of the body
};

/// Appends the quantised body of q, the quantised integers of the box dims (one-dimensional:
/// n x 1 x 1), with scale s, stored offset o and delta order d: header, differences, base and
/// symbols. q is overwritten.
template <int D>
BodyWrite appendQuantisedBody(int32_t* q, const int64_t dims[3], float s, float o, int d, ByteArray& out);

/// Replaces out's contents with a raw zone stream of values[0, n).
bool writeRawZone(const float* values, int64_t n, ByteArray& out);

} // namespace internal
} // namespace CIRUtils

#endif
