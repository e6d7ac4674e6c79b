#include "core/codec/SGCompressor.h"

#include "core/codec/EntropyCoder.h"
#include "core/codec/ZoneBody.h"
#include "core/codec/ZoneContainer.h"
#include "core/codec/ZoneQuantiser.h"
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
    mInputs.release();
    mQuantised.release();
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
    if (job.pass == 0) {
        encodeJob(job);
        return;
    }
    if (job.pass != 1) return;
    const int stride = numThreads > 0 ? numThreads : 1;
    for (int i = job.index; i < zones.count; i += stride) {
        mZoneStatus[i] = decodeZone(zones[i], scratch[job.index], mTables[job.index]);
    }
}

template <int D>
void
SGCompressor<D>::encodeJob(Job& job)
{
    // Zones are taken one at a time rather than by a fixed stride: on a machine shared with
    // other work one slow job would otherwise hold up the channel.
    CirArray<int32_t, int64_t>& work = mQuantised[job.index];
    FloatArray& input = mInputs[job.index];
    for (int i = mNextZone++; i < zones.count; i = mNextZone++) {
        Zone& zone = zones[i];
        mZoneOk[i] = 0;
        if (mSource != nullptr) {
            if (!input.setSize(zone.count, nullptr, true)) continue;
            mSource->copyValues(input.data, zone.first, zone.count);
            zone.values = input.data;
        }
        const internal::ValueScan scan = internal::scanValues(zone.values, zone.count);
        mZoneLo[i] = scan.any ? scan.lo : FLT_MAX;
        mZoneHi[i] = scan.any ? scan.hi : -FLT_MAX;
        mZoneOk[i] = encodeZone(zone, scan, work) ? 1 : 0;
        if (mSource != nullptr) zone.values = nullptr;
        // The entropy coder reserves room generously; many small zones must not each keep it
        // until the container is written.
        ByteArray& buffer = *zone.output;
        if (buffer.capacity - buffer.count > 4096) {
            ByteArray tight(buffer);
            buffer.release();
            if (!buffer.assign(tight)) mZoneOk[i] = 0;
        }
    }
    // A job keeps a moderate work array for the next channel; larger ones go.
    if (work.capacity > kScratchKeepInts) work.release();
    if (input.capacity > kScratchKeepInts) input.release();
}

template <int D>
bool
SGCompressor<D>::compressZone(Zone& zone)
{
    // A zone without values is refused by encodeZone; there is nothing to scan.
    const bool scannable = zone.count >= 1 && zone.values != nullptr;
    return encodeZone(zone, scannable ? internal::scanValues(zone.values, zone.count) : internal::ValueScan(),
                      zone.quantised);
}

template <int D>
bool
SGCompressor<D>::encodeZone(Zone& zone, const internal::ValueScan& scan, CirArray<int32_t, int64_t>& work)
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
    const float lo = scan.nonFinite ? 0.0f : scan.lo;
    const float hi = scan.nonFinite ? 0.0f : scan.hi;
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
    if (!work.setSize(n, nullptr, true)) {
        report("Can't allocate %d MB for compression", static_cast<int>(n / 1048576));
        return false;
    }
    const float s = zone.bits >= 1 ? static_cast<float>(1u << zone.bits) / (maximum - minimum)
                                   : 1.0f / zone.step;
    // A scale of zero or beyond the floats (an empty or infinite preset range, a zero step)
    // would decode as NaNs or infinities: such zones are stored as they are.
    if (!std::isfinite(s) || s == 0.0f || !std::isfinite(1.0f / s)) return writeRawZone(v, n, out);
    int32_t* q = work.data;
    internal::quantiseValues(v, n, minimum, s, q);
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
SGCompressor<D>::encodeZones(ByteArray& out, ChannelRange* range, float first)
{
    const int jobs = numThreads > 0 ? numThreads : 1;
    if (!mZoneLo.setSize(zones.count, nullptr, true) || !mZoneHi.setSize(zones.count, nullptr, true) ||
        !mQuantised.setSize(jobs, nullptr, true) || !mInputs.setSize(jobs, nullptr, true)) {
        return false;
    }
    mNextZone.store(0);
    runJobs(0);
    mSource = nullptr;
    bool ok = true;
    for (int i = 0; i < zones.count; ++i) ok = ok && mZoneOk[i] != 0;
    if (ok) {
        if (zones.count == 1) {
            ok = out.assign(zoneBuffers[0]);
        } else {
            CirArray<int64_t> firsts;
            ok = firsts.setSize(zones.count, nullptr, true);
            for (int i = 0; ok && i < zones.count; ++i) firsts[i] = zones[i].first;
            ok = ok && writeZoned(kTagZoned, zoneBuffers, firsts.data, out);
        }
    }
    if (ok && range != nullptr) {
        // Zone by zone in channel order, a zone's value replacing the one so far only when
        // strictly beyond it: the first of equal values stays, as in one scan from the front.
        ChannelRange r;
        if (first != first) {
            r.lo = r.hi = first;
        } else {
            bool any = false;
            for (int i = 0; i < zones.count; ++i) {
                if (mZoneLo[i] > mZoneHi[i]) continue;
                if (!any || mZoneLo[i] < r.lo) r.lo = mZoneLo[i];
                if (!any || mZoneHi[i] > r.hi) r.hi = mZoneHi[i];
                any = true;
            }
        }
        *range = r;
    }
    if (!ok) out.setSize(0, nullptr, true);
    for (int i = 0; i < zones.count; ++i) zones[i].quantised.release();
    zoneBuffers.setSize(0, nullptr, true);
    return ok;
}

template <int D>
bool
SGCompressor<D>::prepareZones(int64_t n, const ChannelEncoding& encoding, const float* values)
{
    initThreads(threads, topology, enabledNodes);
    int Z = chooseZoneCount(n, encoding.zones, n);
    // Boundaries on whole units: as many zones as asked for, at most one per unit.
    const int64_t unit = encoding.zones <= 0 && encoding.zoneUnit > 0 && Z > 1 ? encoding.zoneUnit : 1;
    const int64_t units = unit > 1 ? (n + unit - 1) / unit : n;
    if (units < Z) Z = static_cast<int>(units);
    if (!zones.setSize(0, nullptr, true) || !zones.setSize(Z, nullptr, true) ||
        !zoneBuffers.setSize(Z, nullptr, true) || !mZoneOk.setSize(Z, nullptr, true)) {
        return false;
    }
    const auto boundary = [&](int i) { return i == Z ? n : std::min(n, unit * (units * i / Z)); };
    for (int i = 0; i < Z; ++i) {
        const int64_t a = boundary(i), b = boundary(i + 1);
        Zone& zone = zones[i];
        zone.output = &zoneBuffers[i];
        zone.values = values != nullptr ? const_cast<float*>(values + a) : nullptr;
        zone.first = a;
        zone.count = static_cast<int32_t>(b - a);
        zone.bits = encoding.bits;
        zone.deltaOrder = encoding.deltaOrder;
        mZoneOk[i] = 0;
    }
    return true;
}

template <int D>
bool
SGCompressor<D>::compressChannel(const float* values, int64_t n, const ChannelEncoding& encoding,
                                 ByteArray& out, ChannelRange* range)
{
    out.setSize(0, nullptr, true);
    if (range != nullptr) *range = ChannelRange();
    if (n < 0 || n > std::numeric_limits<int32_t>::max() || (n > 0 && values == nullptr)) {
        return false;
    }
    if (n == 0) return writeEmptyStream(out);
    if (D == 3) {
        const int32_t row[3] = {static_cast<int32_t>(n), 1, 1};
        return compressChannel3(values, row, encoding, out, range);
    }
    if (!prepareZones(n, encoding, values)) return false;
    mSource = nullptr;
    return encodeZones(out, range, values[0]);
}

template <int D>
bool
SGCompressor<D>::compressChannel(const ChannelSource& source, int64_t n, const ChannelEncoding& encoding,
                                 ByteArray& out, ChannelRange* range)
{
    out.setSize(0, nullptr, true);
    if (range != nullptr) *range = ChannelRange();
    if (n < 0 || n > std::numeric_limits<int32_t>::max()) return false;
    if (n == 0) return writeEmptyStream(out);
    if (D == 3) {
        // Three-dimensional zones difference along a box: the rows come whole.
        FloatArray values;
        if (!values.setSize(n, nullptr, true)) return false;
        source.copyValues(values.data, 0, n);
        return compressChannel(values.data, n, encoding, out, range);
    }
    if (!prepareZones(n, encoding, nullptr)) return false;
    float first = 0.0f;
    source.copyValues(&first, 0, 1);
    mSource = &source;
    return encodeZones(out, range, first);
}

template <int D>
bool
SGCompressor<D>::compressChannel3(const float* values, const int32_t dims[3],
                                  const ChannelEncoding& encoding, ByteArray& out, ChannelRange* range)
{
    out.setSize(0, nullptr, true);
    if (range != nullptr) *range = ChannelRange();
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
        zone.first = z0 * slice;
        mZoneOk[i] = 0;
    }
    mSource = nullptr;
    return encodeZones(out, range, values[0]);
}

template class SGCompressor<1>;
template class SGCompressor<3>;

} // namespace CIRUtils
