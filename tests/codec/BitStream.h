// Hand-built bit streams for the codec tests, and exact-size copies that let AddressSanitizer
// see any read past a stream's end.
#ifndef NEX_TESTS_CODEC_BITSTREAM_H
#define NEX_TESTS_CODEC_BITSTREAM_H

#include "core/codec/DecodeStatus.h"
#include "core/util/CirArray.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

namespace CIRUtils {

/// Statuses by name in assertion messages.
inline void
PrintTo(DecodeStatus status, std::ostream* os)
{
    *os << decodeStatusText(status);
}

} // namespace CIRUtils

namespace nextest {

/// Packs fields least significant bit first; bytes() pads to whole 32-bit words.
class BitWriter
{
public:
    BitWriter& put(uint64_t value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            if (mBits % 8 == 0) mBytes.push_back(0);
            // Fields wider than 64 bits are zero above bit 63.
            if (i < 64 && ((value >> i) & 1u)) {
                mBytes.back() |= static_cast<uint8_t>(1u << (mBits % 8));
            }
            ++mBits;
        }
        return *this;
    }
    uint64_t bitCount() const { return mBits; }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b = mBytes;
        while (b.size() % 4 != 0) b.push_back(0);
        return b;
    }

private:
    std::vector<uint8_t> mBytes;
    uint64_t mBits = 0;
};

/// A heap block of exactly the given bytes (never empty as an allocation, but end == begin
/// for no bytes).
class ExactBuffer
{
public:
    ExactBuffer(const uint8_t* data, size_t size)
        : mData(new uint8_t[size == 0 ? 1 : size]), mSize(size)
    {
        if (size != 0) std::memcpy(mData.get(), data, size);
    }
    explicit ExactBuffer(const std::vector<uint8_t>& v) : ExactBuffer(v.data(), v.size()) {}
    const uint8_t* begin() const { return mData.get(); }
    const uint8_t* end() const { return mData.get() + mSize; }
    uint8_t* data() { return mData.get(); }
    size_t size() const { return mSize; }

private:
    std::unique_ptr<uint8_t[]> mData;
    size_t mSize;
};

inline std::vector<uint8_t>
toBytes(const CIRUtils::ByteArray& a, int64_t from = 0)
{
    std::vector<uint8_t> v;
    for (int64_t i = from; i < a.count; ++i) v.push_back(static_cast<uint8_t>(a.data[i]));
    return v;
}

} // namespace nextest

#endif
