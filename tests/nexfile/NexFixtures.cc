/*
 * Builds nex file bytes piece by piece for the reader, writer and nexinfo tests, and moves values
 * into and out of frames held in memory. A ByteWriter collects the raw bytes of values. putChunk,
 * groupsChunk and gridTag make chunk and header-tag payloads, and assembleFile wraps a header and
 * a chunk area with the marker word and a footer whose offset points back at that marker. stream1,
 * stream3 and packedColourPayload run the real codecs so that channel data decodes.
 * oldParticleBlock lays out the word pool, group table and sub-blocks of header tags 7 and 13.
 */
#include "tests/nexfile/NexFixtures.h"

#include "core/codec/EntropyCoder.h"
#include "core/codec/SGCompressor.h"
#include "core/codec/Zip.h"

#include <stdexcept>

namespace nextest {

// The size field widens with the version: int32 up to version 3 and int64 from 4, so a chunk's
// identifier and size take 8 bytes in version 3 and 12 in version 5.
void
putChunk(ByteWriter& w, int version, int32_t id, const Bytes& payload)
{
    w.put<int32_t>(id);
    if (version >= 4) {
        w.put<int64_t>(static_cast<int64_t>(payload.size()));
    } else {
        w.put<int32_t>(static_cast<int32_t>(payload.size()));
    }
    w.append(payload);
}

Bytes
groupsChunk(const std::vector<GroupHeader>& groups, const float bounds[6])
{
    // Used when no bounds are passed: each of the first three values lies above the matching one
    // of the last three, as minima then maxima.
    static const float kEmpty[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    ByteWriter w;
    w.put<int32_t>(static_cast<int32_t>(groups.size()));
    for (const GroupHeader& g : groups) {
        w.str(g.name).put<int32_t>(g.count).put<int32_t>(g.mask).put<int32_t>(g.flags);
    }
    // Always 24 bytes, six floats, so a caller's array must hold six.
    w.raw(bounds != nullptr ? bounds : kEmpty, 24);
    return w.bytes;
}

Bytes
assembleFile(const Bytes& headerFields, const Bytes& chunkArea, int version, bool endWord)
{
    ByteWriter w;
    // The int32 0 after the given fields is tag 0, which closes the header.
    w.raw("NEXA", 4).append(headerFields).put<int32_t>(0);
    // The footer's offset is that of the marker word 13; with no header fields it is 8, that is
    // "NEXA" plus tag 0.
    const size_t dataOffset = w.size();
    w.put<int32_t>(13).append(chunkArea);
    // The old-version tests leave the end word out, so that the chunk area runs straight into the
    // footer.
    if (endWord) w.put<int32_t>(9999999);
    // Footer: the data offset (int64 from version 4, else int32), the version, then the 8-byte
    // magic; a version 5 footer is therefore 20 bytes.
    if (version >= 4) {
        w.put<int64_t>(static_cast<int64_t>(dataOffset));
    } else {
        w.put<int32_t>(static_cast<int32_t>(dataOffset));
    }
    w.put<int32_t>(version).raw("NEXA2CIR", 8);
    return w.bytes;
}

Bytes
gridTag(const int32_t resolution[3], const std::vector<GridRecord>& records)
{
    ByteWriter body;
    for (const GridRecord& r : records) {
        // Rounded up to whole 32-bit words: a 5-byte payload takes 2 words and gets 3 zero bytes
        // of padding.
        const size_t words = (r.payload.size() + 3) / 4;
        body.put<int32_t>(r.channel).put<int32_t>(static_cast<int32_t>(words)).append(r.payload);
        for (size_t pad = r.payload.size(); pad < words * 4; ++pad) body.put<uint8_t>(0);
    }
    ByteWriter w;
    // Tag 3, the resolution as three int32 and the body length in words; body.size() is a multiple
    // of 4 because every record is 8 bytes plus whole words.
    w.put<int32_t>(3).raw(resolution, 12).put<int32_t>(static_cast<int32_t>(body.size() / 4)).append(body.bytes);
    return w.bytes;
}

namespace {

Bytes
toBytes(const CIRUtils::ByteArray& a)
{
    // Copies count bytes starting at data into a new vector.
    return Bytes(a.data, a.data + a.count);
}

} // namespace

Bytes
stream3(const std::vector<float>& values, const int32_t dims[3], int bits, int deltaOrder, int zones)
{
    // Bits, delta order and zones reach the codec through ChannelEncoding; a failed compression
    // throws rather than return an empty stream that a test would build a file around.
    CIRUtils::SGCompressor<3> codec(-1, nullptr, nullptr);
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = bits;
    encoding.deltaOrder = deltaOrder;
    encoding.zones = zones;
    CIRUtils::ByteArray out;
    if (!codec.compressChannel3(values.data(), dims, encoding, out)) throw std::runtime_error("compressChannel3");
    return toBytes(out);
}

Bytes
stream1(const std::vector<float>& values, int bits, int deltaOrder, int zones)
{
    CIRUtils::SGCompressor<1> codec(-1, nullptr, nullptr);
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = bits;
    encoding.deltaOrder = deltaOrder;
    encoding.zones = zones;
    CIRUtils::ByteArray out;
    if (!codec.compressChannel(values.data(), static_cast<int64_t>(values.size()), encoding, out)) {
        throw std::runtime_error("compressChannel");
    }
    return toBytes(out);
}

Bytes
packedColourPayload(const std::vector<uint32_t>& words)
{
    CIRUtils::ByteArray zipped;
    // The words are deflated as words.size() * 4 bytes; the payload is then the compressed length
    // as int64, followed by the compressed bytes.
    if (!CIRUtils::zipDeflate(words.data(), static_cast<int64_t>(words.size()) * 4, zipped)) {
        throw std::runtime_error("zipDeflate");
    }
    ByteWriter w;
    w.put<int64_t>(zipped.count).raw(zipped.data, static_cast<size_t>(zipped.count));
    return w.bytes;
}

Bytes
oldParticleBlock(const std::vector<OldGroup>& groups, bool compressed)
{
    // The pool comes first; every channel's offset (in words) is known once it is built.
    std::vector<uint32_t> pool;
    // One row of 32 channel offsets per group, -1 for every channel the group lacks; channel
    // indices must therefore lie in 0..31.
    std::vector<std::vector<int32_t>> offsets(groups.size(), std::vector<int32_t>(32, -1));
    for (size_t g = 0; g < groups.size(); ++g) {
        const OldGroup& group = groups[g];
        for (const auto& [ch, values] : group.channels) {
            // An offset counts 32-bit words from the start of the pool, not bytes.
            offsets[g][ch] = static_cast<int32_t>(pool.size());
            if (!compressed) {
                pool.insert(pool.end(), values.begin(), values.end());
                continue;
            }
            // Components one after another, stored exactly (raw floats).
            const size_t n = static_cast<size_t>(group.count);
            // values holds count x words words, particle by particle, and the loop copies them
            // component by component. With n = 2 and 6 values, words is 3 and planes becomes v0,
            // v3, v1, v4, v2, v5.
            const size_t words = n > 0 ? values.size() / n : 0;
            std::vector<float> planes(values.size());
            for (size_t c = 0; c < words; ++c) {
                for (size_t j = 0; j < n; ++j) std::memcpy(&planes[j + c * n], &values[j * words + c], 4);
            }
            // 32 bits, delta order 1 and one zone; the stream is padded with zero bytes to whole
            // words before it joins the pool.
            Bytes s = stream1(planes, 32, 1, 1);
            s.resize((s.size() + 3) / 4 * 4, 0);
            const size_t at = pool.size();
            pool.resize(at + s.size() / 4);
            std::memcpy(pool.data() + at, s.data(), s.size());
        }
    }
    ByteWriter w;
    // Block layout: the pool length in words and the pool, the group count, then for each group
    // its name, count, 32 offsets and tagged sub-blocks ended by 0.
    w.put<int32_t>(static_cast<int32_t>(pool.size())).raw(pool.data(), pool.size() * 4);
    w.put<int32_t>(static_cast<int32_t>(groups.size()));
    for (size_t g = 0; g < groups.size(); ++g) {
        const OldGroup& group = groups[g];
        w.str(group.name).put<int32_t>(group.count).raw(offsets[g].data(), 32 * 4);
        if (group.haveFlags) w.put<int32_t>(1).put<int32_t>(group.flags);
        if (!group.ids.empty()) {
            std::vector<int32_t> symbols;
            int64_t previous = 0;
            for (int64_t id : group.ids) {
                // Each delta is taken against the previous identifier (the first against 0),
                // modulo 2^64, so a descending step wraps. For ids {30, 10} the deltas are 30 and
                // 2^64 - 20, and the second is written as low word 0xFFFFFFEC, then high word
                // 0xFFFFFFFF.
                const uint64_t delta = static_cast<uint64_t>(id) - static_cast<uint64_t>(previous);
                symbols.push_back(static_cast<int32_t>(static_cast<uint32_t>(delta)));
                symbols.push_back(static_cast<int32_t>(static_cast<uint32_t>(delta >> 32)));
                previous = id;
            }
            CIRUtils::CoderState state;
            CIRUtils::ByteArray coded;
            // A result of zero or less from Encode counts as failure.
            if (CIRUtils::Encode(state, symbols.data(), symbols.size(), coded) <= 0) {
                throw std::runtime_error("Encode");
            }
            // Sub-block 2: the byte count of the coded symbols, then those bytes.
            w.put<int32_t>(2).put<int32_t>(static_cast<int32_t>(coded.count));
            w.raw(coded.data, static_cast<size_t>(coded.count));
        }
        if (group.haveExtra) w.put<int32_t>(3).raw(group.extra, 8);
        w.put<int32_t>(0);
    }
    return w.bytes;
}

std::vector<float>
ramp(size_t n, float lo, float hi, uint32_t seed)
{
    std::vector<float> v(n);
    // The seed is scrambled once, then each value advances a linear congruential step modulo 2^32,
    // so equal seeds always give equal sequences.
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        // A smooth trend plus noise, as simulation channels look.
        const float t = static_cast<float>(i) / static_cast<float>(n > 1 ? n - 1 : 1);
        // The top 24 bits over 2^24 give noise in [0, 1), so 0.8t + 0.2 noise stays below 1 and
        // every value stays below hi. For lo 0 and hi 1, the last value lies in [0.8, 1).
        const float noise = static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
        v[i] = lo + (hi - lo) * (0.8f * t + 0.2f * noise);
    }
    return v;
}

std::unique_ptr<CirrexFrameData>
makeFrame(int nx, int ny, int nz)
{
    auto frame = std::make_unique<CirrexFrameData>();
    frame->resolution[0] = nx;
    frame->resolution[1] = ny;
    frame->resolution[2] = nz;
    frame->frameNumber = 0;
    return frame;
}

void
setDecodedChannel(CirrexFrameData& frame, int ch, const std::vector<float>& values)
{
    ChannelSlot& slot = frame.channelSlots[ch];
    // makeDense sizes the store for the frame's resolution; values must not be longer than that,
    // since their bytes are copied without a check.
    if (!slot.makeDense(frame.resolution)) throw std::runtime_error("makeDense");
    std::memcpy(slot.store->values.data, values.data(), values.size() * 4);
    slot.loaded = true;
    // Besides the slot's loaded flag, bit ch of the tag word is set.
    frame.frameTag |= 1u << ch;
}

std::vector<float>
channelValues(CirrexFrameData& frame, int ch)
{
    const float* p = frame.getChannelData(ch);
    if (p == nullptr) return {};
    // Copies voxelCount floats, the whole grid.
    return std::vector<float>(p, p + frame.voxelCount());
}

Bytes
particleBytes(CirrexFrameData::PGroup& group, int ch)
{
    const CIRUtils::ByteArray* data = group.decodedData(ch, false);
    // A null result from decodedData means the channel has no data.
    if (data == nullptr) return {};
    return toBytes(*data);
}

std::vector<uint32_t>
bitsOf(const std::vector<float>& values)
{
    std::vector<uint32_t> bits(values.size());
    // The guard avoids handing memcpy the data() of an empty vector, which may be null.
    if (!values.empty()) std::memcpy(bits.data(), values.data(), values.size() * 4);
    return bits;
}

} // namespace nextest
