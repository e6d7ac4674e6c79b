#include "core/codec/SGCompressor.h"

#include "core/codec/EntropyCoder.h"
#include "core/codec/RunLength.h"
#include "core/util/Report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CIRUtils {
namespace {

/// Fresh working room per job and call: enough for a typical zone without growing.
constexpr int kScratchInts = 100000;
/// A job keeps a grown work array between calls up to this size (16 MB); larger ones go.
constexpr int kScratchKeepInts = 1 << 22;
/// Zones whose values lie closer together than this (the float 0x1E3CE508) are constants.
constexpr float kTinyRange = 1e-20f;
/// Offsets this far above zero decode as zero. The bound is the double 1e-20, just above
/// the float bound: an offset of exactly 0x1E3CE508 is still zero.
constexpr double kTinyOffset = 1e-20;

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

bool
isInfOrNan(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x7F800000u) == 0x7F800000u;
}

/// The quantised integer of x = (value - minimum) * s. Values far outside a preset range
/// saturate, and a product that is not a number (an infinite range times a zero scale)
/// counts as 0, instead of converting out of range.
int32_t
quantise(float x)
{
    const float q = std::roundf(x);
    if (q >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (q >= -2147483648.0f) return static_cast<int32_t>(q);
    return q < 0.0f ? std::numeric_limits<int32_t>::min() : 0;
}

// ---------------------------------------------------------------------------------------------
// Differencing. The sums wrap around in 32 bits, so they run on unsigned integers.

/// Undoes the one-dimensional differencing, passes p = d .. last (prefix sums from p).
void
undoDifferences1(uint32_t* u, int64_t n, int d, int last)
{
    for (int p = d; p >= last; --p) {
        if (p >= n) continue;
        uint32_t acc = u[p - 1];
        for (int64_t j = p; j < n; ++j) {
            acc += u[j];
            u[j] = acc;
        }
    }
}

/// Undoes the three-dimensional differencing: for p = d .. 1, along axis 0, 1 and 2, prefix
/// sums from p on every line of the box. Lines of one axis are independent, so rows and
/// slices are added whole.
void
undoDifferences3(uint32_t* u, const int64_t dims[3], int d)
{
    const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
    // A box without values has nothing to sum, however long its other sides (which would
    // otherwise count the lines of an empty box).
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const int64_t slice = d0 * d1;
    for (int p = d; p >= 1; --p) {
        if (p < d0) {
            for (int64_t line = 0; line < d1 * d2; ++line) {
                uint32_t* e = u + line * d0;
                uint32_t acc = e[p - 1];
                for (int64_t k = p; k < d0; ++k) {
                    acc += e[k];
                    e[k] = acc;
                }
            }
        }
        if (p < d1) {
            for (int64_t z = 0; z < d2; ++z) {
                uint32_t* s = u + z * slice;
                for (int64_t k = p; k < d1; ++k) {
                    uint32_t* row = s + k * d0;
                    const uint32_t* prev = row - d0;
                    for (int64_t x = 0; x < d0; ++x) row[x] += prev[x];
                }
            }
        }
        if (p < d2) {
            for (int64_t k = p; k < d2; ++k) {
                uint32_t* s = u + k * slice;
                const uint32_t* prev = s - slice;
                for (int64_t i = 0; i < slice; ++i) s[i] += prev[i];
            }
        }
    }
}

/// The same, one element at a time along each line as the format describes it: the reference
/// for the loops above.
void
undoDifferences3Reference(uint32_t* u, const int64_t dims[3], int d)
{
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0) return;
    const int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (int p = d; p >= 1; --p) {
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            for (int64_t j = 0; j < dims[b]; ++j) {
                for (int64_t i = 0; i < dims[c]; ++i) {
                    uint32_t* line = u + j * stride[b] + i * stride[c];
                    for (int64_t k = p; k < dims[a]; ++k) {
                        line[k * stride[a]] += line[(k - 1) * stride[a]];
                    }
                }
            }
        }
    }
}

/// The encoders' differencing, the exact inverse of the functions above. One-dimensional:
/// d times, q[k] -= q[k-1] from the end down to the pass number.
void
applyDifferences1(uint32_t* u, int64_t n, int d)
{
    for (int r = 0; r < d; ++r) {
        for (int64_t k = n - 1; k >= r + 1; --k) u[k] -= u[k - 1];
    }
}

/// Three-dimensional: for p = 1 .. d, along axis 2, 1 and 0, every line from its end down to
/// p.
void
applyDifferences3(uint32_t* u, const int64_t dims[3], int d)
{
    const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const int64_t slice = d0 * d1;
    for (int p = 1; p <= d; ++p) {
        for (int64_t k = d2 - 1; k >= p; --k) {
            uint32_t* s = u + k * slice;
            const uint32_t* prev = s - slice;
            for (int64_t i = 0; i < slice; ++i) s[i] -= prev[i];
        }
        for (int64_t z = 0; z < d2; ++z) {
            uint32_t* s = u + z * slice;
            for (int64_t k = d1 - 1; k >= p; --k) {
                uint32_t* row = s + k * d0;
                const uint32_t* prev = row - d0;
                for (int64_t x = 0; x < d0; ++x) row[x] -= prev[x];
            }
        }
        for (int64_t line = 0; line < d1 * d2; ++line) {
            uint32_t* e = u + line * d0;
            for (int64_t k = d0 - 1; k >= p; --k) e[k] -= e[k - 1];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dequantisation: value = float(q) * r + o in single precision, the product rounded before
// the sum (this file is compiled without contraction into fused multiply-adds).

void
dequantise(const int32_t* q, int64_t n, float r, float o, float* out)
{
    for (int64_t i = 0; i < n; ++i) {
        const float product = static_cast<float>(q[i]) * r;
        out[i] = product + o;
    }
}

/// The last one-dimensional differencing pass (prefix sums from 1, that is running totals
/// from the first value) and the dequantisation in one sweep.
void
sumAndDequantise(const int32_t* q, int64_t n, float r, float o, float* out)
{
    int64_t i = 0;
    uint32_t acc = 0;
#if defined(__SSE2__)
    // Four running totals at a time: two shifted adds give the totals within the group, the
    // last total of the group before is added to all four. Conversion, product and sum are
    // the scalar operations lane by lane (no fused multiply-add), so the values are the same.
    const __m128 vr = _mm_set1_ps(r);
    const __m128 vo = _mm_set1_ps(o);
    __m128i carry = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, carry);
        carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(x), vr);
        _mm_storeu_ps(out + i, _mm_add_ps(product, vo));
    }
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < n; ++i) {
        acc += static_cast<uint32_t>(q[i]);
        const float product = static_cast<float>(static_cast<int32_t>(acc)) * r;
        out[i] = product + o;
    }
}

// ---------------------------------------------------------------------------------------------
// Quantised zones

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
    if (!in.get(h.s) || !in.get(h.o) || !in.get(h.base) || !in.get(d)) return HeaderRead::CUT;
    h.d = d;
    if (D == 1 && h.n < 0) return HeaderRead::BAD;
    if (D == 3) {
        if (h.dims[0] < 0 || h.dims[1] < 0 || h.dims[2] < 0) return HeaderRead::BAD;
        const int64_t slice = h.dims[0] * h.dims[1];
        if (h.dims[2] != 0 && slice > std::numeric_limits<int32_t>::max() / h.dims[2]) {
            return HeaderRead::BAD;
        }
        h.n = slice * h.dims[2];
    }
    return HeaderRead::OK;
}

/// Sizes work to the zone's n values (logging a failure).
bool
sizeWork(IntArray& work, int64_t n)
{
    if (n > std::numeric_limits<int>::max() || !work.setSize(static_cast<int>(n), nullptr, true)) {
        report("Can't allocate %d MB for decompression", static_cast<int>(n / 1048576));
        return false;
    }
    return true;
}

/// Reads the symbol stream that fills the rest of the zone and expands h.n values with the
/// base into work. Fails when the stream's header is bad, when the symbols run out before
/// h.n values, or when a run comes before any value (the values are then unknown).
bool
expandSymbols(const ZoneCursor& in, const QuantisedHeader& h, IntArray& work, DecodeTable& table,
              bool tables)
{
    if (h.n == 0) return true;
    CoderState coder;
    if (!InitDecoder(coder, in.in_next, in.in_end)) return false;
    if (tables) {
        int64_t written = 0;
        const ExpandStatus status =
            DecodeAndExpandFast(coder, table, work.data, h.n, h.base, &written);
        return expandSucceeded(status) && written == h.n;
    }
    // The reference walk does not say how far it got: look at the first symbol first.
    CoderState peek;
    if (!InitDecoder(peek, in.in_next, in.in_end) || ReadSymbol(peek) < 0) return false;
    return expandSucceeded(DecodeAndExpand(coder, work.data, h.n, h.base));
}

/// Turns the expanded symbols in work into the zone's values.
template <int D>
void
reconstruct(int32_t* q, const QuantisedHeader& h, float* out, bool fast)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    const float r = 1.0f / h.s;
    const float o = h.offset();
    if (D == 1) {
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

/// Appends the one-dimensional quantised body of q[0, n) (scale s, stored offset o, delta
/// order d): header, differences, base and symbols. q is overwritten. False when the
/// differences span more than 31 bits (they could not be told from run markers) or memory
/// runs out; out then holds a partial zone.
bool
appendQuantisedBody1(int32_t* q, int64_t n, float s, float o, int d, ByteArray& out)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    ByteWriter w(out);
    w.put<uint8_t>(ZONE_QUANTISED);
    w.put<int32_t>(static_cast<int32_t>(n));
    w.put<float>(s);
    w.put<float>(o);
    applyDifferences1(u, n, d);
    int32_t lo = q[0], hi = q[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, q[i]);
        hi = std::max(hi, q[i]);
    }
    if (static_cast<int64_t>(hi) - lo > std::numeric_limits<int32_t>::max()) return false;
    w.put<int32_t>(lo);
    w.put<uint8_t>(static_cast<uint8_t>(d));
    if (!w.ok()) return false;
    for (int64_t i = 0; i < n; ++i) u[i] -= static_cast<uint32_t>(lo);
    const int64_t h = RunLengthCompact(q, q, n, 4);
    CoderState coder;
    return Encode(coder, q, static_cast<uint64_t>(h), out) > 0;
}

/// Replaces out's contents with a raw zone stream of values[0, n).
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

// ---------------------------------------------------------------------------------------------
// Containers

/// Replaces out's contents with the stream of a channel without values: zoned, no zones.
bool
writeEmptyStream(ByteArray& out)
{
    out.setSize(0, nullptr, true);
    ByteWriter w(out);
    w.put<uint16_t>(kTagZoned);
    w.put<uint16_t>(0);
    return w.ok();
}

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
/// and must not decrease. bytesConsumed receives the header bytes read.
bool
readContainer(const uint8_t* bytes, int64_t size, int64_t expectedCount, CirArray<ZoneSpan>& spans,
              int64_t& bytesConsumed)
{
    spans.setSize(0, nullptr, true);
    bytesConsumed = 0;
    if (bytes == nullptr || size < 2 || expectedCount < 0) return false;
    uint16_t tag;
    std::memcpy(&tag, bytes, 2);
    bytesConsumed = 2;
    if (tag == kTagSingleZone) {
        if (!spans.setSize(1, nullptr, true)) return false;
        spans[0] = ZoneSpan{0, size, 0, expectedCount};
        return true;
    }
    if ((tag != kTagZoned && tag != kTagZonedAlt) || size < 4) return false;
    uint16_t Z;
    std::memcpy(&Z, bytes + 2, 2);
    bytesConsumed = 4;
    const int64_t tables = 4 + 8 * static_cast<int64_t>(Z);
    if (size < tables || !spans.setSize(Z, nullptr, true)) return false;
    const int64_t body = size - tables;
    for (int i = 0; i < Z; ++i) {
        int32_t f, s;
        std::memcpy(&f, bytes + 4 + 4 * i, 4);
        std::memcpy(&s, bytes + 4 + 4 * static_cast<int64_t>(Z) + 4 * i, 4);
        if (s < 0 || s >= body || f < 0 || f >= expectedCount) return false;
        // Zones follow one another: a decreasing table would make them overlap.
        if (i > 0 && (tables + s < spans[i - 1].start || f < spans[i - 1].first)) return false;
        spans[i] = ZoneSpan{tables + s, 0, f, 0};
    }
    bytesConsumed = tables;
    for (int i = 0; i < Z; ++i) {
        const int64_t nextStart = i + 1 < Z ? spans[i + 1].start : size;
        const int64_t nextFirst = i + 1 < Z ? spans[i + 1].first : expectedCount;
        spans[i].size = nextStart - spans[i].start;
        spans[i].count = nextFirst - spans[i].first;
    }
    return true;
}

/// Writes a zoned container of tag around the zone streams (firsts: first output index of
/// each). Replaces out's contents.
bool
writeZoned(uint16_t tag, const CirArray<ByteArray>& streams, const int64_t* firsts, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    const int Z = streams.count;
    if (Z > 0xFFFF) return false;
    const int64_t tables = 4 + 8 * static_cast<int64_t>(Z);
    int64_t body = 0;
    for (int i = 0; i < Z; ++i) body += streams[i].count;
    if (body > std::numeric_limits<int32_t>::max() || !out.setSize(tables + body, nullptr, true)) {
        return false;
    }
    char* p = out.data;
    const uint16_t z16 = static_cast<uint16_t>(Z);
    std::memcpy(p, &tag, 2);
    std::memcpy(p + 2, &z16, 2);
    int64_t offset = 0;
    for (int i = 0; i < Z; ++i) {
        const int32_t f = static_cast<int32_t>(firsts[i]);
        const int32_t s = static_cast<int32_t>(offset);
        std::memcpy(p + 4 + 4 * static_cast<int64_t>(i), &f, 4);
        std::memcpy(p + 4 + 4 * static_cast<int64_t>(Z) + 4 * i, &s, 4);
        if (streams[i].count > 0) {
            std::memcpy(p + tables + offset, streams[i].data, static_cast<size_t>(streams[i].count));
        }
        offset += streams[i].count;
    }
    return true;
}

} // namespace

////////////////////////////////////////

template <int D>
SGCompressor<D>::SGCompressor(int threads_, NumaTopology* topology_, CirArray<bool>* enabledNodes_)
    : CirParallel(nullptr), threads(threads_), topology(topology_), enabledNodes(enabledNodes_)
{
}

template <int D>
SGCompressor<D>::~SGCompressor()
{
    zones.release();
    zoneBuffers.release();
    scratch.release();
    mTables.release();
}

template <int D>
bool
SGCompressor<D>::decodeZone(Zone& zone, IntArray& work, DecodeTable& table)
{
    const int64_t left = zone.size - zone.bytesRead;
    ZoneCursor in{zone.readPos, zone.readPos + (left > 0 ? left : 0)};
    uint8_t method;
    if (!in.get(method)) return false;
    switch (method) {
    case ZONE_RAW: {
        int32_t n;
        if (!in.get(n) || n < 0 || n > zone.valueCount) return false;
        if (!in.has(static_cast<int64_t>(n) * 4)) return false;
        if (n > 0) std::memcpy(zone.values, in.in_next, static_cast<size_t>(n) * 4);
        in.in_next += static_cast<int64_t>(n) * 4;
        break;
    }
    case ZONE_CONSTANT: {
        int32_t n;
        float v;
        if (!in.get(n) || !in.get(v) || n < 0 || n > zone.valueCount) return false;
        std::fill(zone.values, zone.values + n, v);
        break;
    }
    case ZONE_QUANTISED: {
        QuantisedHeader h;
        const HeaderRead header = readQuantisedHeader<D>(in, h);
        if (header == HeaderRead::CUT) report("Can't allocate %d MB for decompression", 0);
        if (header != HeaderRead::OK) return false;
        // Checked before anything is sized for n: a zone never writes beyond its range.
        if (h.n > zone.valueCount) return false;
        if (!sizeWork(work, h.n)) return false;
        if (!expandSymbols(in, h, work, table, mTableDecoding)) return false;
        reconstruct<D>(work.data, h, zone.values, mTableDecoding);
        in.in_next = in.in_end;
        break;
    }
    default:
        return false;
    }
    zone.bytesRead += in.in_next - zone.readPos;
    return true;
}

template <int D>
bool
SGCompressor<D>::decompress(const void* stream, int64_t size, float* out, int64_t expectedCount)
{
    bytesConsumed = 0;
    readPos = static_cast<const uint8_t*>(stream);
    initThreads(threads, topology, enabledNodes);
    const int jobs = numThreads > 0 ? numThreads : 1;
    if (!scratch.setSize(jobs, nullptr, true) || !mTables.setSize(jobs, nullptr, true)) {
        return false;
    }
    for (int i = 0; i < jobs; ++i) {
        // Working room for a typical zone; larger zones grow their job's array, and only
        // moderate growth is kept for the next call.
        IntArray& work = scratch[i];
        if (work.capacity < kScratchInts || work.capacity > kScratchKeepInts) {
            work.release();
            work.setSize(kScratchInts, nullptr, true);
        }
        work.setSize(0, nullptr, true);
    }
    if (out == nullptr && expectedCount > 0) return false;

    const uint8_t* bytes = static_cast<const uint8_t*>(stream);
    CirArray<ZoneSpan> spans;
    if (!readContainer(bytes, size, expectedCount, spans, bytesConsumed)) return false;
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(spans.count, nullptr, true) ||
        !mZoneOk.setSize(spans.count, nullptr, true)) {
        return false;
    }
    for (int i = 0; i < spans.count; ++i) {
        Zone& zone = zones[i];
        zone.readPos = bytes + spans[i].start;
        zone.values = out + spans[i].first;
        zone.size = spans[i].size;
        zone.valueCount = spans[i].count;
        // Step over the zone stream's own 01 FC (for a single zone: the stream's tag).
        zone.bytesRead = 2;
        zone.readPos += 2;
        mZoneOk[i] = 0;
    }
    if (zones.count == 1 && (bytes[0] | bytes[1] << 8) == kTagSingleZone) {
        // A single zone decodes on the calling thread.
        mZoneOk[0] = decodeZone(zones[0], scratch[0], mTables[0]) ? 1 : 0;
    } else if (zones.count > 0) {
        runJobs(1);
    }
    for (int i = 0; i < zones.count; ++i) {
        if (!mZoneOk[i]) return false;
    }
    return true;
}

template <int D>
void
SGCompressor<D>::process(Job& job)
{
    if (job.pass != 0 && job.pass != 1) return;
    const int stride = numThreads > 0 ? numThreads : 1;
    for (int i = job.index; i < zones.count; i += stride) {
        Zone& zone = zones[i];
        if (job.pass == 0) {
            mZoneOk[i] = compressZone(zone) ? 1 : 0;
            // The entropy coder reserves room generously; many small zones must not each
            // keep it until the container is written.
            ByteArray& buffer = *zone.output;
            if (buffer.capacity - buffer.count > 4096) {
                ByteArray tight(buffer);
                buffer.release();
                if (!buffer.assign(tight)) mZoneOk[i] = 0;
            }
            zone.quantised.release();
        } else {
            mZoneOk[i] = decodeZone(zone, scratch[job.index], mTables[job.index]) ? 1 : 0;
        }
    }
}

template <int D>
bool
SGCompressor<D>::compressZone(Zone& zone)
{
    if (zone.output == nullptr) return false;
    ByteArray& out = *zone.output;
    out.setSize(0, nullptr, true);
    ByteWriter w(out);
    w.put<uint16_t>(kTagSingleZone);
    const int64_t n = zone.count;
    const float* v = zone.values;
    if (n < 1 || v == nullptr || !w.ok()) return false;
    int64_t dims[3] = {n, 1, 1};
    if (D == 3) {
        for (int a = 0; a < 3; ++a) dims[a] = zone.dims[a];
        if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1 || dims[0] * dims[1] * dims[2] != n) {
            return false;
        }
    }

    // The range; an infinity or a NaN makes the zone the constant 0.
    float lo = v[0], hi = v[0];
    for (int64_t i = 0; i < n; ++i) {
        if (isInfOrNan(v[i])) {
            lo = hi = 0.0f;
            break;
        }
        if (v[i] < lo) lo = v[i];
        hi = hi > v[i] ? hi : v[i];
    }
    if (std::fabs(lo - hi) < kTinyRange) {
        w.put<uint8_t>(ZONE_CONSTANT);
        w.put<int32_t>(static_cast<int32_t>(n));
        w.put<float>(lo);
        return w.ok();
    }
    if (zone.bits >= 20) return writeRawZone(v, n, out);

    float minimum = zone.minimum, maximum = zone.maximum;
    if (minimum == FLT_MAX || maximum == -FLT_MAX) {
        minimum = lo;
        maximum = hi;
    }
    if (!zone.quantised.setSize(n, nullptr, true)) {
        report("Can't allocate %d MB for compression", static_cast<int>(n / 1048576));
        return false;
    }
    const float s = zone.bits >= 1 ? static_cast<float>(1u << zone.bits) / (maximum - minimum)
                                   : 1.0f / zone.step;
    // A scale of zero or beyond the floats (an empty or infinite preset range, a zero step)
    // would decode as NaNs or infinities: such zones are stored as they are.
    if (!std::isfinite(s) || s == 0.0f || !std::isfinite(1.0f / s)) return writeRawZone(v, n, out);
    int32_t* q = zone.quantised.data;
    for (int64_t i = 0; i < n; ++i) q[i] = quantise((v[i] - minimum) * s);
    // The order is stored in one byte.
    const int d = std::clamp(zone.deltaOrder, 0, 255);

    if (D == 1) {
        if (!appendQuantisedBody1(q, n, s, minimum, d, out)) {
            if (!w.ok() || out.count == 0) return false;
            return writeRawZone(v, n, out);
        }
        return true;
    }

    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    applyDifferences3(u, dims, d);
    int32_t qlo = q[0], qhi = q[0];
    for (int64_t i = 1; i < n; ++i) {
        qlo = std::min(qlo, q[i]);
        qhi = std::max(qhi, q[i]);
    }
    // Differences wider than 31 bits could not be told from run markers: store raw.
    if (static_cast<int64_t>(qhi) - qlo > std::numeric_limits<int32_t>::max()) {
        return writeRawZone(v, n, out);
    }
    w.put<uint8_t>(ZONE_QUANTISED);
    for (int a = 0; a < 3; ++a) w.put<int32_t>(zone.dims[a]);
    w.put<float>(s);
    w.put<float>(minimum);
    w.put<int32_t>(qlo);
    w.put<uint8_t>(static_cast<uint8_t>(d));
    if (!w.ok()) return false;
    for (int64_t i = 0; i < n; ++i) u[i] -= static_cast<uint32_t>(qlo);
    const int64_t h = RunLengthCompact(q, q, n, 4);
    CoderState coder;
    return Encode(coder, q, static_cast<uint64_t>(h), out) > 0;
}

template <int D>
int
SGCompressor<D>::chooseZoneCount(int64_t n, int requested, int64_t limit)
{
    int64_t Z = requested;
    if (Z <= 0) {
        // Zones of about a million bytes of values, and at least four per thread once a
        // channel is big enough for zones of 16K values; one zone for small channels.
        constexpr int64_t kZoneValues = 262144;
        Z = n <= 65536 ? 1 : (n + kZoneValues - 1) / kZoneValues;
        const int64_t busy = static_cast<int64_t>(numThreads > 0 ? numThreads : 1) * 4;
        if (n > 65536 && Z < busy && n / busy >= 16384) Z = busy;
    }
    Z = std::min({Z, limit, int64_t(0xFFFF)});
    return static_cast<int>(std::max<int64_t>(Z, 1));
}

template <int D>
bool
SGCompressor<D>::encodeZones(ByteArray& out)
{
    runJobs(0);
    bool ok = true;
    for (int i = 0; i < zones.count; ++i) ok = ok && mZoneOk[i] != 0;
    if (ok) {
        if (zones.count == 1) {
            ok = out.assign(zoneBuffers[0]);
        } else {
            CirArray<int64_t> firsts;
            ok = firsts.setSize(zones.count, nullptr, true);
            int64_t first = 0;
            for (int i = 0; ok && i < zones.count; ++i) {
                firsts[i] = first;
                first += zones[i].count;
            }
            ok = ok && writeZoned(kTagZoned, zoneBuffers, firsts.data, out);
        }
    }
    if (!ok) out.setSize(0, nullptr, true);
    for (int i = 0; i < zones.count; ++i) zones[i].quantised.release();
    zoneBuffers.setSize(0, nullptr, true);
    return ok;
}

template <int D>
bool
SGCompressor<D>::compressChannel(const float* values, int64_t n, const ChannelEncoding& encoding,
                                 ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (n < 0 || n > std::numeric_limits<int32_t>::max() || (n > 0 && values == nullptr)) {
        return false;
    }
    if (n == 0) return writeEmptyStream(out);
    if (D == 3) {
        const int32_t row[3] = {static_cast<int32_t>(n), 1, 1};
        return compressChannel3(values, row, encoding, out);
    }
    initThreads(threads, topology, enabledNodes);
    const int Z = chooseZoneCount(n, encoding.zones, n);
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(Z, nullptr, true) ||
        !zoneBuffers.setSize(Z, nullptr, true) || !mZoneOk.setSize(Z, nullptr, true)) {
        return false;
    }
    for (int i = 0; i < Z; ++i) {
        const int64_t a = n * i / Z, b = n * (i + 1) / Z;
        Zone& zone = zones[i];
        zone.output = &zoneBuffers[i];
        zone.values = const_cast<float*>(values + a);
        zone.count = static_cast<int32_t>(b - a);
        zone.bits = encoding.bits;
        zone.deltaOrder = encoding.deltaOrder;
        mZoneOk[i] = 0;
    }
    return encodeZones(out);
}

template <int D>
bool
SGCompressor<D>::compressChannel3(const float* values, const int32_t dims[3],
                                  const ChannelEncoding& encoding, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (dims == nullptr || dims[0] < 0 || dims[1] < 0 || dims[2] < 0) return false;
    const int64_t slice = static_cast<int64_t>(dims[0]) * dims[1];
    const int64_t n = slice * dims[2];
    if (n > std::numeric_limits<int32_t>::max() || (n > 0 && values == nullptr)) return false;
    if (n == 0) return writeEmptyStream(out);
    initThreads(threads, topology, enabledNodes);
    const int Z = chooseZoneCount(n, encoding.zones, dims[2]);
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(Z, nullptr, true) ||
        !zoneBuffers.setSize(Z, nullptr, true) || !mZoneOk.setSize(Z, nullptr, true)) {
        return false;
    }
    for (int i = 0; i < Z; ++i) {
        const int64_t z0 = dims[2] * static_cast<int64_t>(i) / Z;
        const int64_t z1 = dims[2] * static_cast<int64_t>(i + 1) / Z;
        Zone& zone = zones[i];
        zone.output = &zoneBuffers[i];
        zone.values = const_cast<float*>(values + z0 * slice);
        zone.count = static_cast<int32_t>((z1 - z0) * slice);
        zone.bits = encoding.bits;
        zone.deltaOrder = encoding.deltaOrder;
        zone.dims[0] = dims[0];
        zone.dims[1] = dims[1];
        zone.dims[2] = static_cast<int32_t>(z1 - z0);
        mZoneOk[i] = 0;
    }
    return encodeZones(out);
}

template class SGCompressor<1>;
template class SGCompressor<3>;

////////////////////////////////////////

namespace {

/// One zone stream of the three-dimensional variant (zoneBytes[0, zoneSize), starting with
/// 01 FC) that may write maxCount values, in the one-dimensional form. False when the zone
/// does not decode.
bool
transcodeZone(const uint8_t* zoneBytes, int64_t zoneSize, int64_t maxCount, IntArray& work,
              DecodeTable& table, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    ZoneCursor in{zoneBytes, zoneBytes + zoneSize};
    uint16_t tag;
    uint8_t method;
    int32_t n;
    if (!in.get(tag) || !in.get(method)) return false;
    ByteWriter w(out);
    if (method == ZONE_RAW || method == ZONE_CONSTANT) {
        // The same in both variants: copied once it is known to decode.
        if (!in.get(n) || n < 0 || n > maxCount) return false;
        if (!in.has(method == ZONE_RAW ? static_cast<int64_t>(n) * 4 : 4)) return false;
        w.bytes(zoneBytes, zoneSize);
        return w.ok();
    }
    if (method != ZONE_QUANTISED) return false;

    QuantisedHeader h;
    if (readQuantisedHeader<3>(in, h) != HeaderRead::OK || h.n > maxCount) return false;
    if (!sizeWork(work, h.n) || !expandSymbols(in, h, work, table, true)) return false;
    undoDifferences3(reinterpret_cast<uint32_t*>(work.data), h.dims, h.d);
    w.put<uint16_t>(kTagSingleZone);
    if (h.n == 0) {
        // Nothing to write, as before.
        w.put<uint8_t>(ZONE_CONSTANT);
        w.put<int32_t>(0);
        w.put<float>(0.0f);
        return w.ok();
    }
    if (!w.ok()) return false;
    // First-order differences suit smooth data along x; a zone whose integers span too much
    // for them (only streams of no real writer) tries without, then goes raw.
    CirArray<int32_t, int64_t> q;
    if (!q.setSize(h.n, nullptr, true)) return false;
    for (int d = 1; d >= 0; --d) {
        std::memcpy(q.data, work.data, static_cast<size_t>(h.n) * 4);
        out.setSize(2, nullptr, true);
        if (appendQuantisedBody1(q.data, h.n, h.s, h.o, d, out)) return true;
        if (out.count < 2) return false;
    }
    CirArray<float, int64_t> values;
    if (!values.setSize(h.n, nullptr, true)) return false;
    dequantise(work.data, h.n, 1.0f / h.s, h.offset(), values.data);
    return writeRawZone(values.data, h.n, out);
}

} // namespace

bool
transcodeStream3To1(const void* stream, int64_t size, int64_t expectedCount, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    const uint8_t* bytes = static_cast<const uint8_t*>(stream);
    CirArray<ZoneSpan> spans;
    int64_t consumed = 0;
    if (!readContainer(bytes, size, expectedCount, spans, consumed)) return false;
    IntArray work;
    DecodeTable table;
    if ((bytes[0] | bytes[1] << 8) == kTagSingleZone) {
        if (transcodeZone(bytes, size, expectedCount, work, table, out)) return true;
        out.setSize(0, nullptr, true);
        return false;
    }
    CirArray<ByteArray> streams;
    CirArray<int64_t> firsts;
    if (!streams.setSize(spans.count, nullptr, true) || !firsts.setSize(spans.count, nullptr, true)) {
        return false;
    }
    for (int i = 0; i < spans.count; ++i) {
        const ZoneSpan& span = spans[i];
        firsts[i] = span.first;
        if (!transcodeZone(bytes + span.start, span.size, span.count, work, table, streams[i])) {
            return false;
        }
    }
    uint16_t tag;
    std::memcpy(&tag, bytes, 2);
    return writeZoned(tag, streams, firsts.data, out);
}

} // namespace CIRUtils
