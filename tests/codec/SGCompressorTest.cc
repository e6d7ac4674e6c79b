// The channel-stream codec: byte-exact streams of small channels, the checks that keep a
// damaged or cut stream inside its buffers (decoded into exact-size heap blocks, so
// AddressSanitizer sees any stray access), round trips of both variants over delta orders and
// quantisation widths, transcoding of three-dimensional streams with bit-identical values, the
// zoned writer's containers, and the same results from one job, several jobs and the plain
// reference decoder.
#include "core/codec/EntropyCoder.h"
#include "core/codec/SGCompressor.h"
#include "core/codec/ZoneQuantiser.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "fuzz/decompress/DecompressProperties.h"
#include "tests/codec/BitStream.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using CIRUtils::ByteArray;
using CIRUtils::ChannelEncoding;
using CIRUtils::DecodeStatus;
using CIRUtils::SGCompressor;
using nextest::ExactBuffer;

namespace {

using Bytes = std::vector<uint8_t>;

/// A float whose bits no decoder produces by accident: marks output places left alone.
const uint32_t kSentinelBits = 0x7FA5A5A5;

// Copies the bits through memcpy, so the float carries exactly kSentinelBits. A value conversion
// would produce a different float.
float
sentinel()
{
    float f;
    std::memcpy(&f, &kSentinelBits, 4);
    return f;
}

// Reads a float's bits through memcpy. Comparing these bits tells -0 from 0 and keeps NaNs
// comparable, which float == would not.
uint32_t
bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

/// Builds streams byte by byte, little-endian.
class StreamBuilder
{
public:
    // Appends the sizeof(T) bytes of v in memory order. Returning *this lets header fields chain,
    // as in put(tag).put(count).put(s).
    template <class T>
    StreamBuilder& put(T v)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        mBytes.insert(mBytes.end(), p, p + sizeof(T));
        return *this;
    }
    // Appends an already built stream, such as an entropy-coded symbol block or a whole zone,
    // after the header bytes.
    StreamBuilder& bytes(const Bytes& b)
    {
        mBytes.insert(mBytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& get() const { return mBytes; }

private:
    Bytes mBytes;
};

// Converts the codec's ByteArray into a std::vector so streams compare with EXPECT_EQ and can be
// cut or patched by index.
Bytes
toBytes(const ByteArray& a)
{
    return nextest::toBytes(a);
}

/// The entropy-coded stream of symbols.
Bytes
symbolStream(const std::vector<int32_t>& symbols)
{
    // Each call starts from a fresh CoderState, so each symbol block stands alone and matches what
    // a zone encoder writes for the same symbols. A result that is not positive fails the calling
    // test.
    CIRUtils::CoderState state;
    ByteArray out;
    EXPECT_GT(CIRUtils::Encode(state, symbols.data(), symbols.size(), out), 0);
    return toBytes(out);
}

/// A one-dimensional quantised zone stream (01 FC 02 n s o b d, then the symbols).
Bytes
quantisedZone1(int32_t n, float s, float o, int32_t base, uint8_t d,
               const std::vector<int32_t>& symbols)
{
    // The header puts tag bytes 01 FC at 0-1, method 2 at byte 2, n at 3-6, s at 7-10, o at 11-14,
    // base at 15-18 and d at byte 19. The symbols start at byte 20. The bad-stream cases cut and
    // patch at these offsets.
    StreamBuilder b;
    b.put<uint16_t>(0xFC01).put<uint8_t>(2).put(n).put(s).put(o).put(base).put(d);
    return b.bytes(symbolStream(symbols)).get();
}

/// A zoned container around zone streams.
Bytes
zoned(const std::vector<int32_t>& firsts, const std::vector<Bytes>& zoneStreams,
      uint16_t tag = 0xFC02)
{
    // Writes the tag, a 16-bit zone count, one int32 first index per entry of firsts, one int32
    // start per zone, and then the zone bytes. firsts is written as given, so tests can build
    // negative or decreasing tables.
    StreamBuilder b;
    b.put(tag).put(static_cast<uint16_t>(zoneStreams.size()));
    for (int32_t f : firsts) b.put(f);
    // Starts are running sums of the zone sizes, measured from the first zone byte. Two 11-byte
    // zones give starts 0 and 11, and their data begins at byte 4 + 8 + 8 = 20.
    int32_t offset = 0;
    for (const Bytes& z : zoneStreams) {
        b.put(offset);
        offset += static_cast<int32_t>(z.size());
    }
    for (const Bytes& z : zoneStreams) b.bytes(z);
    return b.get();
}

// Holds a failed result until decode fills it, so a Decoded left in its default state never passes
// as ok.
struct Decoded
{
    DecodeStatus status = DecodeStatus::BAD_DATA;
    bool ok = false;
    std::vector<float> values;
};

/// Decodes stream (from an exact-size heap copy) into an exact-size heap block of
/// expectedCount floats that starts out as sentinels.
template <int D>
Decoded
decode(SGCompressor<D>& codec, const Bytes& stream, int64_t expectedCount)
{
    // ExactBuffer holds the stream in a block of exactly its size, so any read past the last byte
    // reaches memory AddressSanitizer watches.
    ExactBuffer in(stream);
    // Allocates exactly expectedCount floats, or one float when the count is zero, so a write past
    // the count lands outside the block.
    std::unique_ptr<float[]> out(new float[static_cast<size_t>(std::max<int64_t>(expectedCount, 1))]);
    // Every place starts as the sentinel. A place the decoder never writes keeps those bits, which
    // allSentinels and the gap checks look for.
    std::fill(out.get(), out.get() + expectedCount, sentinel());
    Decoded r;
    r.status = codec.decompress(in.begin(), static_cast<int64_t>(in.size()), out.get(), expectedCount);
    r.ok = r.status == DecodeStatus::OK;
    // Copies back the whole block, written or not, so tests see both the decoded values and the
    // places left alone, even after a failure.
    r.values.assign(out.get(), out.get() + expectedCount);
    return r;
}

template <int D>
Decoded
decode(const Bytes& stream, int64_t expectedCount)
{
    SGCompressor<D> codec(-1, nullptr, nullptr);
    return decode(codec, stream, expectedCount);
}

bool
allSentinels(const std::vector<float>& v)
{
    // Compares bits, not values, since an == test against the sentinel float could never succeed.
    // An empty vector counts as all sentinels.
    return std::all_of(v.begin(), v.end(), [](float f) { return bitsOf(f) == kSentinelBits; });
}

/// Bit-for-bit equality of two float arrays, with the first difference in the message.
::testing::AssertionResult
sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Reports a size mismatch first, because the element loop below assumes equal lengths.
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Stops at the first differing bit pattern and prints both values in decimal and hex. This
        // reports -0 against 0, or two NaN payloads, that a float comparison would call equal or
        // unequal wrongly.
        if (bitsOf(a[i]) != bitsOf(b[i])) {
            return ::testing::AssertionFailure()
                   << "value " << i << ": " << a[i] << " (0x" << std::hex << bitsOf(a[i])
                   << ") and " << b[i] << " (0x" << bitsOf(b[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

/// A smooth field with noise on a box, and an empty (all zero) region along its low x side.
std::vector<float>
field(const int32_t dims[3], uint32_t seed)
{
    // The fixed seed makes equal seeds give equal fields, so streams compressed in separate tests
    // or loops are repeatable.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(static_cast<size_t>(dims[0]) * dims[1] * dims[2]);
    size_t i = 0;
    for (int z = 0; z < dims[2]; ++z) {
        for (int y = 0; y < dims[1]; ++y) {
            for (int x = 0; x < dims[0]; ++x, ++i) {
                // The low quarter of each x row stays exactly 0, so every zone holds a flat
                // stretch and its minimum is never above 0. With dims[0] = 19, the columns x =
                // 0..3 are zero.
                if (x < dims[0] / 4) {
                    v[i] = 0.0f;
                    continue;
                }
                // The smooth part stays within roughly -1.5 to 4.5 plus 0.1 per z slice, and the
                // noise of standard deviation 0.02 keeps neighbouring differences from being
                // exact.
                v[i] = 3.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + 0.1f * z + noise(rng) +
                       1.5f;
            }
        }
    }
    return v;
}

/// Parses a zoned container's tables.
struct Container
{
    uint16_t tag = 0;
    std::vector<int32_t> firsts;
    std::vector<int32_t> starts;
};

// Assumes a well-formed stream of at least four bytes. A single-zone tag 0xFC01 returns with empty
// tables, and any other tag, 0xFC02 or 0xFC03 alike, is read as a zoned container.
Container
parseContainer(const Bytes& s)
{
    Container c;
    std::memcpy(&c.tag, s.data(), 2);
    if (c.tag == 0xFC01) return c;
    uint16_t Z;
    std::memcpy(&Z, s.data() + 2, 2);
    c.firsts.resize(Z);
    c.starts.resize(Z);
    // The firsts lie at 4 + 4i and the starts after all Z firsts, at 4 + 4Z + 4i, mirroring the
    // layout zoned() writes.
    for (int i = 0; i < Z; ++i) {
        std::memcpy(&c.firsts[i], s.data() + 4 + 4 * i, 4);
        std::memcpy(&c.starts[i], s.data() + 4 + 4 * Z + 4 * i, 4);
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Small streams, byte for byte

TEST(SGCompressorStreams, constantZoneOfThreeOnesDecodesAndRefusesTooSmallAnOutput)
{
    // Tag 0xFC01 in bytes 0-1, method 1 for a constant zone, count 3 in bytes 3-6, then the
    // constant as a float, the 1.0 the test expects three times.
    const Bytes stream = {0x01, 0xFC, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
    const Decoded three = decode<1>(stream, 3);
    EXPECT_TRUE(three.ok);
    EXPECT_EQ(three.values, (std::vector<float>{1.0f, 1.0f, 1.0f}));
    // The stream claims three values for an output of two, so the decoder must refuse before
    // writing any of them.
    const Decoded two = decode<1>(stream, 2);
    EXPECT_FALSE(two.ok);
    EXPECT_TRUE(allSentinels(two.values)) << "nothing written";
    EXPECT_TRUE(decode<3>(stream, 3).ok) << "constant zones are the same in both variants";
}

struct CompressCase
{
    const char* name;
    std::vector<float> values;
    Bytes stream;
};

// Lets gtest print a failing parameter by its name instead of dumping the value and byte vectors.
void
PrintTo(const CompressCase& c, std::ostream* os)
{
    *os << c.name;
}

class SGCompressorZoneBytes : public ::testing::TestWithParam<CompressCase>
{};

TEST_P(SGCompressorZoneBytes, compressedZoneIsExactlyTheseBytes)
{
    const CompressCase& c = GetParam();
    SGCompressor<1> codec(-1, nullptr, nullptr);
    ByteArray out;
    // Only output, values and count are set, so the zone uses the Zone defaults for bits, order
    // and range. The expected bytes of each case follow from those defaults.
    SGCompressor<1>::Zone zone;
    zone.output = &out;
    zone.values = const_cast<float*>(c.values.data());
    zone.count = static_cast<int32_t>(c.values.size());
    ASSERT_TRUE(codec.compressZone(zone));
    EXPECT_EQ(toBytes(out), c.stream);
    // The writer gives the same single-zone stream.
    ByteArray channel;
    // A default ChannelEncoding on a channel this small gives a single zone without a zoned
    // container, so its bytes must equal the zone's own.
    ASSERT_TRUE(codec.compressChannel(c.values.data(), static_cast<int64_t>(c.values.size()),
                                      ChannelEncoding{}, channel));
    EXPECT_EQ(toBytes(channel), c.stream);
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each case's name becomes the test name suffix, so a failing case shows as, for example,
// Values/...compressedZoneIsExactlyTheseBytes/infinity.
INSTANTIATE_TEST_SUITE_P(
    Values, SGCompressorZoneBytes,
    ::testing::Values(
        CompressCase{"threeTwos", {2, 2, 2}, {1, 0xFC, 1, 3, 0, 0, 0, 0, 0, 0, 0x40}},
        // An infinity or a NaN makes the whole zone the constant 0.
        CompressCase{"infinity", {1, kInf, 3}, {1, 0xFC, 1, 3, 0, 0, 0, 0, 0, 0, 0}},
        CompressCase{"negativeInfinityFirst", {-kInf, 5}, {1, 0xFC, 1, 2, 0, 0, 0, 0, 0, 0, 0}},
        CompressCase{"nan", {4, 5, kNaN}, {1, 0xFC, 1, 3, 0, 0, 0, 0, 0, 0, 0}},
        // A spread below 1e-20 is constant at the minimum.
        CompressCase{"tinySpread", {1e-21f, 0.0f}, {1, 0xFC, 1, 2, 0, 0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<CompressCase>& info) { return std::string(info.param.name); });

TEST(SGCompressorStreams, quantisedZoneBytesFollowTheHeaderOrder)
{
    // {0, 1}: min 0, max 1, 16 bits: s = 65536, q = {0, 65536}, one difference {0, 65536},
    // base 0, then the symbols' stream.
    const std::vector<float> values = {0.0f, 1.0f};
    SGCompressor<1> codec(-1, nullptr, nullptr);
    ByteArray out;
    SGCompressor<1>::Zone zone;
    zone.output = &out;
    zone.values = const_cast<float*>(values.data());
    zone.count = 2;
    zone.bits = 16;
    zone.deltaOrder = 1;
    ASSERT_TRUE(codec.compressZone(zone));
    const Bytes expected =
        StreamBuilder()
            .put<uint16_t>(0xFC01)
            .put<uint8_t>(2)
            .put<int32_t>(2)
            .put<float>(65536.0f)
            .put<float>(0.0f)
            .put<int32_t>(0)
            .put<uint8_t>(1)
            .bytes(symbolStream({0, 65536}))
            .get();
    EXPECT_EQ(toBytes(out), expected);
    // Decoding gives back exactly {0, 1}, because q = 65536 times r = 1/65536 plus o = 0 is exact
    // in single precision.
    EXPECT_EQ(decode<1>(expected, 2).values, values);
}

// ---------------------------------------------------------------------------------------------
// Hand-built quantised zones

TEST(SGCompressorDequantise, tinyPositiveOffsetDecodesAsZeroAndOthersStay)
{
    struct Case
    {
        // Each case is an offset o and the value the symbol q = 0 must decode to. Offsets from 0
        // up to the bound are zeroed, while negative offsets, larger offsets and the next float
        // above 1e-20f stay.
        float o;
        float expected; ///< the value of q = 0
    };
    // The bound is the double 1e-20: the float nearest to it lies below and is zeroed too.
    const float above = std::nextafter(1e-20f, 1.0f);
    const Case cases[] = {{5e-21f, 0.0f}, {-5e-21f, -5e-21f}, {1e-20f, 0.0f}, {above, above}, {2.5f, 2.5f}};
    for (const Case& c : cases) {
        // With s = 4, base 0, order 0 and symbols {0, 2}, the values are 0 * 1/4 + o and 2 * 1/4 +
        // o. The second check therefore expects 0.5 plus the first value.
        const Bytes stream = quantisedZone1(2, 4.0f, c.o, 0, 0, {0, 2});
        const Decoded r = decode<1>(stream, 2);
        ASSERT_TRUE(r.ok) << c.o;
        EXPECT_EQ(bitsOf(r.values[0]), bitsOf(c.expected)) << "offset " << c.o;
        EXPECT_EQ(bitsOf(r.values[1]), bitsOf(0.5f + c.expected)) << "offset " << c.o;
    }
}

TEST(SGCompressorDequantise, productIsRoundedBeforeTheSum)
{
    // q = 3, s = 3 (r = 1/3 rounded up), o = -1: a fused multiply-add would give
    // 2.9802322e-08 instead of the single-precision 0.
    const Bytes stream = quantisedZone1(1, 3.0f, -1.0f, 3, 0, {0});
    const Decoded r = decode<1>(stream, 1);
    ASSERT_TRUE(r.ok);
    // volatile makes 1/3 and the product each round to float before the sum. This mirrors the
    // decoder's separate multiply and add, which gives exactly 0 here.
    const volatile float third = 1.0f / 3.0f;
    const volatile float product = 3.0f * third;
    EXPECT_EQ(bitsOf(r.values[0]), bitsOf(product + -1.0f));
    EXPECT_EQ(r.values[0], 0.0f);
}

TEST(SGCompressorDequantise, deltaOrdersUndoTheHigherPassFirst)
{
    struct Case
    {
        uint8_t d;
        std::vector<float> expected;
    };
    // Symbols 1, 2, 3, 4 with base 0, s = 1, o = 0.
    const Case cases[] = {
        {0, {1, 2, 3, 4}},
        {1, {1, 3, 6, 10}},
        // p = 2 from index 2: {1, 2, 5, 9}; then p = 1 from index 1: {1, 3, 8, 17}.
        {2, {1, 3, 8, 17}},
        {3, {1, 3, 8, 20}},
    };
    // Order 3 traced: p = 3 from index 3 gives {1, 2, 3, 7}, p = 2 from index 2 gives {1, 2, 5,
    // 12}, and p = 1 gives {1, 3, 8, 20}.
    for (const Case& c : cases) {
        const Bytes stream = quantisedZone1(4, 1.0f, 0.0f, 0, c.d, {1, 2, 3, 4});
        // The table decoder and the reference decoder must undo the passes identically. A fresh
        // codec for each setting keeps one run's state out of the other.
        for (bool tables : {true, false}) {
            SGCompressor<1> codec(-1, nullptr, nullptr);
            codec.setTableDecoding(tables);
            const Decoded r = decode(codec, stream, 4);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.values, c.expected) << "order " << int(c.d) << (tables ? "" : " reference");
        }
    }
}

TEST(SGCompressorDequantise, boxZoneUndoesEachAxisInTurn)
{
    // A 2 x 2 x 2 box of symbols 1 with order 1 sums along x, then y, then z: value(x, y, z)
    // = (x + 1)(y + 1)(z + 1).
    StreamBuilder b;
    // A box header has three int32 sides, here 2, 2 and 2, where a run of values has the single
    // count n. The s, o, base and order fields follow.
    b.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(2).put<int32_t>(2).put<int32_t>(2);
    b.put(1.0f).put(0.0f).put<int32_t>(0).put<uint8_t>(1).bytes(symbolStream({1, 1, 1, 1, 1, 1, 1, 1}));
    for (bool tables : {true, false}) {
        SGCompressor<3> codec(-1, nullptr, nullptr);
        codec.setTableDecoding(tables);
        const Decoded r = decode(codec, b.get(), 8);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.values, (std::vector<float>{1, 2, 2, 4, 2, 4, 4, 8}));
    }
    // The same bytes read as a run of values: n = 2 and the box's other sides become s and o.
    EXPECT_FALSE(decode<1>(b.get(), 8).ok) << "the box read as a run of values does not decode";
}

TEST(SGCompressorDequantise, boxWithAZeroSideWritesNothingHoweverLongItsOtherSides)
{
    // 0 x 2^30 x 2^30 with 255 differencing passes: no values, and no lines to walk either.
    StreamBuilder b;
    // The sides 0, 2^30 and 2^30 multiply to zero values, but the 255 differencing passes would
    // walk 2^60 lines if the decoder iterated the other sides before noticing the zero side.
    b.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(0).put<int32_t>(1 << 30);
    b.put<int32_t>(1 << 30).put(1.0f).put(0.0f).put<int32_t>(0).put<uint8_t>(255);
    b.bytes(symbolStream({1}));
    for (bool tables : {true, false}) {
        SGCompressor<3> codec(-1, nullptr, nullptr);
        codec.setTableDecoding(tables);
        // The output holds three places and the box has no values, so success must leave all three
        // sentinels in place.
        const Decoded r = decode(codec, b.get(), 3);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(allSentinels(r.values));
    }
    ByteArray linear;
    // The transcoded one-dimensional stream must also decode to no values, so an empty box
    // survives conversion.
    ASSERT_TRUE(CIRUtils::transcodeStream3To1(b.get().data(), static_cast<int64_t>(b.get().size()),
                                              3, linear));
    const Decoded r = decode<1>(toBytes(linear), 3);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(allSentinels(r.values));
}

TEST(SGCompressorDequantise, runsCopyTheBasedValue)
{
    // Literal 3 with base 10, a run of 2, literal 4: {13, 13, 13, 14}.
    const Bytes stream = quantisedZone1(4, 1.0f, 0.0f, 10, 0, {3, -2, 4});
    EXPECT_EQ(decode<1>(stream, 4).values, (std::vector<float>{13, 13, 13, 14}));
}

// ---------------------------------------------------------------------------------------------
// Containers

TEST(SGCompressorContainer, zoneWritesItsRangeAndZonedStreamOfNoZonesWritesNothing)
{
    const Bytes a = {0x01, 0xFC, 0x01, 0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}; // 2 x 1.0
    const Bytes b = {0x01, 0xFC, 0x01, 0x03, 0, 0, 0, 0x00, 0x00, 0x00, 0x40}; // 3 x 2.0
    // The 0xFC03 tag must decode exactly like 0xFC02.
    for (uint16_t tag : {uint16_t(0xFC02), uint16_t(0xFC03)}) {
        // Zone 0 starts at 0 and writes two ones, and zone 1 starts at 2 and writes three twos,
        // filling all five places.
        const Decoded r = decode<1>(zoned({0, 2}, {a, b}, tag), 5);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.values, (std::vector<float>{1, 1, 2, 2, 2}));
    }
    // A zone may write fewer values than its range: the rest stays.
    const Decoded gap = decode<1>(zoned({0, 3}, {a, b}), 6);
    EXPECT_TRUE(gap.ok);
    EXPECT_EQ(bitsOf(gap.values[2]), kSentinelBits);

    // A zoned stream with zero zones is four bytes of tag and count. It decodes successfully for
    // the box variant too and writes nothing.
    const Decoded none = decode<3>(zoned({}, {}), 4);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(allSentinels(none.values));
}

// expectedCount is the output size given to the decoder. When message is set, the captured output
// must hold that text once per variant.
struct BadStreamCase
{
    const char* name;
    Bytes stream;
    int64_t expectedCount;
    bool untouched; ///< the output must stay as it was
    const char* message = nullptr;
};

void
PrintTo(const BadStreamCase& c, std::ostream* os)
{
    *os << c.name;
}

// The layout is tag 01 FC, method 1 at byte 2, count 2 at bytes 3-6 and the float value at bytes
// 7-10: 11 bytes in all.
const Bytes kTwoOnes = {0x01, 0xFC, 0x01, 0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F};
// Method 0 stores the values themselves. The count sits at bytes 3-6 and the three floats at bytes
// 7-10, 11-14 and 15-18, making a 19-byte stream.
const Bytes kRawThree = StreamBuilder()
                            .put<uint16_t>(0xFC01)
                            .put<uint8_t>(0)
                            .put<int32_t>(3)
                            .put(1.0f)
                            .put(2.0f)
                            .put(3.0f)
                            .get();

// Takes the stream by value and returns a shortened copy. Every caller passes a size no larger
// than the stream.
Bytes
cut(Bytes b, size_t size)
{
    b.resize(size);
    return b;
}

// Returns a copy with one byte replaced. The offset is not checked, so callers pick offsets inside
// the stream.
Bytes
withByte(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// The decoder prints this message for the two cut quantised headers. The test counts its
// occurrences in the captured output.
const char kCantAllocate[] = "Can't allocate 0 MB for decompression";

std::vector<BadStreamCase>
badStreams()
{
    // A six-value run with order 1 has its 20-byte header, then the symbol block from byte 20. The
    // cut cases at 12, 19 and 20 land inside o, before the order byte and right after the header.
    const Bytes quantised = quantisedZone1(6, 1.0f, 0.0f, 0, 1, {1, 2, 3, 4, 5, 6});
    StreamBuilder box;
    // The sides -2, 2 and -2 multiply to a positive 4, which matches the four symbols. Only a
    // check of each side's sign rejects this box.
    box.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(-2).put<int32_t>(2).put<int32_t>(-2);
    box.put(1.0f).put(0.0f).put<int32_t>(0).put<uint8_t>(0).bytes(symbolStream({1, 2, 3, 4}));
    StreamBuilder hugeBox;
    // The sides 65536, 65536 and 2 multiply to 2^33 values, beyond any int32 count. The box must
    // be refused even with an output of 2^20 floats.
    hugeBox.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(65536).put<int32_t>(65536);
    hugeBox.put<int32_t>(2).put(1.0f).put(0.0f).put<int32_t>(0).put<uint8_t>(0);
    hugeBox.bytes(symbolStream({1, 2, 3, 4}));
    // In kTwoOnes, byte 1 is the high tag byte, 2 the method and 3 the count's low byte. Byte 6 of
    // kRawThree is its count's high byte, so 0x80 makes the count negative. In a two-zone table,
    // bytes 16 and 19 are the low and high bytes of the second start, and 22 is one past the 22
    // zone bytes.
    return {
        {"empty", {}, 3, true},
        {"oneByte", {0x01}, 3, true},
        {"unknownTag", withByte(kTwoOnes, 1, 0xFD), 3, true},
        {"tagOnly", {0x01, 0xFC}, 3, true},
        {"noMethodInZone", zoned({0}, {{0x01, 0xFC}}), 3, true},
        {"unknownMethod", withByte(kTwoOnes, 2, 7), 3, true},
        {"rawMoreThanExpected", kRawThree, 2, true},
        {"rawCountNegative", withByte(kRawThree, 6, 0x80), 3, true},
        {"rawValuesCut", cut(kRawThree, 14), 3, true},
        {"constantCountCut", cut(kTwoOnes, 5), 3, true},
        {"constantValueCut", cut(kTwoOnes, 10), 3, true},
        {"quantisedHeaderCut", cut(quantised, 12), 6, true, kCantAllocate},
        {"quantisedOrderCut", cut(quantised, 19), 6, true, kCantAllocate},
        {"quantisedMoreThanExpected", quantised, 5, true},
        {"quantisedSymbolsMissing", cut(quantised, 20), 6, true},
        {"quantisedSymbolsCut", cut(quantised, quantised.size() - 4), 6, false},
        {"quantisedSymbolsDamagedHeader", withByte(quantised, 20, 0x7F), 6, false},
        {"markerFirst", quantisedZone1(4, 1.0f, 0.0f, 0, 0, {-3, 5}), 4, false},
        {"boxWithNegativeSides", box.get(), 4, true},
        {"boxOfMoreThanAnIntCounts", hugeBox.get(), 1 << 20, true},
        {"zonedTablesCut", cut(zoned({0, 2}, {kTwoOnes, kTwoOnes}), 11), 4, true},
        {"zonedCountOnly", {0x02, 0xFC, 0x01}, 4, true},
        {"firstIndexEqualToCount", zoned({0, 4}, {kTwoOnes, kTwoOnes}), 4, true},
        {"firstIndexNegative", zoned({-1, 2}, {kTwoOnes, kTwoOnes}), 4, true},
        {"firstIndexesDecrease", zoned({2, 0}, {kTwoOnes, kTwoOnes}), 4, true},
        {"zoneStartPastTheEnd",
         withByte(zoned({0, 2}, {kTwoOnes, kTwoOnes}), 16, 22), 4, true},
        {"zoneStartNegative", withByte(zoned({0, 2}, {kTwoOnes, kTwoOnes}), 19, 0xFF), 4, true},
        {"zoneStartsDecrease",
         StreamBuilder()
             .put<uint16_t>(0xFC02)
             .put<uint16_t>(2)
             .put<int32_t>(0)
             .put<int32_t>(2)
             .put<int32_t>(11)
             .put<int32_t>(0)
             .bytes(kTwoOnes)
             .bytes(kTwoOnes)
             .get(),
         4, true},
        // Zone 1 is fine, zone 0 claims three values in a range of two: the stream fails.
        {"oneZoneFails", zoned({0, 2}, {withByte(kTwoOnes, 3, 3), kTwoOnes}), 4, false},
    };
}

class SGCompressorBadStream : public ::testing::TestWithParam<BadStreamCase>
{};

TEST_P(SGCompressorBadStream, failsInsideItsBuffersWithBothDecoders)
{
    const BadStreamCase& c = GetParam();
    // Every case runs through both the table decoder and the reference decoder, with fresh codecs
    // so one setting never sees the other's state.
    for (bool tables : {true, false}) {
        SCOPED_TRACE(tables ? "tables" : "reference");
        // Captures what the decoders print, keeping test output quiet and letting the message
        // check count lines within this one loop pass.
        nextest::OutputCapture capture;
        SGCompressor<1> one(-1, nullptr, nullptr);
        SGCompressor<3> three(-1, nullptr, nullptr);
        one.setTableDecoding(tables);
        three.setTableDecoding(tables);
        // The same bytes go to both variants. The one-dimensional result is always checked, and
        // the box result only where the stream means the same to both.
        const Decoded r1 = decode(one, c.stream, c.expectedCount);
        const Decoded r3 = decode(three, c.stream, c.expectedCount);
        EXPECT_FALSE(r1.ok);
        if (c.untouched) {
            EXPECT_TRUE(allSentinels(r1.values));
        }
        if (c.message != nullptr) {
            EXPECT_EQ(capture.count(c.message), 2) << "both variants";
        }
        // The box variant reads quantised headers differently; it must fail as cleanly.
        if (c.untouched && std::string(c.name).find("quantised") == std::string::npos &&
            std::string(c.name).find("marker") == std::string::npos) {
            EXPECT_FALSE(r3.ok);
            EXPECT_TRUE(allSentinels(r3.values));
        }
    }
}

// Names each instantiation after its case, so a failure reads as
// Streams/...failsInsideItsBuffersWithBothDecoders/zoneStartNegative.
INSTANTIATE_TEST_SUITE_P(Streams, SGCompressorBadStream, ::testing::ValuesIn(badStreams()),
                         [](const ::testing::TestParamInfo<BadStreamCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SGCompressorStreams, aFailureSaysWhetherTheDataIsDamagedOrTooLargeForTheOutput)
{
    const Bytes quantised = quantisedZone1(6, 1.0f, 0.0f, 0, 1, {1, 2, 3, 4, 5, 6});
    struct Case
    {
        const char* name;
        Bytes stream;
        int64_t expectedCount;
        DecodeStatus status;
    };
    // BAD_DATA marks a stream that is malformed in itself. OUTPUT_TOO_SMALL marks a well-formed
    // stream that needs more places than expectedCount, such as three raw values in an output of
    // two.
    const Case cases[] = {
        {"decodes", kTwoOnes, 2, DecodeStatus::OK},
        {"unknownTag", withByte(kTwoOnes, 1, 0xFD), 3, DecodeStatus::BAD_DATA},
        {"unknownMethod", withByte(kTwoOnes, 2, 7), 3, DecodeStatus::BAD_DATA},
        {"rawValuesCut", cut(kRawThree, 14), 3, DecodeStatus::BAD_DATA},
        {"quantisedSymbolsCut", cut(quantised, quantised.size() - 4), 6, DecodeStatus::BAD_DATA},
        {"symbolHeaderDamaged", withByte(quantised, 20, 0x7F), 6, DecodeStatus::BAD_DATA},
        {"rawMoreThanExpected", kRawThree, 2, DecodeStatus::OUTPUT_TOO_SMALL},
        {"constantMoreThanExpected", kTwoOnes, 1, DecodeStatus::OUTPUT_TOO_SMALL},
        {"quantisedMoreThanExpected", quantised, 5, DecodeStatus::OUTPUT_TOO_SMALL},
        {"zoneBeyondTheOutput", zoned({0, 4}, {kTwoOnes, kTwoOnes}), 4, DecodeStatus::OUTPUT_TOO_SMALL},
        // Of two failing zones, the first failure is the one reported.
        {"twoZonesFail", zoned({0, 2}, {withByte(kTwoOnes, 2, 7), withByte(kTwoOnes, 3, 3)}), 4,
         DecodeStatus::BAD_DATA},
    };
    for (const Case& c : cases) {
        // Silences failure messages for the whole case, since every case but the first is expected
        // to fail and may print.
        nextest::OutputCapture quiet;
        for (bool tables : {true, false}) {
            SGCompressor<1> one(-1, nullptr, nullptr);
            one.setTableDecoding(tables);
            EXPECT_EQ(decode(one, c.stream, c.expectedCount).status, c.status) << c.name << (tables ? "" : " (reference)");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips

struct RoundTripCase
{
    // Selects SGCompressor<1> or SGCompressor<3> for the whole round trip.
    int variant; ///< 1 or 3
    // Quantisation bits. From 20 up, expectedZone assumes zones are stored raw.
    int bits;
    // Number of differencing passes the encoder applies.
    int deltaOrder;
};

void
PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << "variant " << c.variant << " bits " << c.bits << " order " << c.deltaOrder;
}

std::vector<RoundTripCase>
roundTripCases()
{
    // 2 variants times 20 widths times 4 orders gives 160 cases.
    std::vector<RoundTripCase> cases;
    for (int variant : {1, 3}) {
        for (int bits = 1; bits <= 20; ++bits) {
            for (int d = 0; d <= 3; ++d) cases.push_back({variant, bits, d});
        }
    }
    return cases;
}

/// What the decoder must give for one zone of values: the quantised value of each, computed
/// here from the zone's range, or the values themselves when raw or constant.
void
expectedZone(const float* v, int64_t n, int bits, float* out, float* maxError)
{
    // Finds the range the way a scan from the first value does. The values come from field(),
    // which holds no NaNs.
    float lo = v[0], hi = v[0];
    for (int64_t i = 0; i < n; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    *maxError = 0;
    // This matches the encoder's constant rule: a spread below 1e-20 makes every value the
    // minimum, as in the tinySpread byte case.
    if (std::fabs(lo - hi) < 1e-20f) {
        std::fill(out, out + n, lo);
        return;
    }
    if (bits >= 20) {
        std::copy(v, v + n, out);
        return;
    }
    // Takes s = 2^bits / width and r = 1/s, each rounded to float. For bits 1 and width 4, s = 0.5
    // and r = 2, so lo + 3 scales to 1.5, rounds to 2 and comes back as lo + 4.
    const volatile float s = static_cast<float>(1u << bits) / (hi - lo);
    const volatile float r = 1.0f / s;
    for (int64_t i = 0; i < n; ++i) {
        // Every volatile step rounds to float, so this mirrors the decoder's arithmetic. A fused
        // or wider evaluation would change the last bit and break the sameBits check.
        const volatile float scaled = (v[i] - lo) * s;
        const float q = std::roundf(scaled);
        const volatile float product = q * r;
        out[i] = product + lo;
    }
    *maxError = (hi - lo) / static_cast<float>(1u << bits);
}

class SGCompressorRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{};

TEST_P(SGCompressorRoundTrip, givesBackTheQuantisedValuesWithinTheStep)
{
    const RoundTripCase& c = GetParam();
    const int32_t dims[3] = {19, 13, 9};
    const int64_t n = int64_t(dims[0]) * dims[1] * dims[2];
    // A different seed for each width and order gives each case its own noise while keeping it
    // repeatable.
    const std::vector<float> values = field(dims, static_cast<uint32_t>(c.bits * 7 + c.deltaOrder));
    // Each case is checked as one zone and as four zones. The zones change the ranges, and so the
    // expected values.
    for (int zoneCount : {1, 4}) {
        SCOPED_TRACE("zones " + std::to_string(zoneCount));
        ChannelEncoding encoding;
        encoding.bits = c.bits;
        encoding.deltaOrder = c.deltaOrder;
        encoding.zones = zoneCount;
        ByteArray stream;
        Decoded r;
        if (c.variant == 1) {
            SGCompressor<1> codec(-1, nullptr, nullptr);
            ASSERT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
            r = decode<1>(toBytes(stream), n);
        } else {
            SGCompressor<3> codec(-1, nullptr, nullptr);
            ASSERT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
            r = decode<3>(toBytes(stream), n);
        }
        ASSERT_TRUE(r.ok);
        // Zones are slabs of whole z slices.
        const int64_t slice = int64_t(dims[0]) * dims[1];
        std::vector<float> expected(static_cast<size_t>(n));
        for (int z = 0; z < zoneCount; ++z) {
            // Slab boundaries are whole slices at dims[2] * z / zoneCount. For 9 slices and 4
            // zones these are slices 0, 2, 4, 6 and 9, which at 247 values per slice means indexes
            // 0, 494, 988, 1482 and 2223.
            const int64_t a = slice * (dims[2] * z / zoneCount);
            const int64_t b = slice * (dims[2] * (z + 1) / zoneCount);
            float maxError = 0;
            expectedZone(values.data() + a, b - a, c.bits, expected.data() + a, &maxError);
            for (int64_t i = a; i < b; ++i) {
                // First a loose check that each value is within one quantisation step of the
                // input, then the exact bits against the computed quantisation.
                ASSERT_LE(std::fabs(r.values[i] - values[i]), maxError) << "at " << i;
            }
        }
        ASSERT_TRUE(sameBits(r.values, expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, SGCompressorRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return "variant" + std::to_string(info.param.variant) + "_bits" +
                                    std::to_string(info.param.bits) + "_order" +
                                    std::to_string(info.param.deltaOrder);
                         });

TEST(SGCompressorEncode, zoneWhoseDifferencesOverflowIsStoredRawAndExact)
{
    // Order 40 on noisy 19-bit integers: the differences wrap far beyond 31 bits.
    std::mt19937 rng(1);
    // Uniform values in [-1, 1] have no smoothness, so repeated differences grow fast.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> values(500);
    for (float& v : values) v = u(rng);
    for (int variant : {1, 3}) {
        ChannelEncoding encoding;
        encoding.bits = 19;
        encoding.deltaOrder = 40;
        ByteArray stream;
        Decoded r;
        if (variant == 1) {
            SGCompressor<1> codec(-1, nullptr, nullptr);
            ASSERT_TRUE(codec.compressChannel(values.data(), 500, encoding, stream));
            r = decode<1>(toBytes(stream), 500);
        } else {
            SGCompressor<3> codec(-1, nullptr, nullptr);
            const int32_t dims[3] = {10, 10, 5};
            // The box variant differences along each axis, so order 12 over a 10 by 10 by 5 box is
            // used to push its differences past 31 bits as well.
            encoding.deltaOrder = 12;
            ASSERT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
            r = decode<3>(toBytes(stream), 500);
        }
        // Byte 2 is the method byte of a single-zone stream. 0 means raw, which the test needs for
        // the decoded values to match the input bits exactly.
        ASSERT_GE(stream.count, 3);
        EXPECT_EQ(stream.data[2], 0) << "raw method, variant " << variant;
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(sameBits(r.values, values));
    }
}

TEST(SGCompressorEncode, presetRangesAndStepsNeverConvertOutOfRange)
{
    struct Case
    {
        const char* name;
        float minimum, maximum; ///< preset range (FLT_MAX, -FLT_MAX: none)
        int bits;
        float step;
        bool raw;        ///< must fall back to raw
        float maxError;  ///< else: the largest error allowed
    };
    const Case cases[] = {
        // Values 0 .. 1000 quantised over [0, 1] with 8 bits: integers up to 256000.
        {"valuesBeyondThePresetRange", 0.0f, 1.0f, 8, 1.0f, false, 0.5f / 256.0f + 1e-3f},
        // A preset range of width 0: an infinite scale.
        {"emptyPresetRange", 3.0f, 3.0f, 8, 1.0f, true, 0},
        // A range of infinite width: a zero scale.
        {"infiniteWidth", -FLT_MAX, FLT_MAX, 8, 1.0f, true, 0},
        {"fixedStep", FLT_MAX, -FLT_MAX, 0, 0.25f, false, 0.125f + 1e-4f},
        {"zeroStep", FLT_MAX, -FLT_MAX, 0, 0.0f, true, 0},
    };
    std::vector<float> values(301);
    // The values run from 0 to 999 in steps of 3.33, far beyond the preset range of the first
    // case.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 3.33f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SGCompressor<1> codec(-1, nullptr, nullptr);
        ByteArray out;
        SGCompressor<1>::Zone zone;
        zone.output = &out;
        zone.values = values.data();
        zone.count = static_cast<int32_t>(values.size());
        zone.minimum = c.minimum;
        zone.maximum = c.maximum;
        zone.bits = c.bits;
        zone.step = c.step;
        // With order 1, the quantised values are also differenced, so out-of-range integers must
        // survive the differences too.
        zone.deltaOrder = 1;
        ASSERT_TRUE(codec.compressZone(zone));
        ASSERT_GE(out.count, 3);
        // A case passes only if the zone falls back to raw exactly when raw is expected, and is
        // quantised otherwise.
        EXPECT_EQ(out.data[2] == 0, c.raw);
        const Decoded r = decode<1>(toBytes(out), static_cast<int64_t>(values.size()));
        ASSERT_TRUE(r.ok);
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_LE(std::fabs(r.values[i] - values[i]), c.maxError) << "at " << i;
        }
    }
}

TEST(SGCompressorEncode, zonesWithoutValuesOrBufferAreRefused)
{
    SGCompressor<3> codec(-1, nullptr, nullptr);
    const float v[4] = {1, 2, 3, 4};
    ByteArray out;
    SGCompressor<3>::Zone zone;
    zone.values = const_cast<float*>(v);
    // A 2 by 2 by 1 box holds four values, matching count, so the zone is refused only for the
    // reasons tested below.
    zone.count = 4;
    zone.dims[0] = 2;
    zone.dims[1] = 2;
    zone.dims[2] = 1;
    EXPECT_FALSE(codec.compressZone(zone)) << "no output";
    zone.output = &out;
    EXPECT_TRUE(codec.compressZone(zone));
    zone.dims[2] = 2;
    // A 2 by 2 by 2 box holds eight values against a count of four, so the zone is refused.
    EXPECT_FALSE(codec.compressZone(zone)) << "a box that is not the count";
    zone.count = 0;
    EXPECT_FALSE(codec.compressZone(zone));
}

TEST(SGCompressorEncode, channelWithoutValuesIsAZonedStreamOfNoZones)
{
    SGCompressor<1> one(-1, nullptr, nullptr);
    SGCompressor<3> three(-1, nullptr, nullptr);
    ByteArray a, b;
    // A count of 0 with no values is accepted and gives the zoned tag 0xFC02 with a zone count of
    // 0. A box with a zero side does the same for the box variant.
    ASSERT_TRUE(one.compressChannel(nullptr, 0, ChannelEncoding{}, a));
    const int32_t dims[3] = {4, 0, 3};
    ASSERT_TRUE(three.compressChannel3(nullptr, dims, ChannelEncoding{}, b));
    EXPECT_EQ(toBytes(a), (Bytes{0x02, 0xFC, 0, 0}));
    EXPECT_EQ(toBytes(b), (Bytes{0x02, 0xFC, 0, 0}));
    EXPECT_TRUE(decode<1>(toBytes(a), 0).ok);
    // A negative count or a negative side is refused, whereas zero is a valid empty channel.
    EXPECT_FALSE(one.compressChannel(nullptr, -1, ChannelEncoding{}, a));
    const int32_t negative[3] = {4, -1, 3};
    EXPECT_FALSE(three.compressChannel3(nullptr, negative, ChannelEncoding{}, b));
}

TEST(SGCompressorEncode, zoneLargerThanTheScratchRoomDecodes)
{
    // 128 times 128 times 9 gives 147456 values, all in the single zone that encoding.zones = 1
    // asks for.
    const int32_t dims[3] = {128, 128, 9}; // 147456 values in one zone
    const std::vector<float> values = field(dims, 3);
    ChannelEncoding encoding;
    encoding.zones = 1;
    for (int variant : {1, 3}) {
        ByteArray stream;
        Decoded r;
        if (variant == 1) {
            SGCompressor<1> codec(-1, nullptr, nullptr);
            ASSERT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
            // The same codec decodes twice. The second decode reuses whatever work space the first
            // one grew and must give the same bits.
            r = decode(codec, toBytes(stream), static_cast<int64_t>(values.size()));
            // Again with the grown work array.
            const Decoded again = decode(codec, toBytes(stream), static_cast<int64_t>(values.size()));
            EXPECT_TRUE(sameBits(again.values, r.values));
        } else {
            SGCompressor<3> codec(-1, nullptr, nullptr);
            ASSERT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
            r = decode(codec, toBytes(stream), static_cast<int64_t>(values.size()));
        }
        ASSERT_TRUE(r.ok);
        std::vector<float> expected(values.size());
        float maxError = 0;
        // The test expects the default encoding to quantise with 16 bits over the whole channel's
        // range, because zones = 1 gives one zone.
        expectedZone(values.data(), static_cast<int64_t>(values.size()), 16, expected.data(),
                     &maxError);
        EXPECT_TRUE(sameBits(r.values, expected));
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged streams: the plain and the table decoder agree, and nothing leaves the buffers

/// Valid streams of every kind.
std::vector<std::pair<int, Bytes>>
sampleStreams()
{
    // 2 variants times 2 zone counts times 3 widths gives 12 streams. With 20 bits the zones are
    // raw, so raw, quantised and zoned streams are all present.
    std::vector<std::pair<int, Bytes>> streams;
    const int32_t dims[3] = {17, 11, 8};
    const std::vector<float> values = field(dims, 11);
    for (int variant : {1, 3}) {
        for (int zones : {1, 3}) {
            for (int bits : {6, 16, 20}) {
                ChannelEncoding encoding;
                encoding.bits = bits;
                // 6-bit streams use order 2 and the others order 1, so the damaged-stream tests
                // cover more than one differencing depth.
                encoding.deltaOrder = bits == 6 ? 2 : 1;
                encoding.zones = zones;
                ByteArray stream;
                if (variant == 1) {
                    SGCompressor<1> codec(-1, nullptr, nullptr);
                    EXPECT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
                } else {
                    SGCompressor<3> codec(-1, nullptr, nullptr);
                    EXPECT_TRUE(codec.compressChannel3(values.data(), dims, encoding, stream));
                }
                streams.emplace_back(variant, toBytes(stream));
            }
        }
    }
    return streams;
}

/// Both decoders of one variant, kept across streams as a frame keeps its decoder.
struct DecoderPair
{
    // Both statements run in turn. The plain decoders use the reference path, while fast1 and
    // fast3 keep the codec's default setting.
    DecoderPair() { plain3.setTableDecoding(false), plain1.setTableDecoding(false); }

    /// Decodes with both decoders of the variant; they must agree on result and bits.
    void expectAgree(int variant, const Bytes& stream, int64_t n, const std::string& what,
                     Decoded* result = nullptr)
    {
        // The fast and plain decoders of the same variant decode the same bytes into separate
        // exact-size blocks. Their ok flags and every bit of output, sentinels included, must
        // agree.
        const Decoded fast = variant == 1 ? decode(fast1, stream, n) : decode(fast3, stream, n);
        const Decoded plain = variant == 1 ? decode(plain1, stream, n) : decode(plain3, stream, n);
        ASSERT_EQ(fast.ok, plain.ok) << what;
        ASSERT_TRUE(sameBits(fast.values, plain.values)) << what;
        if (result != nullptr) *result = fast;
    }

    SGCompressor<1> fast1{-1, nullptr, nullptr}, plain1{-1, nullptr, nullptr};
    SGCompressor<3> fast3{-1, nullptr, nullptr}, plain3{-1, nullptr, nullptr};
};

TEST(SGCompressorDamaged, streamCutAtAnyLengthFailsOrGivesTheWholeChannel)
{
    // 17 times 11 times 8 gives 1496 values, the count every sample stream was built with.
    const int64_t n = 17 * 11 * 8;
    nextest::OutputCapture quiet;
    DecoderPair decoders;
    for (const auto& [variant, stream] : sampleStreams()) {
        Decoded whole;
        decoders.expectAgree(variant, stream, n, "whole", &whole);
        ASSERT_TRUE(whole.ok);
        // Every length through the headers and the last bytes, every 7th in between.
        for (size_t size = 0; size < stream.size(); size += (size < 160 || size + 80 > stream.size()) ? 1 : 7) {
            Decoded r;
            decoders.expectAgree(variant, cut(stream, size), n, "cut at " + std::to_string(size), &r);
            // Only the zero padding of the last word may go unmissed.
            if (r.ok) {
                // A cut stream may still decode only when at most three bytes are missing. The
                // values must then be exactly those of the whole stream, never a partial channel
                // marked ok.
                ASSERT_GE(size + 3, stream.size()) << "cut at " << size;
                ASSERT_TRUE(sameBits(r.values, whole.values)) << "cut at " << size;
            }
        }
    }
}

TEST(SGCompressorDamaged, changedBytesNeverLeaveTheBuffersAndBothDecodersAgree)
{
    const int64_t n = 17 * 11 * 8;
    std::mt19937 rng(99);
    nextest::OutputCapture quiet;
    DecoderPair decoders;
    int round = 0;
    for (const auto& [variant, stream] : sampleStreams()) {
        for (int k = 0; k < 60; ++k, ++round) {
            Bytes damaged = stream;
            // Each round changes one to three bytes. A new random byte may equal the old one,
            // which the test allows.
            const int changes = 1 + static_cast<int>(rng() % 3);
            for (int c = 0; c < changes; ++c) {
                // Mostly the headers and tables, where the sizes are.
                const size_t limit = std::min<size_t>(damaged.size(), rng() % 2 ? 64 : damaged.size());
                // The damaged copy still has the original length, so the decoders must catch bad
                // counts and offsets from the header fields alone.
                damaged[rng() % limit] = static_cast<uint8_t>(rng());
            }
            // Also a larger output than the stream's, so counts may grow.
            decoders.expectAgree(variant, damaged, n, "round " + std::to_string(round));
            // The output here has 50 more places than the stream was built for, so a damaged count
            // that grows up to that many is not rejected for the output size alone.
            decoders.expectAgree(variant, damaged, n + 50, "round " + std::to_string(round) + "+");
        }
    }
}

TEST(SGCompressorDamaged, fuzzSeedsDecodeAndKeepTheFuzzProperties)
{
    // NEX_SOURCE_DIR must be defined at build time to the source root, where the fuzz corpus
    // lives.
    const std::string dir = std::string(NEX_SOURCE_DIR) + "/fuzz/corpus/decompress";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int seeds = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        // Skips entries whose names start with a dot, which include the "." and ".." entries
        // readdir returns.
        if (e->d_name[0] == '.') continue;
        const std::vector<unsigned char> input = nextest::readFileBytes(dir + "/" + e->d_name);
        bool decoded = false;
        // checkDecompressInput runs the fuzz target's checks on one input. decoded reports whether
        // the input decoded as a stream.
        EXPECT_EQ(nexfuzz::checkDecompressInput(input.data(), input.size(), &decoded),
                  nexfuzz::DECOMPRESS_OK)
            << e->d_name;
        EXPECT_TRUE(decoded) << e->d_name << ": a seed is a valid stream";
        ++seeds;
    }
    closedir(d);
    // Guards against an empty or misplaced corpus, where the loop would pass without checking
    // anything.
    EXPECT_GE(seeds, 6);
}

// ---------------------------------------------------------------------------------------------
// The zoned writer

TEST(SGCompressorWriter, zonesFollowTheOutputAndSmallChannelsTakeOne)
{
    struct Case
    {
        // Number of values in the channel.
        int64_t n;
        // Zones asked for, where 0 leaves the choice to the writer.
        int requested;
        // Whether a zoned container, rather than a single zone, is expected.
        bool zonedStream;
        int zones;        ///< 0: any number >= 2
        int64_t unit = 0; ///< zone unit asked for
    };
    // Channels of up to 65536 values with no zones asked for stay single, as does a request for
    // one zone. A requested count, even above the number of values, is kept. 2^20 values get
    // several zones.
    const Case cases[] = {
        {1, 0, false, 1},    {5000, 0, false, 1}, {65536, 0, false, 1},  {3, 7, true, 3},
        {5000, 5, true, 5},  {5000, 1, false, 1}, {1 << 20, 0, true, 0},
        // The table counts zones in 16 bits.
        {65600, 70000, true, 65535},
        // Chosen zones begin on whole units: as many as chosen while there are units enough,
        // one per unit when there are fewer, the last unit cut short by the channel's end.
        {1 << 20, 0, true, 0, 80000},
        {200000, 0, true, 2, 150000},
        {1 << 20, 0, false, 1, 1 << 21},
        // A unit of one value changes nothing.
        {1 << 20, 0, true, 0, 1},
        // Zones asked for by number are kept as asked.
        {5000, 3, true, 3, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " zones " + std::to_string(c.requested) + " unit " +
                     std::to_string(c.unit));
        std::vector<float> values(static_cast<size_t>(c.n));
        // sin(0.001 i) times i % 7 lies within [-6, 6], so every zone is quantised over a width of
        // at most 12.
        for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.001f * i) * (i % 7);
        SGCompressor<1> codec(-1, nullptr, nullptr);
        ChannelEncoding encoding;
        encoding.zones = c.requested;
        encoding.zoneUnit = c.unit;
        ByteArray stream;
        ASSERT_TRUE(codec.compressChannel(values.data(), c.n, encoding, stream));
        const Bytes bytes = toBytes(stream);
        const Container k = parseContainer(bytes);
        EXPECT_EQ(k.tag, c.zonedStream ? 0xFC02 : 0xFC01);
        if (c.zonedStream) {
            if (c.zones > 0) {
                EXPECT_EQ(static_cast<int>(k.firsts.size()), c.zones);
            } else {
                EXPECT_GE(k.firsts.size(), 2u);
            }
            ASSERT_FALSE(k.firsts.empty());
            EXPECT_EQ(k.firsts[0], 0);
            EXPECT_EQ(k.starts[0], 0);
            for (size_t i = 1; i < k.firsts.size(); ++i) {
                // First indexes and byte starts must both strictly increase, so no zone is empty
                // and no two zones share bytes.
                EXPECT_GT(k.firsts[i], k.firsts[i - 1]);
                EXPECT_GT(k.starts[i], k.starts[i - 1]);
            }
            // Only zones the writer chose must start on multiples of the unit. With a unit of
            // 150000 over 200000 values, the firsts are 0 and 150000.
            if (c.unit > 0 && c.requested == 0) {
                for (int32_t first : k.firsts) EXPECT_EQ(first % c.unit, 0) << "zone at " << first;
            }
            if (c.requested == 3) {
                // Three requested zones over 5000 values begin at 5000 * z / 3: 0, 1666 and 3333.
                EXPECT_EQ(k.firsts, (std::vector<int32_t>{0, 1666, 3333}));
            }
        }
        const Decoded r = decode<1>(bytes, c.n);
        ASSERT_TRUE(r.ok);
        for (int64_t i = 0; i < c.n; ++i) {
            // The tolerance is twice 7/65536, which covers one 16-bit step over the width of at
            // most 12 found above.
            ASSERT_NEAR(r.values[i], values[i], 7.0f / 65536.0f * 2) << "at " << i;
        }
    }
}

TEST(SGCompressorWriter, largeGridGetsAtLeastFourZonesPerJob)
{
    const int32_t dims[3] = {64, 64, 64};
    const std::vector<float> values = field(dims, 5);
    SGCompressor<1> one(-1, nullptr, nullptr);
    SGCompressor<3> three(-1, nullptr, nullptr);
    ByteArray a, b;
    // 2^18 equals 64^3, so the one-dimensional codec compresses the same grid as a single run of
    // values.
    ASSERT_TRUE(one.compressChannel(values.data(), int64_t(1) << 18, ChannelEncoding{}, a));
    ASSERT_TRUE(three.compressChannel3(values.data(), dims, ChannelEncoding{}, b));
    // numThreads is read after construction with -1, so the lower bound scales with whatever job
    // count the codec chose.
    EXPECT_GE(parseContainer(toBytes(a)).firsts.size(), 4u * one.numThreads);
    const Container slabs = parseContainer(toBytes(b));
    EXPECT_GE(slabs.firsts.size(), 4u * three.numThreads);
    // The box variant's zones are slabs, so every first index is a multiple of the 4096 values in
    // one z slice.
    for (int32_t first : slabs.firsts) EXPECT_EQ(first % (64 * 64), 0) << "whole z slices";
}

// ---------------------------------------------------------------------------------------------
// Transcoding

TEST(SGCompressorTranscode, decodedValuesAreBitIdenticalAndTheContainerKeepsItsShape)
{
    const int32_t dims[3] = {21, 14, 10};
    const int64_t n = int64_t(dims[0]) * dims[1] * dims[2];
    std::vector<float> values = field(dims, 21);
    // Slabs of constant, raw-range and quantised data.
    for (int64_t i = 0; i < 2 * 21 * 14; ++i) values[static_cast<size_t>(i)] = 0.25f;
    for (int bits : {1, 8, 16, 19, 20}) {
        for (int d : {0, 1, 2, 3}) {
            for (int zones : {1, 5}) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " order " + std::to_string(d) +
                             " zones " + std::to_string(zones));
                SGCompressor<3> writer(-1, nullptr, nullptr);
                ChannelEncoding encoding;
                encoding.bits = bits;
                encoding.deltaOrder = d;
                encoding.zones = zones;
                ByteArray source;
                ASSERT_TRUE(writer.compressChannel3(values.data(), dims, encoding, source));
                Bytes sourceBytes = toBytes(source);
                // Byte 0 is the tag's low byte, so writing 0x03 turns 0xFC02 into 0xFC03, which
                // the transcoder must keep.
                if (zones > 1) sourceBytes[0] = 0x03; // the other zoned tag is kept as well
                ByteArray target;
                ASSERT_TRUE(CIRUtils::transcodeStream3To1(sourceBytes.data(),
                                                          static_cast<int64_t>(sourceBytes.size()),
                                                          n, target));
                // The box decoder's output on the source is the reference. The transcoded stream
                // must decode to the same bits, including the sentinels of places no zone writes.
                const Decoded before = decode<3>(sourceBytes, n);
                const Decoded after = decode<1>(toBytes(target), n);
                ASSERT_TRUE(before.ok);
                ASSERT_TRUE(after.ok);
                EXPECT_TRUE(sameBits(after.values, before.values));
                const Container a = parseContainer(sourceBytes);
                const Container b = parseContainer(toBytes(target));
                EXPECT_EQ(a.tag, b.tag);
                EXPECT_EQ(a.firsts, b.firsts);
            }
        }
    }
}

TEST(SGCompressorTranscode, tinyOffsetAndEmptyBoxKeepTheirDecodedValues)
{
    // o = 5e-21 (decoded as 0), and a quantised box with a zero side (no values).
    StreamBuilder tiny;
    // The box has sides 2, 1 and 2, so it holds 4 values. It uses s = 8, o = 5e-21, base 0, order
    // 1 and symbols {3, 1, 7, 2}.
    tiny.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(2).put<int32_t>(1).put<int32_t>(2);
    tiny.put(8.0f).put(5e-21f).put<int32_t>(0).put<uint8_t>(1).bytes(symbolStream({3, 1, 7, 2}));
    StreamBuilder empty;
    // The box has sides 4, 0 and 2, so it holds no values. The single symbol in its block is never
    // used.
    empty.put<uint16_t>(0xFC01).put<uint8_t>(2).put<int32_t>(4).put<int32_t>(0).put<int32_t>(2);
    empty.put(8.0f).put(1.0f).put<int32_t>(0).put<uint8_t>(1).bytes(symbolStream({3}));
    // The tiny box covers places 0 to 3 and the empty box starts at 4, so places 4 and 5 keep
    // their sentinels through both decoders.
    const Bytes stream = zoned({0, 4}, {tiny.get(), empty.get()});
    ByteArray target;
    ASSERT_TRUE(CIRUtils::transcodeStream3To1(stream.data(), static_cast<int64_t>(stream.size()), 6,
                                              target));
    const Decoded before = decode<3>(stream, 6);
    const Decoded after = decode<1>(toBytes(target), 6);
    ASSERT_TRUE(before.ok);
    // Symbol 3 with s = 8 gives 3/8 = 0.375. The offset adds nothing, because a positive offset
    // below 1e-20 decodes as 0.
    EXPECT_EQ(before.values[0], 0.375f);
    EXPECT_TRUE(sameBits(after.values, before.values));
}

TEST(SGCompressorTranscode, streamThatDoesNotDecodeIsRefusedWithNothingWritten)
{
    // This is a 2 by 2 by 1 box of four quantised values. Cutting five bytes off its end removes
    // part of the symbol block.
    const Bytes quantised = StreamBuilder()
                                .put<uint16_t>(0xFC01)
                                .put<uint8_t>(2)
                                .put<int32_t>(2)
                                .put<int32_t>(2)
                                .put<int32_t>(1)
                                .put(1.0f)
                                .put(0.0f)
                                .put<int32_t>(0)
                                .put<uint8_t>(0)
                                .bytes(symbolStream({1, 2, 3, 4}))
                                .get();
    // Zone 0 of moreValuesThanTheRange writes four values into the two places before zone 1.
    // rawCut keeps only the first float and part of the second, and tag 0xFC05 is unknown.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"cut", cut(quantised, quantised.size() - 5)},
        {"moreValuesThanTheRange", zoned({0, 2}, {quantised, kTwoOnes})},
        {"rawCut", cut(kRawThree, 12)},
        {"unknownTag", withByte(kTwoOnes, 0, 0x05)},
        {"decreasingFirsts", zoned({2, 0}, {kTwoOnes, kTwoOnes})},
    };
    nextest::OutputCapture quiet;
    for (const auto& [name, stream] : bad) {
        // ExactBuffer makes any read past the end of each bad stream visible to AddressSanitizer.
        ExactBuffer in(stream);
        ByteArray out;
        // The output starts with three elements. A count of 0 after the call therefore shows that
        // the transcoder emptied it on failure rather than leaving earlier contents.
        out.setSize(3, nullptr, true);
        EXPECT_FALSE(CIRUtils::transcodeStream3To1(in.begin(), static_cast<int64_t>(in.size()), 4, out))
            << name;
        EXPECT_EQ(out.count, 0) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Jobs

/// Installs a thread manager as the global one, as the converter does.
class SGCompressorJobs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The function-static pointer creates the manager once per process and keeps it for the
        // rest of the run. setGlobalThreadManager then makes it the manager the codecs use.
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
    }
    // The global manager is released once the suite ends, so later suites run without it.
    static void TearDownTestSuite() { CIRUtils::releaseGlobalThreadManager(); }
};

TEST_F(SGCompressorJobs, oneJobAndSeveralDecodeAndEncodeTheSame)
{
    const int32_t dims[3] = {40, 30, 24};
    const int64_t n = int64_t(dims[0]) * dims[1] * dims[2];
    const std::vector<float> values = field(dims, 8);
    ChannelEncoding encoding;
    // 13 zones do not divide evenly among 2, 3 or 5 jobs, so jobs finish zones out of order.
    encoding.zones = 13;

    std::vector<Bytes> streams1, streams3;
    // Each job count must write the same bytes, so the zones' order and offsets in the container
    // cannot depend on which job finished first.
    for (int threads : {1, 2, 3, 5}) {
        SGCompressor<1> one(threads, nullptr, nullptr);
        SGCompressor<3> three(threads, nullptr, nullptr);
        ByteArray a, b;
        ASSERT_TRUE(one.compressChannel3(values.data(), dims, encoding, a));
        ASSERT_TRUE(three.compressChannel3(values.data(), dims, encoding, b));
        // numThreads must report the requested count exactly.
        EXPECT_EQ(one.numThreads, threads);
        streams1.push_back(toBytes(a));
        streams3.push_back(toBytes(b));
    }
    for (size_t i = 1; i < streams1.size(); ++i) {
        EXPECT_EQ(streams1[i], streams1[0]);
        EXPECT_EQ(streams3[i], streams3[0]);
    }

    SGCompressor<1> serial1(1, nullptr, nullptr);
    SGCompressor<3> serial3(1, nullptr, nullptr);
    const Decoded ref1 = decode(serial1, streams1[0], n);
    const Decoded ref3 = decode(serial3, streams3[0], n);
    ASSERT_TRUE(ref1.ok);
    ASSERT_TRUE(ref3.ok);
    // Decoding with 2, 4 and 7 jobs, and with -1, must match the one-job decode bit for bit.
    for (int threads : {2, 4, 7, -1}) {
        SGCompressor<1> one(threads, nullptr, nullptr);
        SGCompressor<3> three(threads, nullptr, nullptr);
        // Three decodes with the same codec check that state kept between calls does not change
        // the result.
        for (int repeat = 0; repeat < 3; ++repeat) {
            const Decoded r1 = decode(one, streams1[0], n);
            const Decoded r3 = decode(three, streams3[0], n);
            ASSERT_TRUE(r1.ok);
            ASSERT_TRUE(r3.ok);
            EXPECT_TRUE(sameBits(r1.values, ref1.values)) << threads << " jobs";
            EXPECT_TRUE(sameBits(r3.values, ref3.values)) << threads << " jobs";
        }
    }
}

TEST_F(SGCompressorJobs, failingZoneOnAnyJobFailsTheStream)
{
    // Eight good zones and one that claims more values than its range, at every position.
    const Bytes three = {0x01, 0xFC, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0x40};
    // Byte 3 is the count's low byte, so tooMany claims four values where its zone's range holds
    // three.
    const Bytes tooMany = withByte(three, 3, 4);
    for (int bad = 0; bad < 9; ++bad) {
        std::vector<Bytes> zoneStreams(9, three);
        zoneStreams[static_cast<size_t>(bad)] = tooMany;
        std::vector<int32_t> firsts;
        // Nine zones of three places each, firsts 0, 3, ..., 24, fill an output of 27 places.
        for (int i = 0; i < 9; ++i) firsts.push_back(3 * i);
        for (int threads : {1, 2, 4}) {
            SGCompressor<1> codec(threads, nullptr, nullptr);
            const Decoded r = decode(codec, zoned(firsts, zoneStreams), 27);
            EXPECT_FALSE(r.ok) << "zone " << bad << ", " << threads << " jobs";
            // The good zones were decoded.
            EXPECT_EQ(r.values[bad == 0 ? 3 : 0], 2.0f);
        }
    }
}


// ---------------------------------------------------------------------------------------------
// The encoder's range and quantisation passes

TEST(SGCompressorQuantiser, fourAtATimeGivesRoundfWithSaturationForEveryLane)
{
    // x = (v - minimum) * s; each case lands in every lane and in the scalar tail.
    struct Case
    {
        // The quantiser sees x = (v - minimum) * s, so each case sets one product.
        float v, minimum, s;
        // Halves round away from zero as roundf does. Results beyond int32 saturate to its limits,
        // and NaN gives 0.
        int32_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {0.5f, 0, 1, 1},
        {1.5f, 0, 1, 2},
        {2.5f, 0, 1, 3},
        {-0.5f, 0, 1, -1},
        {-2.5f, 0, 1, -3},
        {0.49999997f, 0, 1, 0},
        {-0.49999997f, 0, 1, 0},
        {0.50000006f, 0, 1, 1},
        {-0.0f, 0, 1, 0},
        {1e-45f, 0, 1, 0},
        {0.5f, 1, 3, -2},           // a negative product: -1.5
        {0.25f, 1, 2, -2},          // -1.5 again, from another difference
        {8388607.5f, 0, 1, 8388608},
        {-8388607.5f, 0, 1, -8388608},
        {16777216.0f, 0, 1, 16777216},
        {2147483520.0f, 0, 1, 2147483520},
        {2147483648.0f, 0, 1, std::numeric_limits<int32_t>::max()},
        {-2147483648.0f, 0, 1, std::numeric_limits<int32_t>::min()},
        {-2147483904.0f, 0, 1, std::numeric_limits<int32_t>::min()},
        {1e30f, 0, 1, std::numeric_limits<int32_t>::max()},
        {-1e30f, 0, 1, std::numeric_limits<int32_t>::min()},
        {inf, 0, 1, std::numeric_limits<int32_t>::max()},
        {-inf, 0, 1, std::numeric_limits<int32_t>::min()},
        {nan, 0, 1, 0},
        {1.0f, inf, 0, 0},          // -inf * 0 is a NaN
        {65535.5f, 0.25f, 1, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "v " << c.v << " minimum " << c.minimum << " s " << c.s);
        // The scalar helper must match on its own before the lanes are compared with it.
        EXPECT_EQ(CIRUtils::internal::quantiseOne((c.v - c.minimum) * c.s), c.expected);
        for (int lane = 0; lane < 9; ++lane) {
            // Eleven elements hold the case value in one of the first nine places and the minimum
            // elsewhere, which gives x = 0. Going four at a time, places 0 to 7 fill two groups
            // and places 8 to 10 form the scalar tail.
            std::vector<float> v(11, c.minimum);
            v[static_cast<size_t>(lane)] = c.v;
            // Filling with 12345 shows any output place the quantiser skips, since no case expects
            // that value.
            std::vector<int32_t> q(v.size(), 12345);
            CIRUtils::internal::quantiseValues(v.data(), static_cast<int64_t>(v.size()), c.minimum, c.s, q.data());
            EXPECT_EQ(q[static_cast<size_t>(lane)], c.expected) << "lane " << lane;
        }
    }
    // A sweep of quarter steps and random values against the scalar path.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-70000.0f, 70000.0f);
    std::vector<float> v;
    // The 8001 values from -1000 to 1000 in quarter steps hit exact halves and quarters, where
    // rounding mistakes show first.
    for (int k = -4000; k <= 4000; ++k) v.push_back(static_cast<float>(k) * 0.25f);
    for (int k = 0; k < 4000; ++k) v.push_back(wide(rng));
    // These three scales, 1, 0.37 and 65536/3, cover an exact, an inexact and a large multiplier
    // against the same minimum of -3.
    for (const float s : {1.0f, 0.37f, 65536.0f / 3.0f}) {
        std::vector<int32_t> q(v.size());
        CIRUtils::internal::quantiseValues(v.data(), static_cast<int64_t>(v.size()), -3.0f, s, q.data());
        int64_t mismatches = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            mismatches += q[i] != CIRUtils::internal::quantiseOne((v[i] - -3.0f) * s);
        }
        EXPECT_EQ(mismatches, 0) << "s " << s;
    }
}

TEST(SGCompressorQuantiser, rangeScanKeepsTheFirstOfEqualsAndSkipsNaNs)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The pool mixes signed zeros, a NaN, both infinities, ordinary values and 1e-40, which is
    // below the smallest normal float.
    const std::vector<float> pool = {0.0f, -0.0f, nan, inf, -inf, 1.0f, -1.0f, 2.5f, -7.0f, 1e-40f};
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> length(1, 23);
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<float> v(static_cast<size_t>(length(rng)));
        // Mostly finite values, so ties of zeros and lone infinities both occur.
        for (float& x : v) x = pool[trial % 3 == 0 ? pick(rng) : pick(rng) % 2 + (pick(rng) % 2) * 5];
        // The fast scan and the reference scan must agree on whether any value counted, on whether
        // a non-finite value was seen, and on the exact bits of lo and hi.
        const CIRUtils::internal::ValueScan fast = CIRUtils::internal::scanValues(v.data(), static_cast<int64_t>(v.size()));
        const CIRUtils::internal::ValueScan ref =
            CIRUtils::internal::scanValuesReference(v.data(), static_cast<int64_t>(v.size()));
        ASSERT_EQ(fast.any, ref.any) << "trial " << trial;
        ASSERT_EQ(fast.nonFinite, ref.nonFinite) << "trial " << trial;
        // lo and hi are compared only when the reference found a value. When it found none, their
        // contents are not compared.
        if (ref.any) {
            ASSERT_EQ(bitsOf(fast.lo), bitsOf(ref.lo)) << "trial " << trial;
            ASSERT_EQ(bitsOf(fast.hi), bitsOf(ref.hi)) << "trial " << trial;
        }
    }
}

/// A channel given zone by zone, as a sparse store gives it; remembers what was asked.
class VectorSource final : public CIRUtils::ChannelSource
{
public:
    // Keeps a reference to the vector, so the vector must outlive the source.
    explicit VectorSource(const std::vector<float>& values) : mValues(values) {}
    // A request that leaves the vector is recorded and copies nothing, so the test can fail on it
    // instead of reading out of bounds.
    void copyValues(float* out, int64_t first, int64_t count) const override
    {
        if (first < 0 || count < 0 || first + count > static_cast<int64_t>(mValues.size())) {
            mOutside = true;
            return;
        }
        std::copy(mValues.begin() + first, mValues.begin() + first + count, out);
    }
    bool askedOutside() const { return mOutside; }

private:
    const std::vector<float>& mValues;
    // mutable lets the const copyValues record a bad request. atomic keeps that write well defined
    // when jobs call copyValues at once.
    mutable std::atomic<bool> mOutside{false};
};

TEST_F(SGCompressorJobs, zonesTakenFromASourceGiveTheStreamAndRangeOfTheWholeArray)
{
    const int32_t dims[3] = {64, 48, 100};
    const std::vector<float> smooth = field(dims, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* label;
        int64_t n;
        int zones;
        int bits;
        std::vector<std::pair<int64_t, float>> set; ///< values placed over the smooth field
    };
    // 64 times 48 times 100 gives 307200, the full field. The other cases take shorter prefixes of
    // it, and 24 bits stores the zones as raw floats.
    const std::vector<Case> cases = {
        {"default zones", 307200, 0, 16, {}},
        {"seven zones, a NaN and an infinity", 307200, 7, 16, {{5, nan}, {200000, INFINITY}}},
        {"NaN first", 307200, 5, 16, {{0, nan}}},
        {"zeros of both signs at the minimum", 100000, 4, 16, {}},
        {"one small zone", 1000, 0, 12, {}},
        {"raw floats", 70000, 3, 24, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<float> values(smooth.begin(), smooth.begin() + c.n);
        // Each listed index is overwritten with its value, placing a NaN or an infinity at a
        // chosen position in the channel.
        for (const auto& [i, v] : c.set) values[static_cast<size_t>(i)] = v;
        if (std::string(c.label).find("zeros") != std::string::npos) {
            // The smallest value as -0 in the first zone and as 0 in later ones: the first
            // stays.
            for (float& v : values) v = std::max(v, 0.0f);
            values[3] = -0.0f;
            values[90000] = -0.0f;
        }
        ChannelEncoding encoding;
        encoding.zones = c.zones;
        encoding.bits = c.bits;
        // Both codecs use two jobs. One reads the array directly and the other pulls zones through
        // the source, and their bytes and ranges must be identical.
        SGCompressor<1> whole(2, nullptr, nullptr), zoned(2, nullptr, nullptr);
        ByteArray a, b;
        CIRUtils::ChannelRange ra, rb;
        ASSERT_TRUE(whole.compressChannel(values.data(), c.n, encoding, a, &ra));
        const VectorSource source(values);
        // The source overload asks for values zone by zone. A request outside the channel would
        // mark the source, so askedOutside must stay false.
        ASSERT_TRUE(zoned.compressChannel(source, c.n, encoding, b, &rb));
        EXPECT_FALSE(source.askedOutside());
        EXPECT_EQ(toBytes(a), toBytes(b));
        // The range as one scan from the first value finds it.
        float lo = values[0], hi = values[0];
        for (const float v : values) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        EXPECT_EQ(bitsOf(ra.lo), bitsOf(lo));
        EXPECT_EQ(bitsOf(ra.hi), bitsOf(hi));
        EXPECT_EQ(bitsOf(rb.lo), bitsOf(lo));
        EXPECT_EQ(bitsOf(rb.hi), bitsOf(hi));
        // The zoned stream decodes like the whole one.
        SGCompressor<1> decoder(1, nullptr, nullptr);
        // A one-job decoder checks that the stream built from the source is a valid channel, in
        // addition to matching the direct stream byte for byte.
        const Decoded r = decode(decoder, toBytes(b), c.n);
        ASSERT_TRUE(r.ok);
    }
}

} // namespace
