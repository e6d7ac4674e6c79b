/*
 * Reads and writes the container that wraps a channel's zone streams, in the tags and
 * little-endian layout of ZoneContainer.h. readContainer checks the tables and turns them into
 * ZoneSpans, taking each zone's size and count from where the next one begins. writeZoned lays out
 * the same tables around zone streams already encoded, and writeEmptyStream writes a zoned
 * container with no zones.
 */
#include "core/codec/ZoneContainer.h"

#include <limits>

namespace CIRUtils {
namespace internal {

/// Replaces out's contents with the stream of a channel without values: zoned, no zones.
bool
writeEmptyStream(ByteArray& out)
{
    out.setSize(0, nullptr, true);
    ByteWriter w(out);
    // The result is four bytes, the tag and Z = 0, which readContainer accepts with empty tables
    // and no spans.
    w.put<uint16_t>(kTagZoned);
    w.put<uint16_t>(0);
    return w.ok();
}

DecodeStatus
readContainer(const uint8_t* bytes, int64_t size, int64_t expectedCount, CirArray<ZoneSpan>& spans,
              int64_t& bytesConsumed)
{
    constexpr DecodeStatus kBad = DecodeStatus::BAD_DATA;
    spans.setSize(0, nullptr, true);
    bytesConsumed = 0;
    if (bytes == nullptr || size < 2 || expectedCount < 0) return kBad;
    uint16_t tag;
    std::memcpy(&tag, bytes, 2);
    bytesConsumed = 2;
    if (tag == kTagSingleZone) {
        if (!spans.setSize(1, nullptr, true)) return DecodeStatus::OUT_OF_MEMORY;
        // The single span starts at byte 0, so the zone stream includes the tag itself, and it may
        // write all expectedCount values.
        spans[0] = ZoneSpan{0, size, 0, expectedCount};
        return DecodeStatus::OK;
    }
    if ((tag != kTagZoned && tag != kTagZonedAlt) || size < 4) return kBad;
    uint16_t Z;
    std::memcpy(&Z, bytes + 2, 2);
    bytesConsumed = 4;
    const int64_t tables = 4 + 8 * static_cast<int64_t>(Z);
    if (size < tables) return kBad;
    if (!spans.setSize(Z, nullptr, true)) return DecodeStatus::OUT_OF_MEMORY;
    const int64_t body = size - tables;
    for (int i = 0; i < Z; ++i) {
        int32_t f, s;
        std::memcpy(&f, bytes + 4 + 4 * i, 4);
        std::memcpy(&s, bytes + 4 + 4 * static_cast<int64_t>(Z) + 4 * i, 4);
        // Starts must fall inside the body; equal starts pass the order check below and give a
        // zone of zero bytes.
        if (s < 0 || s >= body || f < 0) return kBad;
        if (f >= expectedCount) return DecodeStatus::OUTPUT_TOO_SMALL;
        // Zones follow one another: a decreasing table would make them overlap.
        if (i > 0 && (tables + s < spans[i - 1].start || f < spans[i - 1].first)) return kBad;
        spans[i] = ZoneSpan{tables + s, 0, f, 0};
    }
    bytesConsumed = tables;
    // Example: Z = 2 and size 100 give tables = 20 and body = 80; starts 0 and 30 with firsts 0
    // and 500 and expectedCount 1000 become spans {20, 30, 0, 500} and {50, 50, 500, 500}.
    for (int i = 0; i < Z; ++i) {
        const int64_t nextStart = i + 1 < Z ? spans[i + 1].start : size;
        const int64_t nextFirst = i + 1 < Z ? spans[i + 1].first : expectedCount;
        spans[i].size = nextStart - spans[i].start;
        spans[i].count = nextFirst - spans[i].first;
    }
    return DecodeStatus::OK;
}

/// Writes a zoned container of tag around the zone streams (firsts: first output index of
/// each). Replaces out's contents.
bool
writeZoned(uint16_t tag, const CirArray<ByteArray>& streams, const int64_t* firsts, ByteArray& out)
{
    out.setSize(0, nullptr, true);
    const int Z = streams.count;
    // Z must fit the uint16 count field, and the body checked below must fit the int32 starts.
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
            // Empty streams are skipped, so no copy is made from an array with no bytes.
            std::memcpy(p + tables + offset, streams[i].data, static_cast<size_t>(streams[i].count));
        }
        offset += streams[i].count;
    }
    return true;
}

} // namespace internal
} // namespace CIRUtils
