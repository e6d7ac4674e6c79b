// Transcoding streams of the three-dimensional variant into the one-dimensional form
// without touching their quantised values.
#include "core/codec/SGCompressor.h"

#include "core/codec/Differencing.h"
#include "core/codec/ZoneBody.h"
#include "core/codec/ZoneContainer.h"

#include <cstring>

namespace CIRUtils {

using namespace internal;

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
    if (!sizeWork(work, h.n) || expandSymbols(in, h, work, table, true) != DecodeStatus::OK) return false;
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
    const int64_t row[3] = {h.n, 1, 1};
    for (int d = 1; d >= 0; --d) {
        std::memcpy(q.data, work.data, static_cast<size_t>(h.n) * 4);
        out.setSize(2, nullptr, true);
        if (appendQuantisedBody<1>(q.data, row, h.s, h.o, d, out) == BodyWrite::WRITTEN) return true;
        // A failed growth empties the array: nothing left to go on with.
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
    if (readContainer(bytes, size, expectedCount, spans, consumed) != DecodeStatus::OK) return false;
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
