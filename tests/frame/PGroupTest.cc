// Particle groups: the channel table hosts see, on-demand decoding of stored channels by
// every method with its failures, direct filling, lookup by identifier, velocity sampled
// from the frame's grid, and several threads reading one group.
//
// Guards in particular against: an unknown method leaving a zero-filled channel behind,
// particle addresses outside the decoded data, a stale identifier order read past the
// identifiers, and a channel decoded twice when several threads ask for it.
#include "core/frame/PGroup.h"
#include "core/particles/ParticleCodec.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using PGroup = CirrexFrameData::PGroup;
using nextest::encodeStream1;
using nextest::fillChannel;
using nextest::makeFrame;
using nextest::zipBytes;

namespace {

/// Stores bytes as channel ch of the group, to be decoded with method.
void
store(PGroup& g, int ch, int method, const void* bytes, int64_t size)
{
    // The record is cleared before anything is stored, so no decoded array, extra arrays or bytes
    // from an earlier store survive. This matters because a channel that already holds decoded
    // data is never decoded again, as a later test shows. Without the clear, a re-store would be
    // read back as the old values.
    PGroup::ChannelRecord& r = g.channels[ch];
    r.clear();
    r.method = method;
    // The record's stored bytes are sized to exactly the payload. An empty payload skips the copy
    // and leaves a channel with zero stored bytes, which later reads as having no compression
    // data.
    ASSERT_TRUE(r.compressed.setSize(size, nullptr, true));
    if (size > 0) std::memcpy(r.compressed.data, bytes, static_cast<size_t>(size));
}

void
store(PGroup& g, int ch, int method, const CIRUtils::ByteArray& bytes)
{
    // This overload only forwards a ByteArray's pointer and count to the raw-bytes version.
    store(g, ch, method, bytes.data, bytes.count);
}

/// Encodes the values with method (lossless settings) and stores them.
template <class T>
void
storeEncoded(PGroup& g, int ch, int method, const std::vector<T>& values)
{
    // Bits of 20 store floats as they are, so every method round-trips exactly and the tests can
    // compare decoded values with ==.
    CIRUtils::ByteArray bytes;
    CIRUtils::ChannelEncoding lossless;
    lossless.bits = 20;
    // The group's count goes to the encoder with the byte size, so callers must set g.count first.
    // For int64 identifiers the size is 8 bytes a value: three identifiers give 24 bytes.
    ASSERT_TRUE(encodeParticleChannel(method, ch, g.count, values.data(),
                                      static_cast<int64_t>(values.size() * sizeof(T)), bytes, lossless));
    store(g, ch, method, bytes);
}

template <class T>
std::vector<T>
decoded(PGroup& g, int ch)
{
    // The group's decoded array is read in place; the caller must have made it decode first, since
    // nothing here triggers decoding.
    const CIRUtils::ByteArray& d = g.channels[ch].data;
    // The count is cut to whole values of T. Twelve decoded bytes read as int64 give one value,
    // and the trailing four bytes are ignored.
    std::vector<T> out(static_cast<size_t>(d.count) / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), d.data, out.size() * sizeof(T));
    return out;
}

std::string
decodeError(int ch, int method)
{
    // This is the exact line the group prints when a method fails, trailing newline included.
    // Whole captured messages are compared with it.
    return "Error decompressing particle channel " + std::to_string(ch) + " with method " +
           std::to_string(method) + "\n";
}

const char kNoData[] = "PGroup::decompressChannel failed: no compression data!\n";

} // namespace

// ---------------------------------------------------------------------------------------
// The channel table

TEST(ParticleChannels, tableGivesNamesTypesComponentsAndSizes)
{
    // Each row is one channel identifier with the name, type, component count and byte size the
    // group is expected to report.
    struct Row
    {
        int id;
        const char* name;
        int type, components, bytes;
    };
    // Identifiers 6 to 8 have names but report zero type, components and bytes. Identifiers
    // outside 0 to 17, including the int extremes, report type 0, one component of 4 bytes and no
    // name.
    const Row rows[] = {
        {0, "P", 10, 3, 12},          {1, "v", 10, 3, 12},        {2, "pscale", 10, 1, 4},
        {3, "age", 10, 1, 4},         {4, "Cd", 10, 3, 12},       {5, "density", 10, 1, 4},
        {6, "temperature", 0, 0, 0},  {7, "fuel", 0, 0, 0},       {8, "uvw", 0, 0, 0},
        {9, "pressure", 10, 1, 4},    {10, "id", 7, 1, 8},        {11, "pattern", 10, 1, 4},
        {12, "flg", 6, 1, 4},         {13, "wallCell", 6, 1, 4},  {14, "body", 6, 1, 4},
        {15, "poly", 6, 1, 4},        {16, "bary", 6, 1, 4},      {17, "viscosity", 10, 1, 4},
        // Outside the table.
        {-1, nullptr, 0, 1, 4},       {18, nullptr, 0, 1, 4},     {25, nullptr, 0, 1, 4},
        {INT_MIN, nullptr, 0, 1, 4},  {INT_MAX, nullptr, 0, 1, 4},
    };
    PGroup g;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        // All three queries go through a group that holds no data, so the answers come from the
        // table alone.
        EXPECT_EQ(g.getChannelType(r.id), r.type);
        EXPECT_EQ(g.getChannelComponents(r.id), r.components);
        EXPECT_EQ(g.getChannelByteSize(r.id), r.bytes);
        if (r.name == nullptr) {
            EXPECT_EQ(particleChannelName(r.id), nullptr);
            // A channel without a name is never reported present, even on a fresh group.
            EXPECT_EQ(g.hasChannel(r.id), 0);
        } else {
            EXPECT_STREQ(particleChannelName(r.id), r.name);
            // For named rows, word count times four is the byte size. Position has 3 words and so
            // 12 bytes, the identifier 2 words and so 8 bytes, and temperature 0 words.
            EXPECT_EQ(particleChannelWords(r.id) * 4, r.bytes);
        }
    }
}

TEST(ParticleChannels, valueCopiesExactlyTheChannelsBytesPerParticle)
{
    PGroup g;
    g.count = 2;
    const std::vector<float> p = {1, 2, 3, 4, 5, 6};
    const std::vector<int64_t> ids = {INT64_MIN + 5, 0x0123456789ABCDEFll};
    const std::vector<int32_t> flg = {-7, 9};
    // Three methods are used on purpose: raw for positions, 1 for identifiers and 4 for channel
    // 12. Each value read below then first decodes its channel on demand.
    storeEncoded(g, kParticlePosition, 0, p);
    storeEncoded(g, kParticleId, 1, ids);
    storeEncoded(g, 12, 4, flg);
    struct Case
    {
        int ch;
        int particle;
        const void* expected;
        size_t bytes;
    };
    const Case cases[] = {
        {kParticlePosition, 1, &p[3], 12},
        {kParticleId, 0, &ids[0], 8},
        {kParticleId, 1, &ids[1], 8},
        {12, 0, &flg[0], 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch);
        unsigned char out[32];
        // Filling with 0xAB lets the loop below catch any byte written beyond the channel's size.
        // That size is 12 for positions, 8 for identifiers and 4 for channel 12.
        std::memset(out, 0xAB, sizeof(out));
        // Particle 1's position is floats 3 to 5 of p, that is {4, 5, 6}, because three floats are
        // stored per particle.
        ASSERT_EQ(g.getParticleValue(c.particle, c.ch, out), 1);
        EXPECT_EQ(std::memcmp(out, c.expected, c.bytes), 0);
        for (size_t k = c.bytes; k < sizeof(out); ++k) ASSERT_EQ(out[k], 0xAB) << "wrote past the value";
        EXPECT_EQ(static_cast<size_t>(g.getChannelByteSize(c.ch)), c.bytes);
    }
    // An identifier is one 8-byte component, not two 4-byte ones, even though it spans two words.
    EXPECT_EQ(g.getChannelComponents(kParticleId), 1);
}

TEST(ParticleChannels, groupWithoutPositionsHasNoParticles)
{
    PGroup g;
    g.count = 5;
    const float s[5] = {1, 2, 3, 4, 5};
    // Only the size channel is filled, and the particle count ignores it.
    ASSERT_TRUE(g.setChannelData(kParticleSize, s, sizeof(s)));
    EXPECT_EQ(g.getParticleCount(), 0);
    // Fifteen floats are 60 bytes, the positions of 5 particles. They are zipped so that method 1
    // would be needed to read them.
    const CIRUtils::ByteArray z = zipBytes(std::vector<float>(15, 1.0f).data(), 60);
    store(g, kParticlePosition, 1, z);
    // The count is taken from the group's count once position bytes are stored. Counting does not
    // decode them, as the following check shows.
    EXPECT_EQ(g.getParticleCount(), 5) << "stored positions count before they are decoded";
    EXPECT_EQ(g.channels[kParticlePosition].data.count, 0);
}

// ---------------------------------------------------------------------------------------
// Decoding by method

TEST(ParticleDecoding, rawBytesOfAnotherLengthBecomeTheDecodedChannel)
{
    struct Case
    {
        int storedFloats;
        int readable; ///< particles whose value lies inside the stored bytes
    };
    // Stored lengths shorter, equal and longer than the 4 particles' 16 bytes; method 0 takes the
    // bytes as the decoded channel whatever their length.
    const Case cases[] = {{3, 3}, {4, 4}, {5, 5}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedFloats);
        PGroup g;
        g.count = 4;
        std::vector<float> v(static_cast<size_t>(c.storedFloats));
        for (int i = 0; i < c.storedFloats; ++i) v[i] = 10.0f + static_cast<float>(i);
        store(g, kParticleSize, 0, v.data(), static_cast<int64_t>(v.size() * 4));
        // Method 0 still goes through decompressChannel. The decoded byte count below equals the
        // stored one, not count times 4.
        ASSERT_TRUE(g.decompressChannel(kParticleSize, false));
        EXPECT_EQ(g.channels[kParticleSize].data.count, c.storedFloats * 4);
        // The loop reads past the count of 4 on purpose. Reads are bounded by the decoded bytes,
        // not by g.count. With 5 stored floats, particle 4 reads 14. With 3, particle 3 gives 0
        // and a null address.
        for (int i = 0; i < 6; ++i) {
            float out = -1;
            const int ok = g.getParticleValue(i, kParticleSize, &out);
            if (i < c.readable) {
                EXPECT_EQ(ok, 1) << i;
                EXPECT_EQ(out, 10.0f + static_cast<float>(i));
            } else {
                EXPECT_EQ(ok, 0) << "no address outside the decoded data, particle " << i;
                EXPECT_EQ(g.getParticleData(i, kParticleSize, false), nullptr);
            }
        }
    }
}

TEST(ParticleDecoding, componentPlanesAreInterleavedPerParticle)
{
    PGroup g;
    g.count = 2;
    // x0, x1, y0, y1, z0, z1 as the stream holds them.
    store(g, kParticleVelocity, 3, encodeStream1({1, 2, 3, 4, 5, 6}));
    // Passing true drops the stored bytes once decoded, as the last check confirms. The bit-plane
    // test below passes false and keeps them.
    ASSERT_TRUE(g.decompressChannel(kParticleVelocity, true));
    // Method 3 turns the planar stream into per-particle triples. Particle 0 takes x0, y0, z0 = 1,
    // 3, 5, and particle 1 takes 2, 4, 6.
    EXPECT_EQ(decoded<float>(g, kParticleVelocity), (std::vector<float>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(g.channels[kParticleVelocity].compressed.count, 0) << "dropped";
}

TEST(ParticleDecoding, bitPlanesAreRebuiltParticleByParticle)
{
    // 33 particles of one word: two words per plane; particle 32 lives in bit 0 of the
    // second word of each plane.
    const int count = 33;
    std::vector<uint32_t> values(count);
    // A multiplier gives each particle a distinct word with many bits set, so a misplaced bit
    // shows up as a changed value.
    for (int j = 0; j < count; ++j) values[j] = 0x9E3779B9u * static_cast<uint32_t>(j + 1);
    // Particle 32 gets the top bit and two low bits. Its bits are all in the second word of each
    // plane, which is the part most easily read wrong.
    values[32] = 0x80000005u;
    // Each of the 32 bit planes has ceil(33 / 32) = 2 words, so there are 64 words in all.
    std::vector<uint32_t> planes(2 * 32, 0);
    for (int j = 0; j < count; ++j) {
        for (int b = 0; b < 32; ++b) {
            // Bit b of particle j goes to bit j % 32 of word 2b + j / 32. Particle 5's bit 3 is
            // bit 5 of word 6, and particle 32's bit 3 is bit 0 of word 7.
            if ((values[j] >> b) & 1u) planes[2 * b + j / 32] |= 1u << (j % 32);
        }
    }
    // Bit b of particle 32 is bit 0 of word 2b + 1.
    uint32_t last = 0;
    // This checks the test's own layout before the group decodes it, so a failure here points at
    // the test rather than at the decoder.
    for (int b = 0; b < 32; ++b) last |= (planes[2 * b + 1] & 1u) << b;
    ASSERT_EQ(last, 0x80000005u);

    PGroup g;
    g.count = count;
    // For method 4 the planes are zlib-compressed, the same layout the encoder's method 4 produces
    // for the threaded test below.
    store(g, 12, 4, zipBytes(planes.data(), static_cast<int64_t>(planes.size()) * 4));
    ASSERT_TRUE(g.decompressChannel(12, false));
    EXPECT_EQ(decoded<uint32_t>(g, 12), values);
    EXPECT_GT(g.channels[12].compressed.count, 0) << "kept";
}

// The fixture installs a real thread manager with four jobs, so method 4 decoding here is split
// across threads.
class ParticleDecodingThreaded : public nextest::WithThreadManager
{
};

TEST_F(ParticleDecodingThreaded, bitPlanesOfTwoWordIdentifiersOverManyJobs)
{
    const int count = 1000;
    std::vector<int64_t> ids(count);
    for (int j = 0; j < count; ++j)
        ids[j] = (static_cast<int64_t>(j) << 40) ^ (-static_cast<int64_t>(j) * 977);
    PGroup g;
    g.count = count;
    storeEncoded(g, kParticleId, 4, ids);
    ASSERT_TRUE(g.decompressChannel(kParticleId, true));
    // A thousand particles are about 32 words per plane. Jobs splitting the work must each place
    // their bits at the right particles for the whole array to match.
    EXPECT_EQ(decoded<int64_t>(g, kParticleId), ids);
}

TEST(ParticleDecoding, damagedStoredBytesClearTheChannelWithAMessage)
{
    // Eight arbitrary words that are neither a valid zlib stream nor a valid channel stream, used
    // with every method from 1 to 4.
    const uint32_t junk[8] = {0xDEADBEEFu, 0x01020304u, 0xFFFFFFFFu, 0, 7, 8, 9, 10};
    struct Case
    {
        int method;
        bool zipMessage;
    };
    // Methods 1 and 4 first report a zlib failure. Methods 2 and 3 report only the per-channel
    // decode error.
    const Case cases[] = {{1, true}, {2, false}, {3, false}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        PGroup g;
        g.count = 4;
        store(g, kParticleVelocity, c.method, junk, sizeof(junk));
        // The extra arrays are given content so the checks below prove that a failed decode
        // empties them as well.
        g.channels[kParticleVelocity].extraA.setSize(3, nullptr, true);
        g.channels[kParticleVelocity].extraB.setSize(3, nullptr, true);
        nextest::OutputCapture capture;
        EXPECT_FALSE(g.decompressChannel(kParticleVelocity, false));
        const std::vector<std::string> messages = nextest::problems(capture);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), decodeError(kParticleVelocity, c.method));
        if (c.zipMessage) {
            ASSERT_GE(messages.size(), 2u);
            // The zlib error must come just before the channel error, not merely somewhere in the
            // output.
            EXPECT_EQ(messages[messages.size() - 2].rfind("[ERROR] Decompressing Zip (", 0), 0u);
        }
        const PGroup::ChannelRecord& r = g.channels[kParticleVelocity];
        // After a failure every array of the record is empty, so the channel reads as absent and
        // is not retried from the same junk.
        EXPECT_EQ(r.compressed.count, 0);
        EXPECT_EQ(r.data.count, 0);
        EXPECT_EQ(r.extraA.count, 0);
        EXPECT_EQ(r.extraB.count, 0);
        EXPECT_EQ(g.hasChannel(kParticleVelocity), 0);
        float out[3];
        EXPECT_EQ(g.getParticleValue(0, kParticleVelocity, out), 0);
    }
}

TEST(ParticleDecoding, channelWithoutStoredBytesReportsNoData)
{
    PGroup g;
    g.count = 3;
    nextest::OutputCapture capture;
    // The age channel was never stored, so decoding reports the no-data message once and fails.
    EXPECT_FALSE(g.decompressChannel(kParticleAge, true));
    EXPECT_EQ(capture.count(kNoData), 1);
    EXPECT_EQ(g.getParticleData(0, kParticleAge, true), nullptr);
    // The count stays at one because a read of an absent channel returns null without calling the
    // decoder again.
    EXPECT_EQ(capture.count(kNoData), 1) << "asking for a particle of an empty channel does not try";
}

TEST(ParticleDecoding, unknownMethodFailsSilentlyAndNeverYieldsZeros)
{
    // Methods 5, -1 and 100 are outside the known 0 to 4, including a negative value and a far
    // one.
    for (int method : {5, -1, 100}) {
        SCOPED_TRACE(method);
        PGroup g;
        g.count = 3;
        const float v[3] = {1, 2, 3};
        store(g, kParticleAge, method, v, sizeof(v));
        nextest::OutputCapture capture;
        // A second attempt shows that repeated failures still leave no zero-filled array behind.
        // The output buffer keeps -1 each time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(g.decompressChannel(kParticleAge, true)) << attempt;
            float out = -1;
            EXPECT_EQ(g.getParticleValue(1, kParticleAge, &out), 0) << attempt;
            EXPECT_EQ(out, -1.0f);
        }
        // Unlike damaged bytes, an unknown method prints nothing.
        EXPECT_TRUE(nextest::problems(capture).empty());
        // The stored 12 bytes stay, so the channel still reports present while reading it always
        // fails.
        EXPECT_EQ(g.channels[kParticleAge].compressed.count, 12) << "the stored bytes stay";
        EXPECT_EQ(g.channels[kParticleAge].data.count, 0);
        EXPECT_EQ(g.hasChannel(kParticleAge), 1);
    }
}

TEST(ParticleDecoding, decodedChannelIsNotDecodedAgainEvenWithDamagedStoredBytes)
{
    PGroup g;
    g.count = 2;
    const float v[2] = {4, 5};
    // setChannelData fills the decoded array directly; the junk stored next would fail method 1 if
    // it were ever decoded.
    ASSERT_TRUE(g.setChannelData(kParticleAge, v, sizeof(v)));
    const char junk[5] = {1, 2, 3, 4, 5};
    g.channels[kParticleAge].method = 1;
    ASSERT_TRUE(g.channels[kParticleAge].compressed.setSize(5, nullptr, true));
    std::memcpy(g.channels[kParticleAge].compressed.data, junk, 5);
    nextest::OutputCapture capture;
    // Success with no messages shows decoding is skipped whenever a decoded array already has
    // bytes.
    EXPECT_TRUE(g.decompressChannel(kParticleAge, true));
    float out = 0;
    EXPECT_EQ(g.getParticleValue(1, kParticleAge, &out), 1);
    EXPECT_EQ(out, 5.0f);
    EXPECT_TRUE(nextest::problems(capture).empty());
}

TEST(ParticleDecoding, groupWithoutParticlesDecodesEveryMethodToNothing)
{
    for (int method = 1; method <= 4; ++method) {
        SCOPED_TRACE(method);
        PGroup g;
        // The count is left as constructed. Even an empty channel encodes to some bytes with each
        // method, which the next assertion requires.
        storeEncoded(g, kParticlePosition, method, std::vector<float>{});
        ASSERT_GT(g.channels[kParticlePosition].compressed.count, 0);
        nextest::OutputCapture capture;
        // Every method decodes an empty stream to zero bytes without any message.
        EXPECT_TRUE(g.decompressChannel(kParticlePosition, false));
        EXPECT_EQ(g.channels[kParticlePosition].data.count, 0);
        EXPECT_TRUE(nextest::problems(capture).empty());
        EXPECT_EQ(g.getParticleCount(), 0);
    }
}

TEST(ParticleDecoding, emptiedDecodedArrayIsDecodedAgainFromTheStoredBytes)
{
    PGroup g;
    g.count = 2;
    const float first[2] = {4, 5};
    // Method 0 bytes are read on demand by the first getParticleValue.
    store(g, kParticleAge, 0, first, sizeof(first));
    float out = 0;
    ASSERT_EQ(g.getParticleValue(1, kParticleAge, &out), 1);
    EXPECT_EQ(out, 5.0f);

    // The owner empties the decoded array and stores new bytes: they are what is read next.
    const float second[2] = {6, 7};
    PGroup::ChannelRecord& record = g.channels[kParticleAge];
    // Releasing only the decoded array keeps method 0. An empty decoded array is what makes the
    // next read decode the newly stored bytes.
    record.data.release();
    ASSERT_TRUE(record.compressed.setSize(sizeof(second), nullptr, true));
    std::memcpy(record.compressed.data, second, sizeof(second));
    ASSERT_EQ(g.getParticleValue(1, kParticleAge, &out), 1);
    EXPECT_EQ(out, 7.0f);

    // Without particles nothing is ever held decoded: once the stored bytes are dropped,
    // there is nothing left to decode.
    PGroup empty;
    storeEncoded(empty, kParticlePosition, 1, std::vector<float>{});
    nextest::OutputCapture capture;
    // The first call succeeds with zero decoded bytes and, with true, drops the stored bytes. An
    // empty result looks the same as one never decoded, so the second call finds no bytes and
    // prints the no-data message.
    EXPECT_TRUE(empty.decompressChannel(kParticlePosition, true));
    EXPECT_FALSE(empty.decompressChannel(kParticlePosition, true));
    EXPECT_EQ(capture.count(kNoData), 1);
}

// ---------------------------------------------------------------------------------------
// Filling channels directly

TEST(ParticleFilling, allocationAndCopiesFollowTheCountAndTheSize)
{
    const float v[6] = {1, 2, 3, 4, 5, 6};
    struct Case
    {
        int32_t count;
        int ch;
        int64_t size;
        bool expected;
        int64_t dataBytes;
        bool copied;
    };
    // Size -1 means count times the channel's byte size, copied. A matching size copies. Any other
    // size fails but still leaves the zero-filled array: 2 positions give 24 bytes whether 12 or
    // 48 were offered. A count of -1 fails with nothing, and a count of 0 succeeds with nothing.
    const Case cases[] = {
        {2, kParticlePosition, -1, true, 24, true},
        {2, kParticlePosition, 24, true, 24, true},
        {2, kParticlePosition, 12, false, 24, false},
        {2, kParticlePosition, 48, false, 24, false},
        {3, kParticleSize, 12, true, 12, true},
        {-1, kParticleSize, -1, false, 0, false},
        {0, kParticleSize, 0, true, 0, false},
        {0, kParticleSize, -1, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.ch << " " << c.size);
        PGroup g;
        g.count = c.count;
        EXPECT_EQ(g.setChannelData(c.ch, v, c.size), c.expected);
        EXPECT_EQ(g.channels[c.ch].data.count, c.dataBytes);
        if (c.copied) {
            EXPECT_EQ(std::memcmp(g.channels[c.ch].data.data, v, static_cast<size_t>(c.dataBytes)), 0);
        }
        // An array that was allocated but not copied must be all zeros, not leftover memory.
        if (c.dataBytes > 0 && !c.copied) {
            for (int64_t k = 0; k < c.dataBytes; ++k) ASSERT_EQ(g.channels[c.ch].data.data[k], 0);
        }
    }
}

TEST(ParticleFilling, allocationGivesStorageOfExactSizeAndNullOnlyForNegativeCounts)
{
    struct Case
    {
        int32_t count;
        int ch;
        int64_t bytes; ///< -1: null expected
    };
    // The bytes are count times the channel size: 7 times 12 gives 84 and 7 times 8 gives 56.
    // Channel 6 has size 0 and count 0 gives 0, both still non-null. Only the negative count gives
    // null.
    const Case cases[] = {{7, kParticlePosition, 84}, {7, kParticleId, 56}, {7, 6, 0},
                          {0, kParticlePosition, 0},  {-3, kParticleSize, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.ch);
        PGroup g;
        g.count = c.count;
        void* p = g.allocChannel(c.ch);
        if (c.bytes < 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        // Callers treat null as running out of memory, so an empty channel is not null.
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(g.channels[c.ch].data.count, c.bytes);
        // Capacity must equal the size when bytes are allocated; for an empty channel any capacity
        // is accepted.
        EXPECT_EQ(g.channels[c.ch].data.capacity,
                  c.bytes == 0 ? g.channels[c.ch].data.capacity : c.bytes);
    }
}

// ---------------------------------------------------------------------------------------
// Lookup by identifier

struct IdCase
{
    const char* name;
    std::vector<int64_t> ids;
    // An empty order means the identifiers count as ascending and are bisected in place, with no
    // index order built.
    std::vector<int> order; ///< expected id order (empty: searched directly)
    // Several acceptable results cover equal identifiers, where a bisection may land on any of
    // them.
    std::vector<std::pair<int64_t, std::vector<int>>> lookups; ///< id -> acceptable results
};

class IdentifierLookup : public ::testing::TestWithParam<IdCase>
{
};

TEST_P(IdentifierLookup, bisectsTheIdentifiersOrTheirOrder)
{
    const IdCase& c = GetParam();
    // Method 0 and method 4 must give the same lookups, since lookup decodes the identifier
    // channel first.
    for (int method : {0, 4}) {
        SCOPED_TRACE(method);
        PGroup g;
        g.count = static_cast<int32_t>(c.ids.size());
        storeEncoded(g, kParticleId, method, c.ids);
        for (const auto& lookup : c.lookups) {
            const int found = g.findParticleById(lookup.first);
            EXPECT_NE(std::find(lookup.second.begin(), lookup.second.end(), found), lookup.second.end())
                << "id " << lookup.first << " gave " << found;
        }
        // The order is checked only after the lookups, so it must have been built by the first
        // findParticleById call.
        EXPECT_EQ(std::vector<int>(g.idOrder.begin(), g.idOrder.end()), c.order);
        EXPECT_TRUE(g.buildIdOrder());
        // A second buildIdOrder leaves the order as it was.
        EXPECT_EQ(std::vector<int>(g.idOrder.begin(), g.idOrder.end()), c.order) << "built once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentifierLookup,
    ::testing::Values(
        IdCase{"ascending", {1, 5, 9}, {},
               {{5, {1}}, {1, {0}}, {9, {2}}, {4, {-1}}, {10, {-1}}, {0, {-1}}}},
        IdCase{"unordered", {9, 1, 5}, {1, 2, 0},
               {{9, {0}}, {1, {1}}, {5, {2}}, {6, {-1}}, {0, {-1}}}},
        IdCase{"negativeFirstCountsAsUnordered", {-3, 2, 7}, {0, 1, 2},
               {{-3, {0}}, {2, {1}}, {7, {2}}, {0, {-1}}}},
        IdCase{"single", {5}, {}, {{5, {0}}, {4, {-1}}}},
        IdCase{"equalIdsAscend", {0, 0, 0}, {}, {{0, {0, 1, 2}}, {1, {-1}}}},
        IdCase{"extremes", {INT64_MIN, INT64_MAX, 0}, {0, 2, 1},
               {{INT64_MIN, {0}}, {INT64_MAX, {1}}, {0, {2}}}},
        IdCase{"manyUnordered", {50, 40, 30, 20, 10, 60, 70, 0}, {7, 4, 3, 2, 1, 0, 5, 6},
               {{0, {7}}, {10, {4}}, {50, {0}}, {70, {6}}, {35, {-1}}}}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST(IdentifierLookup, duplicateIdentifiersFindOneOfTheirParticles)
{
    PGroup g;
    g.count = 5;
    // Method 0 stores the five identifiers as raw bytes.
    storeEncoded(g, kParticleId, 0, std::vector<int64_t>{7, 3, 7, 3, 7});
    const int seven = g.findParticleById(7);
    const int three = g.findParticleById(3);
    // Any of the particles holding the identifier is accepted, since which one a search finds is
    // not fixed.
    EXPECT_TRUE(seven == 0 || seven == 2 || seven == 4) << seven;
    EXPECT_TRUE(three == 1 || three == 3) << three;
    EXPECT_EQ(g.findParticleById(5), -1);
}

TEST(IdentifierLookup, everyIdentifierOfALargeShuffledGroupIsFound)
{
    const int count = 5000;
    std::vector<int64_t> ids(count);
    // 7919 shares no factor with 5000, so j * 7919 % 5000 runs through 0 to 4999 once each. The
    // identifiers are then distinct values from -100 to 14897 in steps of 3, shuffled.
    for (int j = 0; j < count; ++j) ids[j] = (static_cast<int64_t>(j) * 7919) % count * 3 - 100;
    PGroup g;
    g.count = count;
    storeEncoded(g, kParticleId, 4, ids);
    for (int j = 0; j < count; ++j) ASSERT_EQ(g.findParticleById(ids[j]), j);
    EXPECT_EQ(g.findParticleById(-101), -1);
    // -101 lies below the smallest identifier, and -99 falls in the gap between -100 and -97.
    EXPECT_EQ(g.findParticleById(-99), -1);
}

TEST(IdentifierLookup, missingShortOrDamagedIdentifiersFindNothing)
{
    PGroup none;
    none.count = 3;
    // A group with no identifier channel finds nothing and does not fail in any other way.
    EXPECT_EQ(none.findParticleById(1), -1);

    // Two identifiers stored for four particles.
    PGroup shortIds;
    shortIds.count = 4;
    const int64_t two[2] = {9, 1};
    store(shortIds, kParticleId, 0, two, sizeof(two));
    // Sixteen stored bytes hold only two of the four identifiers needed. Even identifiers that are
    // present are not found.
    EXPECT_EQ(shortIds.findParticleById(9), -1);
    EXPECT_EQ(shortIds.findParticleById(1), -1);

    PGroup damaged;
    damaged.count = 2;
    const char junk[6] = {1, 2, 3, 4, 5, 6};
    store(damaged, kParticleId, 1, junk, sizeof(junk));
    nextest::OutputCapture capture;
    EXPECT_EQ(damaged.findParticleById(1), -1);
    // A failed decode during lookup prints the method 1 decode error once and gives -1.
    EXPECT_EQ(capture.count(decodeError(kParticleId, 1)), 1);
}

TEST(IdentifierLookup, replacedIdentifiersAreSearchedWithoutTheOldOrder)
{
    PGroup g;
    g.count = 3;
    storeEncoded(g, kParticleId, 0, std::vector<int64_t>{9, 1, 5});
    ASSERT_EQ(g.findParticleById(9), 0);
    // The lookup built an order of three entries, because {9, 1, 5} is not ascending.
    ASSERT_EQ(g.idOrder.count, 3);

    // Blending and import rebuild a group in place: fewer particles, new identifiers.
    g.count = 2;
    // allocChannel replaces the identifiers with count times 8 = 16 bytes for the new count of 2.
    int64_t* ids = static_cast<int64_t*>(g.allocChannel(kParticleId));
    ASSERT_NE(ids, nullptr);
    ids[0] = 4;
    ids[1] = 2;
    EXPECT_EQ(g.findParticleById(2), 1);
    EXPECT_EQ(g.findParticleById(4), 0);
    EXPECT_EQ(g.findParticleById(9), -1);
    // The order is rebuilt for the two new identifiers (4 at index 0 and 2 at index 1) rather than
    // the three-entry order being reused.
    EXPECT_EQ(std::vector<int>(g.idOrder.begin(), g.idOrder.end()), (std::vector<int>{1, 0}));
}

// ---------------------------------------------------------------------------------------
// Velocity from the frame's grid

namespace {

/// A frame of 4 x 3 x 2 voxels with velocity fields vx = x, vy = 10 y, vz = 100 z + 1.
std::unique_ptr<CirrexFrameData>
velocityFrame(bool compressed)
{
    auto frame = makeFrame(4, 3, 2);
    std::vector<float> v[3];
    // x varies fastest, so voxel (x, y, z) is entry x + 4y + 12z of each field.
    for (int z = 0; z < 2; ++z) {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                v[0].push_back(static_cast<float>(x));
                v[1].push_back(static_cast<float>(10 * y));
                v[2].push_back(static_cast<float>(100 * z + 1));
            }
        }
    }
    if (compressed) {
        // Frame channels 4, 5 and 6 hold the x, y and z fields as compressed records. The tag bits
        // are set by hand because installing records does not load the channels.
        nextest::RecordList()
            .add(4, encodeStream1(v[0]))
            .add(5, encodeStream1(v[1]))
            .add(6, encodeStream1(v[2]))
            .installIn(*frame);
        frame->frameTag |= (1u << 4) | (1u << 5) | (1u << 6);
    } else {
        // fillChannel loads each channel and sets its tag bit itself.
        for (int c = 0; c < 3; ++c) fillChannel(*frame, 4 + c, v[c]);
    }
    return frame;
}

} // namespace

TEST(VelocityFromGrid, groupsOfTheGridKindSampleTheFramesVelocity)
{
    struct Case
    {
        const char* name;
        int32_t flags;
        bool compressed;
        bool storedVelocity;
        int expectedHas;
        int expectedValue;
    };
    // Only flags 0x30000 sample the grid. A stored velocity channel is read as stored whatever the
    // flags. The other flag values give no velocity.
    const Case cases[] = {
        {"gridKind", 0x30000, false, false, 1, 1},
        {"gridKindCompressedGrid", 0x30000, true, false, 1, 1},
        {"otherKind", 0x60000, false, false, 0, 0},
        {"noFlags", 0, false, false, 0, 0},
        {"storedVelocityWins", 0x30000, false, true, 1, 1},
        {"storedVelocityOtherKind", 0, false, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = velocityFrame(c.compressed);
        PGroup g;
        g.frame = frame.get();
        g.flags = c.flags;
        g.count = 3;
        // Particle 0 at (1.5, 0.5, 0.25) lies inside the grid. Particle 1 at (-4, 9, 5) lies
        // outside on every axis. Particle 2 at (3, 2, 1) sits on the far corner voxel.
        const std::vector<float> positions = {1.5f, 0.5f, 0.25f, -4, 9, 5, 3, 2, 1};
        storeEncoded(g, kParticlePosition, 0, positions);
        const std::vector<float> stored = {7, 7, 7, 8, 8, 8, 9, 9, 9};
        if (c.storedVelocity) storeEncoded(g, kParticleVelocity, 1, stored);
        EXPECT_EQ(g.hasChannel(kParticleVelocity), c.expectedHas);
        for (int j = 0; j < 3; ++j) {
            float out[3] = {-1, -1, -1};
            ASSERT_EQ(g.getParticleValue(j, kParticleVelocity, out), c.expectedValue) << j;
            if (c.expectedValue == 0) continue;
            if (c.storedVelocity) {
                EXPECT_EQ(out[0], stored[3 * j]);
                continue;
            }
            // Outside the grid the sampler clamps to the boundary voxels.
            const float x = std::min(std::max(positions[3 * j], 0.0f), 3.0f);
            const float y = std::min(std::max(positions[3 * j + 1], 0.0f), 2.0f);
            const float z = std::min(std::max(positions[3 * j + 2], 0.0f), 1.0f);
            EXPECT_NEAR(out[0], x, 1e-5f) << j;
            EXPECT_NEAR(out[1], 10 * y, 1e-4f) << j;
            EXPECT_NEAR(out[2], 100 * z + 1, 1e-3f) << j;
        }
    }
}

TEST(VelocityFromGrid, gridThatCannotBeObtainedGivesNoVelocity)
{
    // The frame claims velocity, but holds nothing to decode it from.
    auto frame = makeFrame(4, 3, 2);
    // The tag claims channels 4 to 6 while no records or loaded data exist behind it.
    frame->frameTag = (1u << 4) | (1u << 5) | (1u << 6);
    PGroup g;
    g.frame = frame.get();
    g.flags = 0x30000;
    g.count = 1;
    storeEncoded(g, kParticlePosition, 0, std::vector<float>{1, 1, 1});
    // Presence follows the flags and the frame's tag, so the channel reports present even though
    // reading it cannot succeed.
    EXPECT_EQ(g.hasChannel(kParticleVelocity), 1);
    float out[3] = {-1, -1, -1};
    // The failed attempt to obtain the grid makes the read return 0 rather than a made-up value.
    EXPECT_EQ(g.getParticleValue(0, kParticleVelocity, out), 0);

    // Without a frame the general rule holds.
    PGroup alone;
    alone.flags = 0x30000;
    EXPECT_EQ(alone.hasChannel(kParticleVelocity), 0);
}

// ---------------------------------------------------------------------------------------
// Several readers

class ConcurrentParticleReaders : public nextest::WithThreadManager
{
};

TEST_F(ConcurrentParticleReaders, threadsReadingOneGroupDecodeEachChannelOnce)
{
    const int count = 20000;
    std::vector<float> p(3 * count), v(3 * count);
    std::vector<int64_t> ids(count), ascending(count);
    for (int j = 0; j < count; ++j) {
        for (int a = 0; a < 3; ++a) {
            p[3 * j + a] = static_cast<float>(j) * 0.5f + static_cast<float>(a);
            v[3 * j + a] = -static_cast<float>(j) - static_cast<float>(a);
        }
        // 7919 shares no factor with 20000, so the identifiers are a permutation of 0 to 19999.
        // Each has exactly one particle.
        ids[j] = (static_cast<int64_t>(j) * 7919) % count;
        // Ascending even identifiers with a non-negative first one are searched without building
        // an order.
        ascending[j] = 2 * j;
    }
    PGroup unordered, ordered;
    for (PGroup* g : {&unordered, &ordered}) {
        g->count = count;
        // Each channel uses a different method (2, 4, 1), so concurrent first reads exercise
        // several decoders on the same groups.
        storeEncoded(*g, kParticlePosition, 2, p);
        storeEncoded(*g, kParticleVelocity, 4, v);
        storeEncoded(*g, kParticleAge, 1, std::vector<float>(count, 0.5f));
    }
    storeEncoded(unordered, kParticleId, 4, ids);
    storeEncoded(ordered, kParticleId, 1, ascending);

    nextest::OutputCapture capture;
    const int kThreads = 6;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::vector<const void*>> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Even threads share the unordered group and odd threads the ordered one, so three threads
        // race on each group.
        threads.emplace_back([&, t] {
            // Every thread waits until all six are running, so their first reads of each channel
            // start together.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            PGroup& g = (t % 2 == 0) ? unordered : ordered;
            for (int k = 0; k < 200; ++k) {
                // The 97 step and the per-thread offset make threads read different particles
                // while still hitting the same channels.
                const int j = (k * 97 + t * 13) % count;
                float pos[3], vel[3], age;
                if (g.getParticleValue(j, kParticlePosition, pos) != 1 || pos[2] != p[3 * j + 2]) {
                    wrong++;
                }
                if (g.getParticleValue(j, kParticleVelocity, vel) != 1 || vel[1] != v[3 * j + 1]) {
                    wrong++;
                }
                if (g.getParticleValue(j, kParticleAge, &age) != 1 || age != 0.5f) wrong++;
                const int64_t id = (&g == &unordered) ? ids[j] : ascending[j];
                // On the unordered group the first concurrent lookups also race to build the
                // identifier order.
                if (g.findParticleById(id) != j) wrong++;
            }
            for (int ch : {kParticlePosition, kParticleVelocity, kParticleAge, kParticleId}) {
                // The decoded array's address for particle 0 identifies which array a thread saw
                // for each channel.
                addresses[t].push_back(g.getParticleData(0, ch, true));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Threads 2 to 5 are compared with thread 0 or 1 of the same group. A second decoding would
    // have produced a different array.
    for (int t = 2; t < kThreads; ++t)
        EXPECT_EQ(addresses[t], addresses[t % 2]) << "one decoded array per channel";
    // A second decoding would have found the stored bytes already dropped.
    EXPECT_EQ(capture.count(kNoData), 0);
    // No decode error may appear while several threads are decoding at the same time.
    EXPECT_EQ(capture.countContaining("Error decompressing"), 0);
}
