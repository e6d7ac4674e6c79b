/*
 * Reads and writes the quantised body of a zone for both variants, with D (1 or 3) choosing
 * whether the header holds one count or three box sides. Decoding runs readQuantisedHeader, then
 * sizeWork and expandSymbols to fill an integer array, then reconstruct to undo the differencing
 * and dequantise into floats. Encoding runs appendQuantisedBody, which differences the integers,
 * shifts them by their minimum and entropy-codes run-length symbols after the header; writeRawZone
 * writes floats as they are.
 */
#include "core/codec/ZoneBody.h"

#include "core/codec/Differencing.h"
#include "core/codec/RunLength.h"
#include "core/util/Report.h"

#include <algorithm>
#include <limits>

namespace CIRUtils {
namespace internal {

template <int D>
HeaderRead
readQuantisedHeader(ZoneCursor& in, QuantisedHeader& h)
{
    if (D == 1) {
        int32_t n;
        if (!in.get(n)) return HeaderRead::CUT;
        h.n = n;
        h.dims[0] = n;
        h.dims[1] = h.dims[2] = 1;
    } else {
        int32_t box[3];
        if (!in.get(box[0]) || !in.get(box[1]) || !in.get(box[2])) return HeaderRead::CUT;
        for (int a = 0; a < 3; ++a) h.dims[a] = box[a];
    }
    uint8_t d = 0;
    // Every field is read before any check, so a header cut short reports CUT even when its count
    // is already negative.
    if (!in.get(h.s) || !in.get(h.o) || !in.get(h.base) || !in.get(d)) return HeaderRead::CUT;
    h.d = d;
    if (D == 1 && h.n < 0) return HeaderRead::BAD;
    if (D == 3) {
        if (h.dims[0] < 0 || h.dims[1] < 0 || h.dims[2] < 0) return HeaderRead::BAD;
        // Sides are int32 values widened to int64, so the slice cannot overflow, and the division
        // bounds slice times the third side by int32 without multiplying. Example: 2000 x 2000 x
        // 600 gives a slice of 4,000,000 against 2147483647 / 600 = 3,579,139, so BAD. A third
        // side of zero skips the division and gives n = 0.
        const int64_t slice = h.dims[0] * h.dims[1];
        if (h.dims[2] != 0 && slice > std::numeric_limits<int32_t>::max() / h.dims[2]) {
            return HeaderRead::BAD;
        }
        h.n = slice * h.dims[2];
    }
    return HeaderRead::OK;
}

bool
sizeWork(IntArray& work, int64_t n)
{
    if (n > std::numeric_limits<int>::max() || !work.setSize(static_cast<int>(n), nullptr, true)) {
        report("Can't allocate %d MB for decompression", static_cast<int>(n / 1048576));
        return false;
    }
    return true;
}

DecodeStatus
expandSymbols(const ZoneCursor& in, const QuantisedHeader& h, IntArray& work, DecodeTable& table,
              bool tables)
{
    // An empty zone reads no symbols, so its stream may hold none.
    if (h.n == 0) return DecodeStatus::OK;
    CoderState coder;
    const DecodeStatus setUp = InitDecoder(coder, in.in_next, in.in_end);
    if (setUp != DecodeStatus::OK) return setUp;
    if (tables) {
        int64_t written = 0;
        const ExpandStatus status =
            DecodeAndExpandFast(coder, table, work.data, h.n, h.base, &written);
        return expandSucceeded(status) && written == h.n ? DecodeStatus::OK : DecodeStatus::BAD_DATA;
    }
    // The reference walk does not say how far it got: look at the first symbol first.
    CoderState peek;
    // The peek has a coder of its own set up from the same start, so coder still begins at the
    // first symbol for the full walk below.
    const DecodeStatus peekSetUp = InitDecoder(peek, in.in_next, in.in_end);
    if (peekSetUp != DecodeStatus::OK) return peekSetUp;
    if (ReadSymbol(peek) < 0) return DecodeStatus::BAD_DATA;
    return expandSucceeded(DecodeAndExpand(coder, work.data, h.n, h.base)) ? DecodeStatus::OK
                                                                          : DecodeStatus::BAD_DATA;
}

template <int D>
void
reconstruct(int32_t* q, const QuantisedHeader& h, float* out, bool fast)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    const float r = 1.0f / h.s;
    const float o = h.offset();
    if (D == 1) {
        // The fast one-dimensional path leaves the last step to sumAndDequantise and returns, so
        // the dequantise at the end runs only on the other paths.
        if (fast && h.d >= 1) {
            undoDifferences1(u, h.n, h.d, 2);
            sumAndDequantise(q, h.n, r, o, out);
            return;
        }
        undoDifferences1(u, h.n, h.d, 1);
    } else if (fast) {
        undoDifferences3(u, h.dims, h.d);
    } else {
        undoDifferences3Reference(u, h.dims, h.d);
    }
    dequantise(q, h.n, r, o, out);
}

template <int D>
BodyWrite
appendQuantisedBody(int32_t* q, const int64_t dims[3], float s, float o, int d, ByteArray& out)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    const int64_t n = dims[0] * dims[1] * dims[2];
    if (D == 1) {
        applyDifferences1(u, n, d);
    } else {
        applyDifferences3(u, dims, d);
    }
    int32_t lo = q[0], hi = q[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, q[i]);
        hi = std::max(hi, q[i]);
    }
    // The span is taken in int64: for example lo = -2147483648 and hi = 0 give 2147483648, one
    // above the int32 maximum, so nothing is appended.
    if (static_cast<int64_t>(hi) - lo > std::numeric_limits<int32_t>::max()) return BodyWrite::TOO_WIDE;
    ByteWriter w(out);
    w.put<uint8_t>(ZONE_QUANTISED);
    if (D == 1) {
        w.put<int32_t>(static_cast<int32_t>(n));
    } else {
        for (int a = 0; a < 3; ++a) w.put<int32_t>(static_cast<int32_t>(dims[a]));
    }
    w.put<float>(s);
    w.put<float>(o);
    w.put<int32_t>(lo);
    w.put<uint8_t>(static_cast<uint8_t>(d));
    if (!w.ok()) return BodyWrite::NO_MEMORY;
    // Subtracting lo puts every value in [0, 2147483647], the range checked above; lo itself is
    // stored as the header's base.
    for (int64_t i = 0; i < n; ++i) u[i] -= static_cast<uint32_t>(lo);
    // Compaction writes over q in place and returns the number of symbols h that the encoder then
    // reads.
    const int64_t h = RunLengthCompact(q, q, n, 4);
    CoderState coder;
    return Encode(coder, q, static_cast<uint64_t>(h), out) > 0 ? BodyWrite::WRITTEN : BodyWrite::NO_MEMORY;
}

bool
writeRawZone(const float* values, int64_t n, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    ByteWriter w(out);
    w.put<uint16_t>(kTagSingleZone);
    w.put<uint8_t>(ZONE_RAW);
    w.put<int32_t>(static_cast<int32_t>(n));
    w.bytes(values, n * 4);
    return w.ok();
}

// The templates are defined only here, so these explicit instantiations are what other files link
// against.
template HeaderRead readQuantisedHeader<1>(ZoneCursor&, QuantisedHeader&);
template HeaderRead readQuantisedHeader<3>(ZoneCursor&, QuantisedHeader&);
template void reconstruct<1>(int32_t*, const QuantisedHeader&, float*, bool);
template void reconstruct<3>(int32_t*, const QuantisedHeader&, float*, bool);
template BodyWrite appendQuantisedBody<1>(int32_t*, const int64_t[3], float, float, int, ByteArray&);
template BodyWrite appendQuantisedBody<3>(int32_t*, const int64_t[3], float, float, int, ByteArray&);

} // namespace internal
} // namespace CIRUtils
