#include "core/particles/ParticleCodec.h"

#include "core/codec/Zip.h"
#include "core/particles/ParticleChannels.h"

#include <cstring>

void
transposeBits32(uint32_t rows[32])
{
    // Swap the off-diagonal blocks of halves, then of quarters, down to single bits: at width
    // s, bits [s, 2s) of row i (i without bit s) trade places with bits [0, s) of row i + s.
    // 80 word operations instead of a test and a scattered write per bit.
    uint32_t mask = 0x0000FFFFu;
    for (int s = 16; s != 0; s >>= 1, mask ^= mask << s) {
        for (int i = 0; i < 32; i = (i + s + 1) & ~s) {
            const uint32_t t = ((rows[i] >> s) ^ rows[i + s]) & mask;
            rows[i] ^= t << s;
            rows[i + s] ^= t;
        }
    }
}

void
toBitPlanes(const uint32_t* values, int64_t count, int words, uint32_t* planes)
{
    const int64_t W = (count + 31) / 32;
    if (W == 0 || words <= 0) return;
    uint32_t block[32];
    for (int64_t k = 0; k < W; ++k) {
        // Block k holds particles 32k to 32k + 31; a short last block is padded with zeros.
        const int64_t first = k * 32;
        const int n = static_cast<int>(count - first < 32 ? count - first : 32);
        for (int c = 0; c < words; ++c) {
            const uint32_t* in = values + first * words + c;
            for (int i = 0; i < n; ++i) block[i] = in[static_cast<int64_t>(i) * words];
            for (int i = n; i < 32; ++i) block[i] = 0;
            transposeBits32(block);
            uint32_t* out = planes + W * 32 * c + k;
            for (int b = 0; b < 32; ++b) out[W * b] = block[b];
        }
    }
}

void
fromBitPlanes(const uint32_t* planes, int64_t count, int words, int64_t begin, int64_t end,
              uint32_t* values)
{
    if (begin < 0) begin = 0;
    if (end > count) end = count;
    if (begin >= end || words <= 0) return;
    const int64_t W = (count + 31) / 32;
    uint32_t block[32];
    for (int64_t k = begin / 32; k * 32 < end; ++k) {
        // Only the particles of the block inside [begin, end) are written.
        const int64_t first = k * 32;
        const int lo = static_cast<int>(begin > first ? begin - first : 0);
        const int hi = static_cast<int>(end - first < 32 ? end - first : 32);
        for (int c = 0; c < words; ++c) {
            const uint32_t* in = planes + W * 32 * c + k;
            for (int b = 0; b < 32; ++b) block[b] = in[W * b];
            transposeBits32(block);
            uint32_t* out = values + first * words + c;
            for (int i = lo; i < hi; ++i) out[static_cast<int64_t>(i) * words] = block[i];
        }
    }
}

bool
encodeParticleChannel(int method, int channel, int32_t count, const void* data, int64_t bytes,
                      CIRUtils::ByteArray& out, const CIRUtils::ChannelEncoding& encoding)
{
    const int words = particleChannelWords(channel);
    if (count < 0 || bytes != static_cast<int64_t>(count) * words * 4) return false;
    out.setSize(0, nullptr, true);
    // Channel streams hold floats: integer channels (identifiers, flags) would come back as
    // other numbers.
    if ((method == kParticleStream || method == kParticleStreamPlanes) &&
        particleChannelType(channel) != kParticleTypeFloat) {
        return false;
    }
    switch (method) {
    case kParticleRaw:
        if (!out.setSize(bytes, nullptr, true)) return false;
        if (bytes > 0) std::memcpy(out.data, data, static_cast<size_t>(bytes));
        return true;
    case kParticleZip:
        return CIRUtils::zipDeflate(data, bytes, out);
    case kParticleStream: {
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        return encoder.compressChannel(static_cast<const float*>(data), bytes / 4, encoding, out);
    }
    case kParticleStreamPlanes: {
        CIRUtils::FloatArray planes;
        if (!planes.setSize(bytes / 4, nullptr, true)) return false;
        const uint32_t* in = static_cast<const uint32_t*>(data);
        uint32_t* p = reinterpret_cast<uint32_t*>(planes.data);
        for (int c = 0; c < words; ++c) {
            for (int64_t j = 0; j < count; ++j) p[j + c * static_cast<int64_t>(count)] = in[j * words + c];
        }
        CIRUtils::SGCompressor<1> encoder(-1, nullptr, nullptr);
        return encoder.compressChannel(planes.data, planes.count, encoding, out);
    }
    case kParticleZipBitPlanes: {
        const int64_t W = (static_cast<int64_t>(count) + 31) / 32;
        CIRUtils::CirArray<uint32_t, int64_t> planes;
        if (!planes.setSize(W * 32 * words, nullptr, true)) return false;
        toBitPlanes(static_cast<const uint32_t*>(data), count, words, planes.data);
        // Bit planes are long runs (sign, exponent and high bits) and noise (low mantissa
        // bits): matching runs only gives smaller streams than the default search at a
        // fraction of its time (a million particles' positions: 7.57 MB against 7.60 MB).
        return CIRUtils::zipDeflate(planes.data, planes.count * 4, out, /*level=*/6,
                                    CIRUtils::ZipStrategy::STRATEGY_RUNS);
    }
    default:
        return false;
    }
}
