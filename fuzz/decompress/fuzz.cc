// libFuzzer target: decoding of channel streams.
//
// Input layout: byte 0 bit 0 selects the three-dimensional variant; bytes 1 and 2 hold the
// expected value count (little-endian); the rest is the channel stream, which ends exactly
// where the input ends, so AddressSanitizer sees any read past it. The output is an exact-size
// heap block as well. (A few bytes can ask for every value of the count and up to 255
// differencing passes over them: 16 bits keep one input well under a second.)
//
// Beyond surviving, every input must give
//  - the same result and the same output bits from the table decoder and the plain
//    reference decoder;
//  - for the three-dimensional variant: a transcoding to the one-dimensional form exactly when
//    the stream decodes, whose decoding gives the same bits.
#include "core/codec/SGCompressor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kPrefix = 3;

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

void
check(bool condition)
{
    if (!condition) std::abort();
}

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

template <int D>
bool
decodeBoth(const uint8_t* stream, int64_t size, Output& out)
{
    Output reference(out.count);
    const bool ok = decoders<D>().fast.decompress(stream, size, out.values.get(), out.count);
    const bool plainOk =
        decoders<D>().plain.decompress(stream, size, reference.values.get(), reference.count);
    check(ok == plainOk);
    check(out.same(reference));
    return ok;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kPrefix) return 0;
    const bool box = (data[0] & 1) != 0;
    const int64_t count = data[1] | data[2] << 8;
    const uint8_t* stream = data + kPrefix;
    const int64_t streamSize = static_cast<int64_t>(size - kPrefix);

    Output out(count);
    if (!box) {
        decodeBoth<1>(stream, streamSize, out);
        return 0;
    }
    const bool ok = decodeBoth<3>(stream, streamSize, out);
    CIRUtils::ByteArray linear;
    const bool transcoded = CIRUtils::transcodeStream3To1(stream, streamSize, count, linear);
    check(transcoded == ok);
    if (transcoded) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(linear.count)]);
        std::memcpy(exact.get(), linear.data, static_cast<size_t>(linear.count));
        Output again(count);
        check(decodeBoth<1>(exact.get(), linear.count, again));
        check(again.same(out));
    }
    return 0;
}
