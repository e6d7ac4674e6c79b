// Encoders of particle channels against the group's decoder: every method gives back the
// channel (bit for bit where the method is lossless), the bit-plane layout is the one the
// decoder rebuilds, and inputs that do not describe the channel are refused.
#include "core/particles/ParticleCodec.h"
#include "core/codec/Zip.h"
#include "core/frame/PGroup.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using PGroup = CirrexFrameData::PGroup;

namespace {

/// count particles of channel ch with varied bit patterns (floats for float channels,
/// integers otherwise).
std::vector<uint32_t>
channelWords(int ch, int count)
{
    // Each particle takes particleChannelWords(ch) words, so the vector holds count times that
    // many words and is empty when count is 0.
    const int words = particleChannelWords(ch);
    std::vector<uint32_t> out(static_cast<size_t>(count) * words);
    for (size_t i = 0; i < out.size(); ++i) {
        // Channels 10 and 12 get integer patterns: the index times a constant, with bits 0 and 31
        // flipped so both ends of the word vary.
        if (ch == 10 || ch == 12) {
            out[i] = static_cast<uint32_t>(i * 2654435761u) ^ 0x80000001u;
        } else {
            // Every other channel gets finite floats: sin gives -100..100 and i % 7 adds 0..6, so
            // the values lie roughly between -100 and 106. memcpy stores the float's bits in a
            // uint32_t without breaking aliasing rules.
            const float f = std::sin(static_cast<float>(i)) * 100.0f + static_cast<float>(i % 7);
            std::memcpy(&out[i], &f, 4);
        }
    }
    return out;
}

/// Decodes stored bytes the way a group read from a file does.
bool
decodeThroughGroup(int method, int ch, int count, const CIRUtils::ByteArray& stored,
                   std::vector<uint32_t>& out)
{
    // Builds the same state a file read leaves behind: the particle count, the channel's method
    // and its compressed bytes. decompressChannel then fills channels[ch].data.
    PGroup g;
    g.count = count;
    g.channels[ch].method = method;
    // A failed assign or decode returns false, and the caller's ASSERT_TRUE stops the test there.
    if (!g.channels[ch].compressed.assign(stored)) return false;
    if (!g.decompressChannel(ch, true)) return false;
    const CIRUtils::ByteArray& d = g.channels[ch].data;
    // The decoded byte count is turned into words. The copy is skipped for an empty channel, so
    // out stays empty.
    out.assign(static_cast<size_t>(d.count) / 4, 0);
    if (d.count > 0) std::memcpy(out.data(), d.data, static_cast<size_t>(d.count));
    return true;
}

// One parameter set of the round-trip suite: the method, the channel and the particle count.
struct RoundTrip
{
    int method;
    int ch;
    int count;
};

// Builds names such as "method2_channel0_count33". gtest needs each name to be unique and to hold
// only letters, digits and underscores.
std::string
roundTripName(const ::testing::TestParamInfo<RoundTrip>& info)
{
    return "method" + std::to_string(info.param.method) + "_channel" +
           std::to_string(info.param.ch) + "_count" + std::to_string(info.param.count);
}

std::vector<RoundTrip>
roundTrips()
{
    std::vector<RoundTrip> out;
    // There are 5 methods × 4 channels × 6 counts = 120 combinations. The two skips below remove 4
    // and 24 of them, which leaves 92 cases.
    for (int method = 0; method <= 4; ++method) {
        for (int ch : {0, 2, 10, 12}) {
            // The counts sit on either side of the 32-particle block used by the bit planes, plus
            // one large count.
            for (int count : {0, 1, 31, 32, 33, 1000}) {
                // A raw channel of no particles is stored as nothing at all.
                if (method == 0 && count == 0) continue;
                // Channel streams hold floats only.
                if ((method == 2 || method == 3) && (ch == 10 || ch == 12)) continue;
                out.push_back({method, ch, count});
            }
        }
    }
    return out;
}

class ParticleRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

} // namespace

TEST_P(ParticleRoundTrip, losslessSettingsGiveBackEveryBit)
{
    const RoundTrip& c = GetParam();
    const std::vector<uint32_t> words = channelWords(c.ch, c.count);
    // The encoding is set to 20 bits. The test expects every method, the quantising streams 2 and
    // 3 included, to give back each bit at this setting.
    CIRUtils::ChannelEncoding lossless;
    lossless.bits = 20;
    CIRUtils::ByteArray stored;
    // The size is given in bytes, four per word.
    ASSERT_TRUE(encodeParticleChannel(c.method, c.ch, c.count, words.data(),
                                      static_cast<int64_t>(words.size()) * 4, stored, lossless));
    std::vector<uint32_t> back;
    // The capture covers the decode. Afterwards nextest::problems must find nothing in it, so a
    // decode that returns the right words but logs a problem still fails.
    nextest::OutputCapture capture;
    ASSERT_TRUE(decodeThroughGroup(c.method, c.ch, c.count, stored, back));
    EXPECT_EQ(back, words);
    EXPECT_TRUE(nextest::problems(capture).empty());
}

// ValuesIn takes the list once, when the tests are registered, and roundTripName names each case.
INSTANTIATE_TEST_SUITE_P(AllMethods, ParticleRoundTrip, ::testing::ValuesIn(roundTrips()),
                         roundTripName);

TEST(ParticleEncoding, quantisedStreamsStayWithinTheirStep)
{
    const int count = 500;
    const std::vector<uint32_t> words = channelWords(kParticleVelocity, count);
    std::vector<float> values(words.size());
    std::memcpy(values.data(), words.data(), words.size() * 4);
    // lo and hi are the range over every component of every particle. The allowed error below is
    // measured in steps of this range.
    float lo = values[0], hi = values[0];
    for (float v : values) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    // Methods 2 and 3 are the quantising channel streams.
    for (int method : {2, 3}) {
        SCOPED_TRACE(method);
        CIRUtils::ChannelEncoding encoding;
        // 16 bits gives 65535 steps across [lo, hi].
        encoding.bits = 16;
        CIRUtils::ByteArray stored;
        ASSERT_TRUE(encodeParticleChannel(method, kParticleVelocity, count, values.data(),
                                          static_cast<int64_t>(values.size()) * 4, stored, encoding));
        std::vector<uint32_t> back;
        ASSERT_TRUE(decodeThroughGroup(method, kParticleVelocity, count, stored, back));
        ASSERT_EQ(back.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            float f;
            std::memcpy(&f, &back[i], 4);
            // The tolerance is two quantisation steps. For a range of about 206 one step is about
            // 0.0031, so each value may differ by about 0.0063.
            ASSERT_NEAR(f, values[i], (hi - lo) / 65535.0f * 2.0f) << i;
        }
    }
}

TEST(ParticleEncoding, bitTranspositionMovesBitJOfRowIToBitIOfRowJ)
{
    // Single bits at every position, and random matrices, against the bit-by-bit definition.
    std::mt19937 rng(5);
    // Holds 32 × 32 = 1024 single-bit matrices plus 200 random ones. Together they cover every
    // (row, bit) position and mixed patterns.
    std::vector<std::vector<uint32_t>> matrices;
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) {
            std::vector<uint32_t> m(32, 0);
            m[static_cast<size_t>(i)] = 1u << j;
            matrices.push_back(m);
        }
    }
    for (int k = 0; k < 200; ++k) {
        std::vector<uint32_t> m(32);
        // The engine has a fixed seed, so the matrices are the same on every run.
        for (uint32_t& row : m) row = static_cast<uint32_t>(rng());
        matrices.push_back(m);
    }
    for (const std::vector<uint32_t>& m : matrices) {
        uint32_t rows[32];
        std::copy(m.begin(), m.end(), rows);
        // Transposes the 32 rows in place.
        transposeBits32(rows);
        uint32_t expected[32] = {};
        for (int i = 0; i < 32; ++i) {
            // This is the definition itself: bit j of row i becomes bit i of row j.
            for (int j = 0; j < 32; ++j) expected[j] |= ((m[static_cast<size_t>(i)] >> j) & 1u) << i;
        }
        ASSERT_TRUE(std::equal(rows, rows + 32, expected));
    }
}

TEST(ParticleEncoding, bitPlanesHoldEachBitOfEachParticleWhereTheDecoderLooks)
{
    // 33 particles of two words: W = 2 words per plane, 64 planes.
    const int count = 33;
    std::vector<uint32_t> values(2 * count, 0);
    values[2 * 32 + 0] = 0x80000001u; // particle 32, word 0: bits 0 and 31
    values[2 * 32 + 1] = 0x00000100u; // particle 32, word 1: bit 8
    values[2 * 5 + 1] = 0x00000002u;  // particle 5, word 1: bit 1
    // With 33 particles each plane needs W = (33 + 31) / 32 = 2 words, and two words per particle
    // give 64 planes. Filling with ones shows any word that toBitPlanes leaves unwritten.
    std::vector<uint32_t> planes(2 * 64, 0xFFFFFFFFu);
    toBitPlanes(values.data(), count, 2, planes.data());
    std::vector<uint32_t> expected(2 * 64, 0);
    // Plane p occupies words [W·p, W·p + W), and particle j sits in word j / 32 at bit j % 32.
    // Particle 32 is therefore word 1, bit 0.
    expected[2 * 0 + 1] = 1u;          // plane 0, bit 0 of word 1: particle 32
    expected[2 * 31 + 1] = 1u;         // plane 31
    expected[2 * (32 + 8) + 1] = 1u;   // plane 40
    // Particle 5, word 1, bit 1 lands in plane 32 + 1 = 33, word 0 (5 / 32 = 0), bit 5.
    expected[2 * (32 + 1) + 0] = 1u << 5;
    EXPECT_EQ(planes, expected);

    CIRUtils::ByteArray stored;
    // Method 4 stores exactly these planes zipped. Inflating the stored bytes must reproduce the
    // expected layout word for word.
    ASSERT_TRUE(encodeParticleChannel(4, kParticleId, count, values.data(), count * 8, stored));
    std::vector<uint32_t> inflated(planes.size());
    // Inflates into exactly 128 words (512 bytes), the size of the plane buffer.
    ASSERT_TRUE(CIRUtils::zipInflate(stored.data, stored.count, inflated.data(),
                                     static_cast<int64_t>(inflated.size()) * 4));
    EXPECT_EQ(inflated, expected);
}

namespace {

/// The bit-plane layout written out bit by bit, as its definition reads.
std::vector<uint32_t>
referenceBitPlanes(const std::vector<uint32_t>& values, int64_t count, int words)
{
    // W is the number of words per plane (particle count rounded up to blocks of 32). There are 32
    // planes for each word of a particle.
    const int64_t W = (count + 31) / 32;
    std::vector<uint32_t> planes(static_cast<size_t>(W * 32 * words), 0);
    for (int64_t j = 0; j < count; ++j) {
        for (int c = 0; c < words; ++c) {
            for (int b = 0; b < 32; ++b) {
                if ((values[j * words + c] >> b) & 1u)
                    planes[(32 * c + b) * W + j / 32] |= 1u << (j % 32);
            }
        }
    }
    return planes;
}

} // namespace

TEST(ParticleEncoding, bitPlanesMatchTheBitByBitLayoutForEveryCountAndWidth)
{
    // Counts around the 32-particle blocks (empty, short tails, whole blocks, many blocks);
    // the planes start filled with ones so a word left unwritten shows.
    std::mt19937 random(7);
    for (int64_t count : {0, 1, 5, 31, 32, 33, 63, 64, 65, 1000, 1031}) {
        for (int words : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << count << " particles of " << words << " words");
            // A count of 0 gives empty values and empty planes, so the empty case is covered.
            std::vector<uint32_t> values(static_cast<size_t>(count * words));
            for (uint32_t& v : values) v = static_cast<uint32_t>(random());
            const std::vector<uint32_t> expected = referenceBitPlanes(values, count, words);
            std::vector<uint32_t> planes(expected.size(), 0xFFFFFFFFu);
            toBitPlanes(values.data(), count, words, planes.data());
            ASSERT_EQ(planes, expected);

            // Rebuilt over ranges that start and end inside blocks, as parallel jobs split
            // them; a particle outside every range would keep its marker.
            std::vector<uint32_t> back(values.size(), 0xA5A5A5A5u);
            // The cuts can pass the end and leave ranges empty, so they are clamped below. For
            // count 1 they are 0, 0, 1, 7, 1, which become [0,0), [0,1), [1,1), [1,1). For count
            // 1000 they give [0,333), [333,334), [334,507), [507,1000).
            const int64_t cuts[] = {0, count / 3, count / 3 + 1, count / 2 + 7, count};
            for (size_t r = 0; r + 1 < std::size(cuts); ++r) {
                const int64_t begin = std::min(cuts[r], count);
                const int64_t end = std::min(std::max(cuts[r + 1], begin), count);
                fromBitPlanes(planes.data(), count, words, begin, end, back.data());
            }
            EXPECT_EQ(back, values);
        }
    }
}

TEST(ParticleEncoding, bitPlaneRebuildWritesOnlyItsRange)
{
    const int64_t count = 70;
    const int words = 2;
    std::vector<uint32_t> values(count * words);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i * 2654435761u);
    // (70 + 31) / 32 = 3 words per plane × 32 × 2 words = 192 words.
    std::vector<uint32_t> planes(static_cast<size_t>((count + 31) / 32 * 32 * words));
    toBitPlanes(values.data(), count, words, planes.data());
    struct Case
    {
        int64_t begin, end;
    };
    // The ranges lie inside one block, cross the block edge at 32, run to the end, pass the count
    // (200) and start below zero. Only the part inside [0, count) may be written: 64..200 writes
    // 64..69, and -5..2 writes 0 and 1.
    for (const Case& c : {Case{3, 29}, Case{30, 35}, Case{40, 70}, Case{64, 200}, Case{-5, 2}}) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end);
        std::vector<uint32_t> back(values.size(), 0xA5A5A5A5u);
        fromBitPlanes(planes.data(), count, words, c.begin, c.end, back.data());
        for (int64_t j = 0; j < count; ++j) {
            // The bounds are not clipped here, but j never leaves [0, count), so this matches
            // clipping them.
            const bool inside = j >= c.begin && j < c.end;
            for (int w = 0; w < words; ++w)
                ASSERT_EQ(back[j * words + w], inside ? values[j * words + w] : 0xA5A5A5A5u) << j;
        }
    }
}

TEST(ParticleEncoding, inputThatDoesNotDescribeTheChannelIsRefused)
{
    // Each case below spoils one thing: a size one word short or one word over, a count that
    // disagrees with the byte size, a negative count and size, or a method outside 0..4.
    const std::vector<uint32_t> words = channelWords(kParticlePosition, 4);
    struct Case
    {
        int method;
        int count;
        int64_t bytes;
    };
    const Case cases[] = {
        {0, 4, 44}, {1, 4, 52}, {2, 3, 48}, {4, -1, -12}, {5, 4, 48}, {-1, 4, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.count << " " << c.bytes);
        CIRUtils::ByteArray out;
        // The output already holds 3 bytes, so each refusal is checked against a buffer that is
        // not empty.
        ASSERT_TRUE(out.setSize(3, nullptr, true));
        EXPECT_FALSE(encodeParticleChannel(c.method, kParticlePosition, c.count, words.data(),
                                           c.bytes, out));
    }
}

TEST(ParticleEncoding, channelStreamsAreRefusedForIntegerChannels)
{
    // Integer bit patterns read as floats include NaNs and tiny values, which a channel
    // stream turns into constants.
    const std::vector<uint32_t> words = channelWords(kParticleId, 8);
    for (int method : {2, 3}) {
        for (int ch : {10, 12, 13, 16}) {
            SCOPED_TRACE(testing::Message() << method << " " << ch);
            CIRUtils::ByteArray out;
            // The byte size matches the channel, so a refusal can only come from pairing a channel
            // stream with that channel.
            const int64_t bytes = 8 * particleChannelWords(ch) * 4;
            EXPECT_FALSE(encodeParticleChannel(method, ch, 8, words.data(), bytes, out));
        }
    }
}
