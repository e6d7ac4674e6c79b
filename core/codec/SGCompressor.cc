#include "core/codec/SGCompressor.h"

#include "core/codec/EntropyCoder.h"
#include "core/codec/RunLength.h"
#include "core/util/Report.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace CIRUtils {
namespace {

constexpr int kScratchInts = 100000;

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

template <class T>
void
appendValue(ByteArray& out, T v)
{
    const int64_t at = out.count;
    if (!out.setSize(at + static_cast<int64_t>(sizeof(T)), nullptr, false)) return;
    std::memcpy(out.data + at, &v, sizeof(T));
}

void
appendBytes(ByteArray& out, const void* data, int64_t n)
{
    const int64_t at = out.count;
    if (n <= 0 || !out.setSize(at + n, nullptr, false)) return;
    std::memcpy(out.data + at, data, static_cast<size_t>(n));
}

bool
isInfOrNan(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x7F800000u) == 0x7F800000u;
}

/// Undoes the differencing of one-dimensional zones: for p = d .. 1, prefix sums from p.
void
undoDifferences1(int32_t* q, int64_t n, int d)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    for (int p = d; p >= 1; --p) {
        for (int64_t j = p; j < n; ++j) u[j] += u[j - 1];
    }
}

/// Undoes the differencing of three-dimensional zones: for p = d .. 1, for each axis 0, 1, 2,
/// prefix sums from p along every line of the box.
void
undoDifferences3(int32_t* q, const int64_t dims[3], int d)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    const int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (int p = d; p >= 1; --p) {
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            for (int64_t j = 0; j < dims[b]; ++j) {
                for (int64_t i = 0; i < dims[c]; ++i) {
                    uint32_t* line = u + j * stride[b] + i * stride[c];
                    for (int64_t k = p; k < dims[a]; ++k) line[k * stride[a]] += line[(k - 1) * stride[a]];
                }
            }
        }
    }
}

/// The differencing of the encoders (the exact inverse of the two functions above).
void
applyDifferences1(int32_t* q, int64_t n, int d)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    for (int r = 0; r < d; ++r) {
        for (int64_t k = n - 1; k >= r + 1; --k) u[k] -= u[k - 1];
    }
}

void
applyDifferences3(int32_t* q, const int64_t dims[3], int d)
{
    uint32_t* u = reinterpret_cast<uint32_t*>(q);
    const int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (int p = 1; p <= d; ++p) {
        for (int a = 2; a >= 0; --a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            for (int64_t j = 0; j < dims[b]; ++j) {
                for (int64_t i = 0; i < dims[c]; ++i) {
                    uint32_t* line = u + j * stride[b] + i * stride[c];
                    for (int64_t k = dims[a] - 1; k >= p; --k) line[k * stride[a]] -= line[(k - 1) * stride[a]];
                }
            }
        }
    }
}

/// The quantised integers of a method-2 zone body (after the method byte): the header
/// fields, and q expanded with the base and with the differencing undone. False for a
/// malformed zone (or one of more than maxCount values).
template <int D>
bool
readQuantised(ZoneCursor& in, int64_t maxCount, IntArray& work, int64_t* nOut, float* sOut, float* oOut,
              int64_t dims[3], bool* headerCut)
{
    *headerCut = true;
    int64_t n = 0;
    if (D == 1) {
        int32_t n32;
        if (!in.get(n32)) return false;
        n = n32;
        dims[0] = n;
        dims[1] = dims[2] = 1;
    } else {
        int32_t d3[3];
        if (!in.get(d3[0]) || !in.get(d3[1]) || !in.get(d3[2])) return false;
        if (d3[0] < 0 || d3[1] < 0 || d3[2] < 0) return false;
        for (int a = 0; a < 3; ++a) dims[a] = d3[a];
        n = dims[0] * dims[1];
        if (dims[2] != 0 && n > std::numeric_limits<int32_t>::max() / dims[2]) return false;
        n *= dims[2];
    }
    float s, o;
    int32_t base;
    uint8_t d;
    if (!in.get(s) || !in.get(o) || !in.get(base) || !in.get(d)) return false;
    *headerCut = false;
    if (n < 0 || n > maxCount) return false;
    if (o > 0.0f && o < 1e-20f) o = 0.0f;
    if (!work.setSize(static_cast<int>(n), nullptr, true)) {
        report("Can't allocate %d MB for decompression", static_cast<int>(n / 1048576));
        return false;
    }
    if (n > 0) {
        CoderState coder;
        if (!InitDecoder(coder, in.in_next, in.in_end)) return false;
        if (!expandSucceeded(DecodeAndExpand(coder, work.data, n, base))) return false;
    }
    if (D == 1) {
        undoDifferences1(work.data, n, d);
    } else {
        undoDifferences3(work.data, dims, d);
    }
    *nOut = n;
    *sOut = s;
    *oOut = o;
    return true;
}

} // namespace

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
}

template <int D>
bool
SGCompressor<D>::decodeZone(Zone& zone, IntArray& work)
{
    ZoneCursor in{zone.readPos, zone.readPos + (zone.size > zone.bytesRead ? zone.size - zone.bytesRead : 0)};
    uint8_t method;
    if (!in.get(method)) return false;
    switch (method) {
    case 0: {
        int32_t n;
        if (!in.get(n) || n < 0 || n > zone.valueCount) return false;
        if (!in.has(static_cast<int64_t>(n) * 4)) return false;
        std::memcpy(zone.values, in.in_next, static_cast<size_t>(n) * 4);
        return true;
    }
    case 1: {
        int32_t n;
        float v;
        if (!in.get(n) || !in.get(v) || n < 0 || n > zone.valueCount) return false;
        for (int32_t i = 0; i < n; ++i) zone.values[i] = v;
        return true;
    }
    case 2: {
        int64_t n = 0, dims[3];
        float s = 0, o = 0;
        bool headerCut = false;
        if (!readQuantised<D>(in, zone.valueCount, work, &n, &s, &o, dims, &headerCut)) {
            if (headerCut) report("Can't allocate %d MB for decompression", 0);
            return false;
        }
        const float r = 1.0f / s;
        const int32_t* q = work.data;
        float* out = zone.values;
        for (int64_t i = 0; i < n; ++i) {
            const float product = static_cast<float>(q[i]) * r;
            out[i] = product + o;
        }
        return true;
    }
    default:
        return false;
    }
}

template <int D>
bool
SGCompressor<D>::decompress(const void* stream, int64_t size, float* out, int64_t expectedCount)
{
    bytesConsumed = 0;
    initThreads(threads, topology, enabledNodes);
    if (!scratch.setSize(numThreads > 0 ? numThreads : 1, nullptr, true)) return false;
    for (int i = 0; i < scratch.count; ++i) {
        // Fresh working room for a typical zone; larger zones grow their job's array.
        if (scratch[i].capacity < kScratchInts) {
            scratch[i].release();
            scratch[i].setSize(kScratchInts, nullptr, true);
        }
        scratch[i].setSize(0, nullptr, true);
    }
    if (stream == nullptr || size < 2 || expectedCount < 0) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(stream);
    uint16_t tag;
    std::memcpy(&tag, bytes, 2);
    bytesConsumed = 2;
    if (tag == kTagSingleZone) {
        if (!zones.setSize(1, nullptr, true)) return false;
        Zone& zone = zones[0];
        zone.readPos = bytes + 2;
        zone.values = out;
        zone.size = size - 2;
        zone.valueCount = expectedCount;
        zone.bytesRead = 0;
        return decodeZone(zone, scratch[0]);
    }
    if (tag != kTagZoned && tag != kTagZonedAlt) return false;
    if (size < 4) return false;
    uint16_t Z;
    std::memcpy(&Z, bytes + 2, 2);
    bytesConsumed = 4;
    const int64_t tables = 4 + 8 * static_cast<int64_t>(Z);
    if (size < tables) return false;
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(Z, nullptr, true)) return false;
    CirArray<int64_t> first, start;
    if (!first.setSize(Z + 1, nullptr, true) || !start.setSize(Z + 1, nullptr, true)) return false;
    for (int i = 0; i < Z; ++i) {
        int32_t f, s;
        std::memcpy(&f, bytes + 4 + 4 * i, 4);
        std::memcpy(&s, bytes + 4 + 4 * Z + 4 * i, 4);
        first[i] = f;
        start[i] = s;
    }
    bytesConsumed = tables;
    const int64_t body = size - tables;
    bool valid = true;
    for (int i = 0; i < Z; ++i) {
        if (start[i] < 0 || start[i] >= body || first[i] < 0 || first[i] >= expectedCount) valid = false;
    }
    start[Z] = body;
    first[Z] = expectedCount;
    // Zones must follow one another: decreasing tables would make zones overlap.
    for (int i = 0; i < Z && valid; ++i) {
        if (start[i + 1] < start[i] || first[i + 1] < first[i]) valid = false;
    }
    if (!valid) return false;
    for (int i = 0; i < Z; ++i) {
        Zone& zone = zones[i];
        zone.readPos = bytes + tables + start[i];
        zone.values = out + first[i];
        zone.bytesRead = 0;
        zone.size = start[i + 1] - start[i];
        zone.valueCount = first[i + 1] - first[i];
        // Step over the zone stream's own 01 FC.
        zone.bytesRead = 2;
        zone.readPos += 2;
    }
    runJobs(1);
    return true;
}

template <int D>
void
SGCompressor<D>::process(Job& job)
{
    for (int64_t i = job.index; i < zones.count; i += numThreads) {
        Zone& zone = zones[static_cast<int>(i)];
        if (job.pass == 0) {
            mZoneOk[static_cast<int>(i)] = compressZone(zone) ? 1 : 0;
        } else if (job.pass == 1) {
            decodeZone(zone, scratch[job.index]);
        }
    }
}

template <int D>
bool
SGCompressor<D>::compressZone(Zone& zone)
{
    ByteArray& out = *zone.output;
    out.setSize(0, nullptr, true);
    appendValue<uint16_t>(out, kTagSingleZone);
    const int64_t n = zone.count;
    const float* v = zone.values;
    if (n < 1) return false;

    float lo = v[0], hi = v[0];
    for (int64_t i = 0; i < n; ++i) {
        if (isInfOrNan(v[i])) {
            lo = hi = 0.0f;
            break;
        }
        if (v[i] < lo) lo = v[i];
        hi = hi > v[i] ? hi : v[i];
    }
    if (std::fabs(lo - hi) < 1e-20f) {
        appendValue<uint8_t>(out, 1);
        appendValue<int32_t>(out, static_cast<int32_t>(n));
        appendValue<float>(out, lo);
        return out.count == 11;
    }
    if (zone.bits >= 20) {
        appendValue<uint8_t>(out, 0);
        appendValue<int32_t>(out, static_cast<int32_t>(n));
        appendBytes(out, v, n * 4);
        return out.count == 7 + n * 4;
    }
    float minimum = zone.minimum, maximum = zone.maximum;
    if (minimum == FLT_MAX || maximum == -FLT_MAX) {
        minimum = lo;
        maximum = hi;
    }
    if (!zone.quantised.setSize(n, nullptr, true)) {
        report("Can't allocate %d MB for compression", static_cast<int>(n / 1048576));
        return false;
    }
    const float s = zone.bits >= 1 ? static_cast<float>(1u << zone.bits) / (maximum - minimum) : 1.0f / zone.step;
    int32_t* q = zone.quantised.data;
    for (int64_t i = 0; i < n; ++i) {
        const float x = std::roundf((v[i] - minimum) * s);
        // Values outside a preset range cannot exceed what an int32 holds.
        q[i] = x >= 2147483520.0f ? INT32_MAX : (x <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(x));
    }
    appendValue<uint8_t>(out, 2);
    if (D == 1) {
        appendValue<int32_t>(out, static_cast<int32_t>(n));
    } else {
        for (int a = 0; a < 3; ++a) appendValue<int32_t>(out, zone.dims[a]);
    }
    appendValue<float>(out, s);
    appendValue<float>(out, minimum);
    const int d = zone.deltaOrder < 0 ? 0 : (zone.deltaOrder > 255 ? 255 : zone.deltaOrder);
    if (D == 1) {
        applyDifferences1(q, n, d);
    } else {
        const int64_t dims[3] = {zone.dims[0], zone.dims[1], zone.dims[2]};
        applyDifferences3(q, dims, d);
    }
    int32_t base = q[0];
    for (int64_t i = 1; i < n; ++i) base = q[i] < base ? q[i] : base;
    appendValue<int32_t>(out, base);
    appendValue<uint8_t>(out, static_cast<uint8_t>(d));
    for (int64_t i = 0; i < n; ++i) q[i] = static_cast<int32_t>(static_cast<uint32_t>(q[i]) - static_cast<uint32_t>(base));
    const int64_t h = RunLengthCompact(q, q, n, 4);
    CoderState coder;
    return Encode(coder, q, static_cast<uint64_t>(h), out) > 0;
}

template <int D>
bool
SGCompressor<D>::assemble(int64_t n, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    const int Z = zones.count;
    for (int i = 0; i < Z; ++i) {
        if (!mZoneOk[i]) return false;
    }
    if (Z == 1) return out.assign(zoneBuffers[0]);
    int64_t total = 4 + 8 * static_cast<int64_t>(Z);
    for (int i = 0; i < Z; ++i) total += zoneBuffers[i].count;
    if (total - 4 - 8 * static_cast<int64_t>(Z) > INT32_MAX) return false;
    if (!out.setSize(total, nullptr, true)) return false;
    char* p = out.data;
    const uint16_t tag = kTagZoned, z16 = static_cast<uint16_t>(Z);
    std::memcpy(p, &tag, 2);
    std::memcpy(p + 2, &z16, 2);
    int64_t offset = 0, written = 4 + 8 * static_cast<int64_t>(Z);
    int64_t firstIndex = 0;
    for (int i = 0; i < Z; ++i) {
        const int32_t f = static_cast<int32_t>(firstIndex), s = static_cast<int32_t>(offset);
        std::memcpy(p + 4 + 4 * i, &f, 4);
        std::memcpy(p + 4 + 4 * Z + 4 * i, &s, 4);
        std::memcpy(p + written, zoneBuffers[i].data, static_cast<size_t>(zoneBuffers[i].count));
        written += zoneBuffers[i].count;
        offset += zoneBuffers[i].count;
        firstIndex += zones[i].count;
    }
    (void)n;
    return true;
}

template <int D>
bool
SGCompressor<D>::compressChannel(const float* values, int64_t n, const ChannelEncoding& encoding, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (n < 0 || n > INT32_MAX) return false;
    initThreads(threads, topology, enabledNodes);
    int64_t Z = encoding.zones;
    if (Z <= 0) {
        // Zones of about a million bytes, and at least four per thread once a channel is big
        // enough for zones of 16K values.
        constexpr int64_t kZoneValues = 262144;
        Z = n <= 65536 ? 1 : (n + kZoneValues - 1) / kZoneValues;
        const int64_t busy = static_cast<int64_t>(numThreads) * 4;
        if (Z > 1 && Z < busy && n / busy >= 16384) Z = busy;
    }
    if (Z > n) Z = n;
    if (Z > 65535) Z = 65535;
    if (n == 0) {
        // No values: a zoned stream without zones.
        const uint8_t empty[4] = {0x02, 0xFC, 0x00, 0x00};
        appendBytes(out, empty, 4);
        return out.count == 4;
    }
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(static_cast<int>(Z), nullptr, true) ||
        !zoneBuffers.setSize(static_cast<int>(Z), nullptr, true) || !mZoneOk.setSize(static_cast<int>(Z), nullptr, true)) {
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
        zone.dims[0] = zone.count;
        zone.dims[1] = zone.dims[2] = 1;
        mZoneOk[i] = 0;
    }
    runJobs(0);
    const bool ok = assemble(n, out);
    for (int i = 0; i < zones.count; ++i) zones[i].quantised.release();
    zoneBuffers.setSize(0, nullptr, true);
    return ok;
}

template <int D>
bool
SGCompressor<D>::compressChannel3(const float* values, const int32_t dims[3], const ChannelEncoding& encoding,
                                  ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0) return false;
    const int64_t slice = static_cast<int64_t>(dims[0]) * dims[1];
    const int64_t n = slice * dims[2];
    if (n > INT32_MAX) return false;
    initThreads(threads, topology, enabledNodes);
    int64_t Z = encoding.zones > 0 ? encoding.zones : (n <= 65536 ? 1 : static_cast<int64_t>(numThreads) * 4);
    if (Z > dims[2]) Z = dims[2];
    if (Z > 65535) Z = 65535;
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(static_cast<int>(Z), nullptr, true) ||
        !zoneBuffers.setSize(static_cast<int>(Z), nullptr, true) || !mZoneOk.setSize(static_cast<int>(Z), nullptr, true)) {
        return false;
    }
    for (int i = 0; i < Z; ++i) {
        const int64_t z0 = dims[2] * i / Z, z1 = dims[2] * (i + 1) / Z;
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
    runJobs(0);
    const bool ok = assemble(n, out);
    for (int i = 0; i < zones.count; ++i) zones[i].quantised.release();
    zoneBuffers.setSize(0, nullptr, true);
    return ok;
}

template class SGCompressor<1>;
template class SGCompressor<3>;

////////////////////////////////////////

namespace {

/// One zone stream (starting with 01 FC) of the three-dimensional variant, re-encoded in
/// the one-dimensional form.
bool
transcodeZone(const uint8_t* zoneBytes, int64_t zoneSize, int64_t maxCount, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (zoneSize < 3) return false;
    const uint8_t method = zoneBytes[2];
    if (method != 2) {
        // Raw and constant zones are the same in both variants.
        appendBytes(out, zoneBytes, zoneSize);
        return out.count == zoneSize;
    }
    ZoneCursor in{zoneBytes + 3, zoneBytes + zoneSize};
    IntArray q;
    int64_t n = 0, dims[3];
    float s = 0, o = 0;
    bool headerCut = false;
    // The stored offset goes out unchanged (the decoder's own zeroing of tiny offsets then
    // applies in the same way), so read it before readQuantised adjusts its copy.
    if (zoneSize < 3 + 12 + 13) return false;
    float storedOffset;
    std::memcpy(&storedOffset, zoneBytes + 3 + 12 + 4, 4);
    if (!readQuantised<3>(in, maxCount, q, &n, &s, &o, dims, &headerCut)) return false;
    appendValue<uint16_t>(out, kTagSingleZone);
    appendValue<uint8_t>(out, 2);
    appendValue<int32_t>(out, static_cast<int32_t>(n));
    appendValue<float>(out, s);
    appendValue<float>(out, storedOffset);
    if (n == 0) return false;
    applyDifferences1(q.data, n, 1);
    int32_t base = q[0];
    for (int64_t i = 1; i < n; ++i) base = q[i] < base ? q[i] : base;
    appendValue<int32_t>(out, base);
    appendValue<uint8_t>(out, 1);
    for (int64_t i = 0; i < n; ++i) q[i] = static_cast<int32_t>(static_cast<uint32_t>(q[i]) - static_cast<uint32_t>(base));
    const int64_t h = RunLengthCompact(q.data, q.data, n, 4);
    CoderState coder;
    return Encode(coder, q.data, static_cast<uint64_t>(h), out) > 0;
}

} // namespace

bool
transcodeStream3To1(const void* stream, int64_t size, int64_t expectedCount, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    if (stream == nullptr || size < 2) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(stream);
    uint16_t tag;
    std::memcpy(&tag, bytes, 2);
    if (tag == kTagSingleZone) return transcodeZone(bytes, size, expectedCount, out);
    if ((tag != kTagZoned && tag != kTagZonedAlt) || size < 4) return false;
    uint16_t Z;
    std::memcpy(&Z, bytes + 2, 2);
    const int64_t tables = 4 + 8 * static_cast<int64_t>(Z);
    if (size < tables) return false;
    CirArray<ByteArray> streams;
    CirArray<int32_t> first;
    if (!streams.setSize(Z, nullptr, true) || !first.setSize(Z, nullptr, true)) return false;
    for (int i = 0; i < Z; ++i) {
        int32_t f, s, nextF, nextS;
        std::memcpy(&f, bytes + 4 + 4 * i, 4);
        std::memcpy(&s, bytes + 4 + 4 * Z + 4 * i, 4);
        if (i + 1 < Z) {
            std::memcpy(&nextF, bytes + 4 + 4 * (i + 1), 4);
            std::memcpy(&nextS, bytes + 4 + 4 * Z + 4 * (i + 1), 4);
        } else {
            nextF = static_cast<int32_t>(expectedCount);
            nextS = static_cast<int32_t>(size - tables);
        }
        if (f < 0 || f >= expectedCount || s < 0 || s >= size - tables || nextS < s || nextF < f) return false;
        first[i] = f;
        if (!transcodeZone(bytes + tables + s, nextS - s, nextF - f, streams[i])) return false;
    }
    int64_t total = tables;
    for (int i = 0; i < Z; ++i) total += streams[i].count;
    if (total - tables > INT32_MAX || !out.setSize(total, nullptr, true)) return false;
    char* p = out.data;
    std::memcpy(p, bytes, 4);
    int64_t offset = 0;
    for (int i = 0; i < Z; ++i) {
        const int32_t s = static_cast<int32_t>(offset);
        std::memcpy(p + 4 + 4 * i, &first[i], 4);
        std::memcpy(p + 4 + 4 * Z + 4 * i, &s, 4);
        std::memcpy(p + tables + offset, streams[i].data, static_cast<size_t>(streams[i].count));
        offset += streams[i].count;
    }
    return true;
}

} // namespace CIRUtils
