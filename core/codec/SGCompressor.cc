#include "core/codec/SGCompressor.h"

#include "core/codec/EntropyCoder.h"
#include "core/codec/ZoneBody.h"
#include "core/codec/ZoneContainer.h"
#include "core/util/Report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace CIRUtils {

using namespace internal;

namespace {

/// Fresh working room per job and call: enough for a typical zone without growing.
constexpr int kScratchInts = 100000;
/// A job keeps a grown work array between calls up to this size (16 MB); larger ones go.
constexpr int kScratchKeepInts = 1 << 22;
/// Zones whose values lie closer together than this (the float 0x1E3CE508) are constants.
constexpr float kTinyRange = 1e-20f;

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
    mTables.release();
}

template <int D>
DecodeStatus
SGCompressor<D>::decodeZone(Zone& zone, IntArray& work, DecodeTable& table)
{
    constexpr DecodeStatus kBad = DecodeStatus::BAD_DATA;
    constexpr DecodeStatus kTooMany = DecodeStatus::OUTPUT_TOO_SMALL;
    const int64_t left = zone.size - zone.bytesRead;
    ZoneCursor in{zone.readPos, zone.readPos + (left > 0 ? left : 0)};
    uint8_t method;
    if (!in.get(method)) return kBad;
    switch (method) {
    case ZONE_RAW: {
        int32_t n;
        if (!in.get(n) || n < 0) return kBad;
        if (n > zone.valueCount) return kTooMany;
        if (!in.has(static_cast<int64_t>(n) * 4)) return kBad;
        if (n > 0) std::memcpy(zone.values, in.in_next, static_cast<size_t>(n) * 4);
        in.in_next += static_cast<int64_t>(n) * 4;
        break;
    }
    case ZONE_CONSTANT: {
        int32_t n;
        float v;
        if (!in.get(n) || !in.get(v) || n < 0) return kBad;
        if (n > zone.valueCount) return kTooMany;
        std::fill(zone.values, zone.values + n, v);
        break;
    }
    case ZONE_QUANTISED: {
        QuantisedHeader h;
        const HeaderRead header = readQuantisedHeader<D>(in, h);
        if (header == HeaderRead::CUT) report("Can't allocate %d MB for decompression", 0);
        if (header != HeaderRead::OK) return kBad;
        // Checked before anything is sized for n: a zone never writes beyond its range.
        if (h.n > zone.valueCount) return kTooMany;
        if (!sizeWork(work, h.n)) return DecodeStatus::OUT_OF_MEMORY;
        const DecodeStatus expanded = expandSymbols(in, h, work, table, mTableDecoding);
        if (expanded != DecodeStatus::OK) return expanded;
        reconstruct<D>(work.data, h, zone.values, mTableDecoding);
        in.in_next = in.in_end;
        break;
    }
    default:
        return kBad;
    }
    zone.bytesRead += in.in_next - zone.readPos;
    return DecodeStatus::OK;
}

template <int D>
DecodeStatus
SGCompressor<D>::decompress(const void* stream, int64_t size, float* out, int64_t expectedCount)
{
    bytesConsumed = 0;
    readPos = static_cast<const uint8_t*>(stream);
    initThreads(threads, topology, enabledNodes);
    const int jobs = numThreads > 0 ? numThreads : 1;
    if (!scratch.setSize(jobs, nullptr, true) || !mTables.setSize(jobs, nullptr, true)) {
        return DecodeStatus::OUT_OF_MEMORY;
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
    if (out == nullptr && expectedCount > 0) return DecodeStatus::OUTPUT_TOO_SMALL;

    const uint8_t* bytes = static_cast<const uint8_t*>(stream);
    CirArray<ZoneSpan> spans;
    const DecodeStatus container = readContainer(bytes, size, expectedCount, spans, bytesConsumed);
    if (container != DecodeStatus::OK) return container;
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(spans.count, nullptr, true) ||
        !mZoneStatus.setSize(spans.count, nullptr, true)) {
        return DecodeStatus::OUT_OF_MEMORY;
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
        mZoneStatus[i] = DecodeStatus::BAD_DATA;
    }
    if (zones.count == 1 && (bytes[0] | bytes[1] << 8) == kTagSingleZone) {
        // A single zone decodes on the calling thread.
        mZoneStatus[0] = decodeZone(zones[0], scratch[0], mTables[0]);
    } else if (zones.count > 0) {
        runJobs(1);
    }
    DecodeStatus result = DecodeStatus::OK;
    for (int i = 0; i < zones.count; ++i) result = worseStatus(result, mZoneStatus[i]);
    return result;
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
            mZoneStatus[i] = decodeZone(zone, scratch[job.index], mTables[job.index]);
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

    if (appendQuantisedBody<D>(q, dims, s, minimum, d, out) == BodyWrite::WRITTEN) return true;
    // Differences wider than 31 bits could not be told from run markers, and a body the
    // entropy coder could not finish is stored raw too; a failed growth leaves nothing.
    if (out.count == 0) return false;
    return writeRawZone(v, n, out);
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

} // namespace CIRUtils
