// What every input of the channel-decoding fuzz target must satisfy; shared by the libFuzzer
// target and the unit test that replays the seed corpus.
//
// Input layout: byte 0 bit 0 selects the three-dimensional variant; bytes 1 and 2 hold the
// expected value count (little-endian); the rest is the channel stream, which ends exactly
// where the input ends. (A few bytes can ask for every value of the count and up to 255
// differencing passes over them: 16 bits keep one input well under a second.)
//
// Beyond surviving (under the sanitizers: no access outside the input or the exact-size
// outputs), every input must give
//  - the same result and the same output bits from the table decoder and the plain reference
//    decoder;
//  - for the three-dimensional variant: a transcoding to the one-dimensional form exactly when
//    the stream decodes, whose decoding gives the same result and bits.
#ifndef NEX_FUZZ_DECOMPRESS_DECOMPRESSPROPERTIES_H
#define NEX_FUZZ_DECOMPRESS_DECOMPRESSPROPERTIES_H

#include "core/codec/SGCompressor.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace nexfuzz {

/// Which property an input broke.
enum DecompressFault
{
    DECOMPRESS_OK = 0,
    DECODERS_DISAGREE_ON_RESULT,
    DECODERS_DISAGREE_ON_VALUES,
    TRANSCODING_DISAGREES_WITH_DECODING,
    TRANSCODED_STREAM_DECODES_DIFFERENTLY,
};

namespace internal {

/// Output filled with a pattern no decoder writes by accident.
struct Output
{
    explicit Output(int64_t n) : values(new float[static_cast<size_t>(n > 0 ? n : 1)]), count(n)
    {
        std::memset(values.get(), 0xA5, static_cast<size_t>(n) * sizeof(float));
    }
    bool same(const Output& other) const
    {
        return std::memcmp(values.get(), other.values.get(), static_cast<size_t>(count) * 4) == 0;
    }
    std::unique_ptr<float[]> values;
    int64_t count;
};

/// Both decoders of a variant, kept across inputs as a frame keeps its decoders.
template <int D>
struct Decoders
{
    Decoders() { plain.setTableDecoding(false); }
    CIRUtils::SGCompressor<D> fast{1, nullptr, nullptr};
    CIRUtils::SGCompressor<D> plain{1, nullptr, nullptr};
};

template <int D>
Decoders<D>&
decoders()
{
    static Decoders<D>* d = new Decoders<D>;
    return *d;
}

/// Decodes with both decoders into out; ok receives the result.
template <int D>
DecompressFault
decodeBoth(const uint8_t* stream, int64_t size, Output& out, bool& ok)
{
    Output reference(out.count);
    const CIRUtils::DecodeStatus fast = decoders<D>().fast.decompress(stream, size, out.values.get(), out.count);
    const CIRUtils::DecodeStatus plain =
        decoders<D>().plain.decompress(stream, size, reference.values.get(), reference.count);
    ok = fast == CIRUtils::DecodeStatus::OK;
    // Both say the same, and why.
    if (fast != plain) return DECODERS_DISAGREE_ON_RESULT;
    if (!out.same(reference)) return DECODERS_DISAGREE_ON_VALUES;
    return DECOMPRESS_OK;
}

} // namespace internal

constexpr size_t kDecompressPrefix = 3;

/// Checks one input; decoded receives whether its stream decoded.
inline DecompressFault
checkDecompressInput(const uint8_t* data, size_t size, bool* decoded = nullptr)
{
    using namespace internal;
    if (decoded != nullptr) *decoded = false;
    if (size < kDecompressPrefix) return DECOMPRESS_OK;
    const bool box = (data[0] & 1) != 0;
    const int64_t count = data[1] | data[2] << 8;
    const uint8_t* stream = data + kDecompressPrefix;
    const int64_t streamSize = static_cast<int64_t>(size - kDecompressPrefix);

    Output out(count);
    bool ok = false;
    DecompressFault fault = box ? decodeBoth<3>(stream, streamSize, out, ok)
                                : decodeBoth<1>(stream, streamSize, out, ok);
    if (decoded != nullptr) *decoded = ok;
    if (fault != DECOMPRESS_OK || !box) return fault;

    CIRUtils::ByteArray linear;
    const bool transcoded = CIRUtils::transcodeStream3To1(stream, streamSize, count, linear);
    if (transcoded != ok) return TRANSCODING_DISAGREES_WITH_DECODING;
    if (!transcoded) return DECOMPRESS_OK;
    // An exact-size copy, so a read past the transcoded stream is seen too.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(linear.count)]);
    std::memcpy(exact.get(), linear.data, static_cast<size_t>(linear.count));
    Output again(count);
    bool againOk = false;
    fault = decodeBoth<1>(exact.get(), linear.count, again, againOk);
    if (fault != DECOMPRESS_OK) return fault;
    if (!againOk || !again.same(out)) return TRANSCODED_STREAM_DECODES_DIFFERENTLY;
    return DECOMPRESS_OK;
}

} // namespace nexfuzz

#endif
