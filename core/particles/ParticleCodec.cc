#include "core/particles/ParticleCodec.h"

#include "core/codec/Zip.h"
#include "core/particles/ParticleChannels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE2__)
namespace {

/// Rows i and i + S in two registers of four rows each (S = 4, 8, 16).
template <int S>
inline void
swapAcross(__m128i& a, __m128i& b, __m128i mask)
{
    const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi32(a, S), b), mask);
    a = _mm_xor_si128(a, _mm_slli_epi32(t, S));
    b = _mm_xor_si128(b, t);
}

/// Rows i and i + S within one register (S = 1, 2): the lanes of the lower rows are picked by
/// lanes, and the shuffle SHUF pairs each with its partner.
template <int S, int SHUF>
inline void
swapWithin(__m128i& x, __m128i mask, __m128i lanes)
{
    const __m128i partner = _mm_shuffle_epi32(x, SHUF);
    const __m128i t = _mm_and_si128(_mm_and_si128(_mm_xor_si128(_mm_srli_epi32(x, S), partner), mask), lanes);
    x = _mm_xor_si128(x, _mm_or_si128(_mm_slli_epi32(t, S), _mm_shuffle_epi32(t, SHUF)));
}

} // namespace
#endif

void
transposeBits32(uint32_t rows[32])
{
    // Swap the off-diagonal blocks of halves, then of quarters, down to single bits: at width
    // s, bits [s, 2s) of row i (i without bit s) trade places with bits [0, s) of row i + s.
#if defined(__SSE2__)
    // Four rows to a register: the widths 16, 8 and 4 pair whole registers, 2 and 1 pair lanes
    // of one. Less than half the time of the word-by-word loop below, in which the particle
    // writer spent most of its bit-plane time.
    __m128i r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 4 * k));
    const __m128i m16 = _mm_set1_epi32(0x0000FFFF);
    for (int k = 0; k < 4; ++k) swapAcross<16>(r[k], r[k + 4], m16);
    const __m128i m8 = _mm_set1_epi32(0x00FF00FF);
    for (int k : {0, 1, 4, 5}) swapAcross<8>(r[k], r[k + 2], m8);
    const __m128i m4 = _mm_set1_epi32(0x0F0F0F0F);
    for (int k : {0, 2, 4, 6}) swapAcross<4>(r[k], r[k + 1], m4);
    const __m128i m2 = _mm_set1_epi32(0x33333333);
    const __m128i lanes01 = _mm_set_epi32(0, 0, -1, -1);
    for (int k = 0; k < 8; ++k) swapWithin<2, _MM_SHUFFLE(1, 0, 3, 2)>(r[k], m2, lanes01);
    const __m128i m1 = _mm_set1_epi32(0x55555555);
    const __m128i lanes02 = _mm_set_epi32(0, -1, 0, -1);
    for (int k = 0; k < 8; ++k) swapWithin<1, _MM_SHUFFLE(2, 3, 0, 1)>(r[k], m1, lanes02);
    for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + 4 * k), r[k]);
#else
    uint32_t mask = 0x0000FFFFu;
    for (int s = 16; s != 0; s >>= 1, mask ^= mask << s) {
        for (int i = 0; i < 32; i = (i + s + 1) & ~s) {
            const uint32_t t = ((rows[i] >> s) ^ rows[i + s]) & mask;
            rows[i] ^= t << s;
            rows[i + s] ^= t;
        }
    }
#endif
}

void
toBitPlanes(const uint32_t* values, int64_t count, int words, uint32_t* planes)
{
    const int64_t W = (count + 31) / 32;
    if (W == 0 || words <= 0) return;
    int64_t k = 0;
#if defined(__SSE2__)
    // Four whole blocks at a time: each plane then takes their four words in one store,
    // where one block at a time wrote a word to each of 32 planes far apart.
    alignas(16) uint32_t blocks[4][32];
    for (const int64_t whole = count / 32; k + 4 <= whole; k += 4) {
        for (int c = 0; c < words; ++c) {
            for (int q = 0; q < 4; ++q) {
                const uint32_t* in = values + (k + q) * 32 * words + c;
                for (int i = 0; i < 32; ++i) blocks[q][i] = in[static_cast<int64_t>(i) * words];
                transposeBits32(blocks[q]);
            }
            uint32_t* out = planes + W * 32 * c + k;
            for (int b = 0; b < 32; b += 4) {
                // Words b to b + 3 of the four blocks, turned so that each register holds one
                // plane's four words.
                const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(blocks[0] + b));
                const __m128i r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(blocks[1] + b));
                const __m128i r2 = _mm_load_si128(reinterpret_cast<const __m128i*>(blocks[2] + b));
                const __m128i r3 = _mm_load_si128(reinterpret_cast<const __m128i*>(blocks[3] + b));
                const __m128i lo01 = _mm_unpacklo_epi32(r0, r1), hi01 = _mm_unpackhi_epi32(r0, r1);
                const __m128i lo23 = _mm_unpacklo_epi32(r2, r3), hi23 = _mm_unpackhi_epi32(r2, r3);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * b), _mm_unpacklo_epi64(lo01, lo23));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * (b + 1)), _mm_unpackhi_epi64(lo01, lo23));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * (b + 2)), _mm_unpacklo_epi64(hi01, hi23));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * (b + 3)), _mm_unpackhi_epi64(hi01, hi23));
            }
        }
    }
#endif
    uint32_t block[32];
    for (; k < W; ++k) {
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
        // fraction of its time (a million particles' positions: 7.57 MB against 7.60 MB),
        // and planes of noise are stored, which halves that time again at the same size.
        return CIRUtils::zipDeflate(planes.data, planes.count * 4, out, /*level=*/6,
                                    CIRUtils::ZipStrategy::STRATEGY_RUNS, /*pieceBytes=*/W * 4);
    }
    default:
        return false;
    }
}
