// The frame model: channel presence, on-demand decoding of the compressed records (the
// record walk, failures and retries), the derived colour and speed channels, sampling, and
// the operations that prepare, empty and re-orient a frame.
//
// Guards in particular against: walks that run past the compressed data, derived colour
// that frees arrays already handed out, decoding a channel twice when several threads ask
// for it, and sampling outside the grid reading outside the voxels.
#include "core/frame/CirrexFrameData.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using nextest::encodeStream1;
using nextest::encodeStream3;
using nextest::fillChannel;
using nextest::makeFrame;
using nextest::RecordList;

namespace {

// Returns the raw bit pattern of a float, so the defaults can be compared exactly, down to the
// sign bit, and not by float equality.
uint32_t
bitsOf(float f)
{
    // Copying through memcpy reads the float's bytes without breaking the aliasing rules that a
    // pointer cast would break.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

/// Distinct, exactly representable values for n voxels.
std::vector<float>
ramp(int64_t n, float base)
{
    // Each value is base plus 0.25 times (i mod 997). For example, ramp(3, 1) gives 1, 1.25, 1.5.
    // Quarter steps on small magnitudes are exact in single precision, so decoded voxels can be
    // compared with EXPECT_EQ.
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = base + 0.25f * static_cast<float>(i % 997);
    return v;
}

// Used to prove that a request decoded nothing as a side effect. It is true as soon as any slot's
// loaded flag is set.
bool
anyLoaded(const CirrexFrameData& frame)
{
    for (const ChannelSlot& s : frame.channelSlots) {
        if (s.loaded) return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Layout and defaults

TEST(FrameDefaults, newFrameHoldsTheValuesThatReachFilesAndHosts)
{
    // A default-constructed frame, checked field by field against the exact values that a written
    // file or a host would see.
    CirrexFrameData frame;
    EXPECT_EQ(frame.flags, 0u);
    EXPECT_EQ(frame.frameTag, 0u);
    EXPECT_EQ(frame.comprData, nullptr);
    EXPECT_EQ(frame.comprDataSzInts, 0);
    EXPECT_EQ(frame.frameNumber, INT_MIN);
    EXPECT_EQ(frame.fileVersion, INT_MAX);
    // Compared by bit pattern, so the test pins the exact encoding and not just a nearby float.
    EXPECT_EQ(bitsOf(frame.infoFloat), 0x3A83126Fu);
    EXPECT_EQ(bitsOf(frame.timeStep), 0x3D088889u);
    for (int i = 0; i < 3; ++i) {
        // The last three bounds differ from the first three only in the sign bit. Each one of the
        // second triple is the negation of its partner in the first.
        EXPECT_EQ(bitsOf(frame.particleBounds[i]), 0x60AD78ECu);
        EXPECT_EQ(bitsOf(frame.particleBounds[3 + i]), 0xE0AD78ECu);
    }
    // Twelve floats: a 3 x 3 identity followed by a zero triple.
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(frame.transform, identity, sizeof(identity)), 0);
    const float zero[12] = {};
    // The first two auxiliary transforms start all zero and only the third starts as identity.
    EXPECT_EQ(std::memcmp(frame.auxTransforms[0], zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(frame.auxTransforms[1], zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(frame.auxTransforms[2], identity, sizeof(identity)), 0);
    for (int ch = 0; ch < kNumChannels; ++ch) {
        EXPECT_EQ(frame.channelOffsets[ch], -1);
        // Every slot starts with rangeMin above rangeMax, an empty range. The reset and release
        // tests later check the same ordering with EXPECT_GT.
        EXPECT_EQ(bitsOf(frame.channelSlots[ch].rangeMin), 0x7F7FFFFFu);
        EXPECT_EQ(bitsOf(frame.channelSlots[ch].rangeMax), 0xFF7FFFFFu);
        EXPECT_FALSE(frame.channelSlots[ch].loaded);
        EXPECT_EQ(frame.channelSlots[ch].store, nullptr);
    }
    // The info block is a fixed 392-byte array and starts entirely zeroed.
    EXPECT_EQ(sizeof(frame.infoBlock), 392u);
    for (uint8_t b : frame.infoBlock) ASSERT_EQ(b, 0);
}

TEST(FrameDefaults, infoBlockMembersLiveAtTheirOffsets)
{
    CirrexFrameData frame;
    frame.setInfoTime(1.5);
    frame.setInfoValueA(-2.25);
    // 0x01020304 has four distinct bytes, so a shifted offset or a partial write shows up as a
    // wrong value.
    frame.setInfoIndex(0x01020304);
    frame.setInfoValueB(8.125);
    double d;
    int32_t i;
    // The setters are read back from raw byte offsets (time at 8, value A at 16, index at 348,
    // value B at 352). memcpy avoids unaligned access.
    std::memcpy(&d, frame.infoBlock + 8, 8);
    EXPECT_EQ(d, 1.5);
    std::memcpy(&d, frame.infoBlock + 16, 8);
    EXPECT_EQ(d, -2.25);
    std::memcpy(&i, frame.infoBlock + 348, 4);
    EXPECT_EQ(i, 0x01020304);
    std::memcpy(&d, frame.infoBlock + 352, 8);
    EXPECT_EQ(d, 8.125);
    // infoWord is not a copy: it must point into the block itself at byte 384.
    EXPECT_EQ(frame.infoWord(), frame.infoBlock + 384);
}

// Worked cases: 4 * 3 * 2 = 24. A zero or negative dimension gives 0. 2^20 * 2^20 * 4 = 2^42 still
// fits in int64 and is returned. INT_MAX cubed (about 2^93) and (2^30)^3 = 2^90 do not fit, and
// both give 0.
TEST(FrameDefaults, voxelCountIsZeroForResolutionsWithoutVoxelsOrTooLargeToHold)
{
    struct Case
    {
        int32_t res[3];
        int64_t expected;
    };
    const Case cases[] = {
        {{4, 3, 2}, 24},
        {{0, 3, 2}, 0},
        {{4, -3, 2}, 0},
        {{1 << 20, 1 << 20, 4}, int64_t(1) << 42},
        {{INT_MAX, INT_MAX, INT_MAX}, 0},
        {{1 << 30, 1 << 30, 1 << 30}, 0},
    };
    for (const Case& c : cases) {
        CirrexFrameData frame;
        // resolution is a plain array of three int32, so the case's dimensions can be copied in
        // directly.
        std::memcpy(frame.resolution, c.res, sizeof(c.res));
        EXPECT_EQ(frame.voxelCount(), c.expected) << c.res[0] << " " << c.res[1] << " " << c.res[2];
    }
}

// ---------------------------------------------------------------------------------------
// Presence of channels

struct PresenceCase
{
    uint32_t frameTag;
    int channel;
    // The value hasChannel is expected to return for this tag and channel.
    int expected;
};

class ChannelPresence : public ::testing::TestWithParam<PresenceCase>
{
};

// Only frameTag is set; no records exist. Presence is therefore decided from the tag bits alone.
TEST_P(ChannelPresence, followsTheTagWithDerivedColourAndSpeed)
{
    CirrexFrameData frame;
    frame.frameTag = GetParam().frameTag;
    EXPECT_EQ(frame.hasChannel(GetParam().channel), GetParam().expected);
}

// Tag bits 4, 5 and 6, the three velocity components from which channel 3 (speed) is derived.
constexpr uint32_t kVelocityBits = (1u << 4) | (1u << 5) | (1u << 6);

// Bit n of the tag normally marks channel n. The exceptions are bit 18 (reported for 7, 8 and 9
// but not for 18), channel 3 (present with all three velocity bits or with its own bit), and bit
// 31 (never a channel).
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelPresence,
    ::testing::Values(PresenceCase{1u << 2, 2, 1}, PresenceCase{1u << 2, 1, 0},
                      // Packed colour: never itself present, but it gives 7, 8 and 9.
                      PresenceCase{1u << 18, 18, 0}, PresenceCase{1u << 18, 7, 1},
                      PresenceCase{1u << 18, 8, 1}, PresenceCase{1u << 18, 9, 1},
                      PresenceCase{1u << 18, 10, 0},
                      // Speed from the three velocity components only.
                      PresenceCase{kVelocityBits, 3, 1},
                      PresenceCase{(1u << 4) | (1u << 5), 3, 0}, PresenceCase{1u << 3, 3, 1},
                      // Bit 31 is a flag, not channel 31.
                      PresenceCase{0x80000000u, 31, 0}, PresenceCase{0xFFFFFFFFu, 31, 0},
                      PresenceCase{0xFFFFFFFFu, 30, 1}, PresenceCase{0xFFFFFFFFu, 18, 0},
                      // Identifiers outside 0 to 31.
                      PresenceCase{0xFFFFFFFFu, -1, 0}, PresenceCase{0xFFFFFFFFu, 32, 0},
                      PresenceCase{0xFFFFFFFFu, INT_MIN, 0}));

// Bits 0 through 22 count as channels, while bits 23 and 31 do not. A tag holding only the packed
// colour bit 18 or only velocity bits still counts.
TEST(ChannelPresence, anyChannelLooksAtIdentifiersUpTo22Only)
{
    struct Case
    {
        uint32_t tag;
        bool expected;
    };
    const Case cases[] = {{0, false}, {1u << 22, true}, {1u << 23, false}, {1u << 18, true},
                          {1u << 0, true}, {0x80000000u, false}, {kVelocityBits, true}};
    for (const Case& c : cases) {
        CirrexFrameData frame;
        frame.frameTag = c.tag;
        EXPECT_EQ(frame.hasAnyChannel(), c.expected) << std::hex << c.tag;
    }
}

// ---------------------------------------------------------------------------------------
// Decoding of compressed records

TEST(ChannelDecoding, identifiersOutsideTheChannelsGiveNullWithoutDecodingAnything)
{
    // 2 x 2 x 2 = 8 voxels, matching the eight values of ramp(8, 1).
    auto frame = makeFrame(2, 2, 2);
    RecordList().add(2, encodeStream1(ramp(8, 1))).installIn(*frame);
    // The tag is set after installing, so channel 2 is present and decodable; only the identifiers
    // themselves are out of range.
    frame->frameTag = 1u << 2;
    for (int ch : {-1, 32, INT_MIN, INT_MAX}) EXPECT_EQ(frame->getChannelData(ch), nullptr) << ch;
    // A valid record is present, so this proves that the out-of-range requests returned early
    // instead of decoding something else.
    EXPECT_FALSE(anyLoaded(*frame));
    EXPECT_EQ(frame->getChannel(-1), nullptr);
    EXPECT_EQ(frame->getChannel(32), nullptr);
}

// In these cases, file versions 5 and 7 read the single-zone stream, while 4, 1 and INT_MAX read
// the three-dimensional one. Each frame gets only the matching encoding.
TEST(ChannelDecoding, eachFileVersionUsesItsStreamVariantAndKeepsTheRangeFromTheFile)
{
    struct Case
    {
        int32_t version;
        bool threeDimensional;
    };
    const Case cases[] = {{5, false}, {7, false}, {4, true}, {1, true}, {INT_MAX, true}};
    // 5 * 4 * 3 = 60 voxels, the length of both ramps.
    const int32_t dims[3] = {5, 4, 3};
    const std::vector<float> values = ramp(60, -3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto frame = makeFrame(5, 4, 3, c.version);
        // The channel 1 record comes first, so finding channel 2 requires stepping over a whole
        // record.
        RecordList()
            .add(1, encodeStream1(ramp(60, 100)))
            .add(2, c.threeDimensional ? encodeStream3(values, dims) : encodeStream1(values))
            .installIn(*frame);
        frame->frameTag = (1u << 1) | (1u << 2);
        // The range is set on the slot before decoding. The checks below expect the store to take
        // it over and the slot to keep it unchanged.
        frame->channelSlots[2].rangeMin = -3.0f;
        frame->channelSlots[2].rangeMax = 250.0f;

        const float* v = frame->getChannelData(2);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::vector<float>(v, v + 60), values);
        const ChannelSlot& slot = frame->channelSlots[2];
        EXPECT_TRUE(slot.loaded);
        EXPECT_EQ(slot.store->size[0], 5);
        EXPECT_EQ(slot.store->size[2], 3);
        EXPECT_EQ(slot.rangeMin, -3.0f);
        EXPECT_EQ(slot.rangeMax, 250.0f);
        EXPECT_EQ(slot.store->storeMin, -3.0f);
        EXPECT_EQ(slot.store->storeMax, 250.0f);
        // Decoding is per channel: the record for channel 1 was walked over but never decoded.
        EXPECT_FALSE(frame->channelSlots[1].loaded) << "only the channel asked for is decoded";
        EXPECT_EQ(frame->getChannelData(2), v) << "a decoded channel stays decoded";
    }
}

struct WalkCase
{
    const char* name;
    std::vector<int32_t> words;
    int channel;
    // The payload length in words that findRecord should report for the matching record.
    int expectedWords; ///< -1: no record found
};

class RecordWalk : public ::testing::TestWithParam<WalkCase>
{
};

// Records are laid out as an identifier word, a length word, then that many payload words. The
// walk returns the first record whose identifier matches and gives up on a length that is zero,
// negative or runs past the data.
TEST_P(RecordWalk, findsTheFirstRecordAndStopsAtEmptyOrOverlongOnes)
{
    const WalkCase& c = GetParam();
    CirrexFrameData frame;
    // An exact-size copy, so that any read past the data is an address error.
    ASSERT_TRUE(frame.setComprData(c.words.data(), static_cast<int32_t>(c.words.size())));
    const int32_t* payload = nullptr;
    int32_t words = 0;
    const bool found = frame.findRecord(c.channel, &payload, &words);
    EXPECT_EQ(found, c.expectedWords >= 0);
    if (found) {
        EXPECT_EQ(words, c.expectedWords);
        // Every table case stores 1000 plus the channel as the first payload word, which tells
        // which record was found.
        EXPECT_EQ(payload[0], 1000 + c.channel) << "payload of the first matching record";
    }
}

// Traces: "second" skips 2,1,1002 and reads 3,2,1003,0, which ends exactly at word 7. In
// "lengthPastTheEnd", the record at word 3 claims 5 words where only 1 remains. In
// "zeroLengthEndsTheWalk", the walk stops at word 1 before reaching identifier 3. In
// "lastWordAloneIsNoRecord", identifier 3 has no length word after it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordWalk,
    ::testing::Values(
        WalkCase{"first", {2, 1, 1002, 3, 2, 1003, 0}, 2, 1},
        WalkCase{"second", {2, 1, 1002, 3, 2, 1003, 0}, 3, 2},
        WalkCase{"firstOfTwoWins", {4, 1, 1004, 4, 2, 9, 9}, 4, 1},
        WalkCase{"absent", {2, 1, 1002}, 5, -1},
        WalkCase{"zeroLengthEndsTheWalk", {2, 0, 3, 1, 1003}, 3, -1},
        WalkCase{"negativeLengthEndsTheWalk", {2, -4, 3, 1, 1003}, 3, -1},
        WalkCase{"lengthPastTheEnd", {2, 1, 1002, 3, 5, 1003}, 3, -1},
        WalkCase{"hugeLength", {2, INT_MAX, 3, 1, 1003}, 3, -1},
        WalkCase{"lastWordAloneIsNoRecord", {2, 1, 1002, 3}, 3, -1},
        WalkCase{"exactlyToTheEnd", {3, 3, 1003, 0, 0}, 3, 3},
        WalkCase{"oneWord", {3}, 3, -1}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(ChannelDecoding, recordAfterAnEmptyRecordIsNeverDecoded)
{
    auto frame = makeFrame(2, 2, 1);
    // Raw words 1, 0 make a record with identifier 1 and length zero. It ends the walk before the
    // valid channel 2 record that follows.
    RecordList().words({1, 0}).add(2, encodeStream1(ramp(4, 1))).installIn(*frame);
    frame->frameTag = 1u << 2;
    EXPECT_EQ(frame->getChannelData(2), nullptr);
    EXPECT_FALSE(frame->channelSlots[2].loaded);
}

// Both damaged forms must fail the same way: null, one message per request, the slot left
// unloaded, and nothing cached. A second request therefore decodes again.
TEST(ChannelDecoding, failedRecordIsReportedOnEveryRequestAndRetried)
{
    // A single-zone stream whose body is cut short, and a tag that no stream has.
    CIRUtils::ByteArray cut = encodeStream1(ramp(64, 1));
    // Keeps only the first half of the encoded bytes, so the stream header is intact and the body
    // is cut short.
    cut.setSize(cut.count / 2, nullptr, true);
    // Sixteen bytes that are not a stream of either variant.
    const uint32_t junk[4] = {0x12345678u, 0, 0, 0};
    for (int damaged = 0; damaged < 2; ++damaged) {
        SCOPED_TRACE(damaged);
        auto frame = makeFrame(4, 4, 4);
        RecordList list;
        if (damaged == 0) {
            list.add(2, cut);
        } else {
            list.add(2, junk, sizeof(junk));
        }
        list.installIn(*frame);
        frame->frameTag = 1u << 2;
        frame->channelSlots[2].rangeMin = 1.0f;
        frame->channelSlots[2].rangeMax = 2.0f;

        // Captures printed output so that the failure messages can be counted.
        nextest::OutputCapture capture;
        EXPECT_EQ(frame->getChannelData(2), nullptr);
        EXPECT_EQ(capture.count("Invalid cache file!!!\n"), 1);
        EXPECT_FALSE(frame->channelSlots[2].loaded);
        EXPECT_EQ(frame->getChannelData(2), nullptr);
        EXPECT_EQ(capture.count("Invalid cache file!!!\n"), 2) << "a later request tries again";
        EXPECT_FALSE(frame->channelSlots[2].loaded);
        // The range belongs to the record, which a writer still carries.
        EXPECT_EQ(frame->channelSlots[2].rangeMin, 1.0f);
        EXPECT_EQ(frame->channelSlots[2].rangeMax, 2.0f);
    }
}

// voxelCount is 0 for this resolution (see the voxel count test), so even a valid record cannot be
// decoded into a store.
TEST(ChannelDecoding, resolutionTooLargeToHoldLeavesTheChannelUnloaded)
{
    auto frame = makeFrame(INT_MAX, INT_MAX, INT_MAX);
    RecordList().add(2, encodeStream1(ramp(8, 1))).installIn(*frame);
    frame->frameTag = 1u << 2;
    EXPECT_EQ(frame->getChannelData(2), nullptr);
    EXPECT_FALSE(frame->channelSlots[2].loaded);
}

// ---------------------------------------------------------------------------------------
// Packed colour

TEST(PackedColour, colourChannelsComeFromThePackedWordsAndThePackedSlotIsDropped)
{
    // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, each divided into
    // 0..1. For example, 0x00FF8000 gives red 255 (1.0), green 0x80 = 128 (0.50196) and blue 0. In
    // 0xFF123456, the 0xFF top byte is ignored.
    const std::vector<uint32_t> packed = {0x00FF8000u, 0x00000000u, 0x00FFFFFFu, 0xFF123456u,
                                          0x00010203u, 0x0000FF00u};
    auto frame = makeFrame(3, 2, 1);
    RecordList().addPackedColour(packed).installIn(*frame);
    // Only the packed bit is set; channels 7, 8 and 9 exist only through it.
    frame->frameTag = 1u << 18;
    ASSERT_TRUE(frame->hasChannel(7));
    ASSERT_FALSE(frame->hasChannel(18));

    const float* r = frame->getChannelData(7);
    ASSERT_NE(r, nullptr);
    const float* g = frame->getChannelData(8);
    const float* b = frame->getChannelData(9);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(b, nullptr);
    // Byte v of a word gives v times 0.003921569 in single precision; the top byte is unused.
    const float expected[][3] = {
        {1.0f, 0.501960814f, 0.0f},                  // 0x00FF8000
        {0.0f, 0.0f, 0.0f},                          // 0x00000000
        {1.0f, 1.0f, 1.0f},                          // 0x00FFFFFF
        {0.0705882385f, 0.203921586f, 0.337254912f}, // 0xFF123456
        {0.00392156886f, 0.00784313772f, 0.011764707f}, // 0x00010203
        {0.0f, 1.0f, 0.0f},                          // 0x0000FF00
    };
    for (size_t i = 0; i < packed.size(); ++i) {
        EXPECT_EQ(r[i], expected[i][0]) << i;
        EXPECT_EQ(g[i], expected[i][1]) << i;
        EXPECT_EQ(b[i], expected[i][2]) << i;
    }
    // The colour arrays are filled directly, and the packed slot itself never gets a store.
    EXPECT_FALSE(frame->channelSlots[18].loaded);
    EXPECT_EQ(frame->channelSlots[18].store, nullptr);
}

// After voxels are changed in place and their records are forgotten, export must write the current
// voxels and not the stale compressed records.
TEST(PackedColour, channelsChangedInPlaceAreWrittenFromTheirVoxelsOnceTheirRecordsAreForgotten)
{
    auto frame = makeFrame(2, 2, 1);
    RecordList()
        .add(2, encodeStream1({1, 2, 3, 4}))
        .add(10, encodeStream1({5, 6, 7, 8}))
        .addPackedColour({0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0u})
        .installIn(*frame);
    frame->frameTag = (1u << 2) | (1u << 10) | (1u << 18);
    // getChannelData returns const pointers; the casts let the test edit the decoded voxels in
    // place.
    float* smoke = const_cast<float*>(frame->getChannelData(2));
    float* green = const_cast<float*>(frame->getChannelData(8));
    ASSERT_NE(smoke, nullptr);
    ASSERT_NE(green, nullptr);
    smoke[0] = -1.0f;
    green[0] = 0.5f;
    frame->forgetRecord(2);
    // Forgetting channel 8 also drops the packed record 18 (checked below), since the green came
    // from it.
    frame->forgetRecord(8);
    const int32_t* payload = nullptr;
    int32_t words = 0;
    EXPECT_FALSE(frame->findRecord(2, &payload, &words));
    EXPECT_FALSE(frame->findRecord(18, &payload, &words)) << "the colour came from the packed words";
    EXPECT_TRUE(frame->findRecord(10, &payload, &words)) << "other records stay";

    nextest::TempDir dir;
    const std::string path = dir.file("changed.nex");
    ASSERT_EQ(frame->ExportNex(path.c_str(), frame->frameTag), 0);
    CirrexFrameData back;
    // The round trip shows which source export used. Changed voxels come back changed, unchanged
    // ones keep their decoded values, and colour comes back within 1e-3.
    ASSERT_EQ(back.ImportNex(path.c_str(), true, false), 0);
    EXPECT_EQ(back.getChannelData(2)[0], -1.0f);
    EXPECT_EQ(back.getChannelData(2)[3], 4.0f);
    EXPECT_NEAR(back.getChannelData(8)[0], 0.5f, 1e-3f);
    EXPECT_NEAR(back.getChannelData(8)[1], 1.0f, 1e-3f);
    EXPECT_NEAR(back.getChannelData(7)[0], 1.0f, 1e-3f);
    EXPECT_EQ(back.getChannelData(10)[1], 6.0f);
}

// Asking for the packed channel must not rebuild or free the colour arrays that were already
// returned.
TEST(PackedColour, askingForThePackedChannelAgainKeepsTheColourArraysAlreadyHandedOut)
{
    const std::vector<uint32_t> packed = {0x00102030u, 0x00405060u};
    auto frame = makeFrame(2, 1, 1);
    RecordList().addPackedColour(packed).installIn(*frame);
    frame->frameTag = 1u << 18;
    const float* r = frame->getChannelData(7);
    ASSERT_NE(r, nullptr);
    // 16 / 255 computed in single precision.
    const float expected = 0.0627451017f; // 0x10 of 0xFF

    EXPECT_EQ(frame->getChannelData(18), nullptr) << "the packed channel is never handed out";
    // The array handed out before must still be alive and unchanged.
    EXPECT_EQ(r[0], expected);
    EXPECT_EQ(frame->getChannelData(7), r);
}

// Channel 7 has its own record, so red comes from that record while green and blue still come from
// the packed words.
TEST(PackedColour, colourChannelWithItsOwnRecordKeepsItsVoxels)
{
    auto frame = makeFrame(2, 1, 1);
    RecordList()
        .add(7, encodeStream1({0.5f, 0.75f}))
        .addPackedColour({0x00FFFFFFu, 0x00FFFFFFu})
        .installIn(*frame);
    frame->frameTag = (1u << 7) | (1u << 18);
    const float* ownRed = frame->getChannelData(7);
    ASSERT_NE(ownRed, nullptr);
    EXPECT_EQ(ownRed[0], 0.5f);

    const float* g = frame->getChannelData(8);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g[0], 1.0f);
    // Decoding green from the packed words did not replace the red array already returned.
    EXPECT_EQ(frame->getChannelData(7), ownRed);
    EXPECT_EQ(ownRed[1], 0.75f);
}

// The packed payload is an 8-byte byte count followed by zlib data. A count of 1 MiB, -1 or
// INT64_MAX, or a payload cut to 4 bytes (shorter than the count field itself), must each be
// reported once as invalid without reading past the payload.
TEST(PackedColour, damagedByteCountIsAnInvalidRecordNotAnOverrun)
{
    struct Case
    {
        int64_t byteCount; ///< replaces the count in front of the zlib data
        int64_t keepBytes; ///< payload bytes kept (-1: all)
    };
    const Case cases[] = {{1 << 20, -1}, {-1, -1}, {INT64_MAX, -1}, {0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byteCount);
        const std::vector<uint32_t> packed = {1, 2, 3, 4};
        // 16 bytes, one packed word for each of the 2 x 2 x 1 voxels.
        const CIRUtils::ByteArray z = nextest::zipBytes(packed.data(), 16);
        std::vector<char> payload(8 + static_cast<size_t>(z.count));
        // The count is written in host byte order, directly in front of the compressed bytes.
        std::memcpy(payload.data(), &c.byteCount, 8);
        std::memcpy(payload.data() + 8, z.data, static_cast<size_t>(z.count));
        if (c.keepBytes >= 0) payload.resize(static_cast<size_t>(c.keepBytes));
        auto frame = makeFrame(2, 2, 1);
        RecordList().add(18, payload.data(), static_cast<int64_t>(payload.size())).installIn(*frame);
        frame->frameTag = 1u << 18;
        nextest::OutputCapture capture;
        EXPECT_EQ(frame->getChannelData(7), nullptr);
        EXPECT_EQ(capture.count("Invalid cache file!!!\n"), 1);
        EXPECT_FALSE(frame->channelSlots[7].loaded);
        EXPECT_FALSE(frame->channelSlots[18].loaded);
    }
}

// ---------------------------------------------------------------------------------------
// Derived speed

class DerivedSpeed : public nextest::WithThreadManager
{
};

// 23 * 17 * 11 = 4301 voxels, a grid whose sides are not powers of two. Velocity components cycle
// through -3..3, 0..2 and 0..-2.
TEST_F(DerivedSpeed, speedIsTheLengthOfTheVelocityDecodedOnDemand)
{
    const int nx = 23, ny = 17, nz = 11;
    const int64_t n = int64_t(nx) * ny * nz;
    std::vector<float> vx(n), vy(n), vz(n);
    for (int64_t i = 0; i < n; ++i) {
        vx[i] = static_cast<float>(i % 7) - 3.0f;
        vy[i] = static_cast<float>(i % 5) * 0.5f;
        vz[i] = -static_cast<float>(i % 3);
    }
    auto frame = makeFrame(nx, ny, nz);
    RecordList()
        .add(4, encodeStream1(vx))
        .add(5, encodeStream1(vy))
        .add(6, encodeStream1(vz))
        .installIn(*frame);
    frame->frameTag = kVelocityBits;
    ASSERT_TRUE(frame->hasChannel(3));

    const float* speed = frame->getChannelData(3);
    ASSERT_NE(speed, nullptr);
    for (int64_t i = 0; i < n; ++i) {
        // Exact equality with sqrt of x*x + y*y + z*z in float requires the derived speed to use
        // the same single-precision arithmetic.
        ASSERT_EQ(speed[i], std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i])) << i;
    }
    // Deriving speed decodes the velocity channels it reads and leaves them loaded.
    EXPECT_TRUE(frame->channelSlots[4].loaded);
    EXPECT_EQ(frame->getChannelData(3), speed);
}

TEST_F(DerivedSpeed, speedNeedsAllThreeVelocityComponents)
{
    auto frame = makeFrame(2, 2, 2);
    RecordList().add(4, encodeStream1(ramp(8, 1))).add(6, encodeStream1(ramp(8, 2))).installIn(*frame);
    frame->frameTag = (1u << 4) | (1u << 6);
    // Only components 4 and 6 exist, so speed cannot be derived and its slot stays unloaded.
    EXPECT_EQ(frame->getChannelData(3), nullptr);
    EXPECT_FALSE(frame->channelSlots[3].loaded);
}

TEST_F(DerivedSpeed, frameMadeInMemoryDerivesSpeedFromItsLoadedVelocity)
{
    auto frame = makeFrame(2, 1, 1);
    // Filled in memory with no compressed records behind them: (3, 4, 0) has length 5 and (0, 0,
    // -2) has length 2.
    fillChannel(*frame, 4, {3, 0});
    fillChannel(*frame, 5, {4, 0});
    fillChannel(*frame, 6, {0, -2});
    const float* speed = frame->getChannelData(3);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed[0], 5.0f);
    EXPECT_EQ(speed[1], 2.0f);
}

TEST_F(DerivedSpeed, storedSpeedRecordIsUsedInsteadOfTheVelocity)
{
    auto frame = makeFrame(2, 1, 1);
    RecordList().add(3, encodeStream1({7, 8})).installIn(*frame);
    fillChannel(*frame, 4, {3, 0});
    fillChannel(*frame, 5, {4, 0});
    fillChannel(*frame, 6, {0, -2});
    // Marks channel 3 as present so that its own record is decoded. The velocity would have given
    // 5, so reading 7 shows that the stored record won.
    frame->frameTag |= 1u << 3;
    const float* speed = frame->getChannelData(3);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed[0], 7.0f);
}

// ---------------------------------------------------------------------------------------
// Concurrent readers

class ConcurrentReaders : public nextest::WithThreadManager
{
};

TEST_F(ConcurrentReaders, threadsAskingForTheSameChannelsShareOneDecoding)
{
    // 32 * 24 * 16 = 12288 voxels.
    const int nx = 32, ny = 24, nz = 16;
    const int64_t n = int64_t(nx) * ny * nz;
    const std::vector<float> smoke = ramp(n, 0), vx = ramp(n, 1), vy = ramp(n, 2), vz = ramp(n, 3);
    std::vector<uint32_t> packed(static_cast<size_t>(n));
    // Multiplying the index by a large odd constant and keeping the low 24 bits gives varied
    // colour words whose top byte is zero.
    for (int64_t i = 0; i < n; ++i) packed[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFFu;
    auto frame = makeFrame(nx, ny, nz);
    RecordList()
        .add(2, encodeStream1(smoke))
        .add(4, encodeStream1(vx))
        .add(5, encodeStream1(vy))
        .add(6, encodeStream1(vz))
        .addPackedColour(packed)
        .installIn(*frame);
    frame->frameTag = (1u << 2) | kVelocityBits | (1u << 18);

    nextest::OutputCapture capture;
    const int kThreads = 6;
    // Covers a plain channel, derived speed, the three colours, the packed channel and velocity
    // channel 5, which speed also decodes.
    const int channels[] = {2, 3, 7, 8, 9, 18, 5};
    std::vector<std::vector<const float*>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in and spins until all six have arrived, so the requests
            // start together.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Each thread asks in another order, so that every channel has a first asker.
            seen[t].assign(7, nullptr);
            for (int k = 0; k < 7; ++k) {
                // Thread t starts at index t. Thread 2, for example, asks for 7, 8, 9, 18, 5, 2, 3
                // in that order.
                const int at = (k + t) % 7;
                seen[t][at] = frame->getChannelData(channels[at]);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    // The same pointers in every thread show that each channel was decoded once and shared.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "every thread got the same arrays";
    EXPECT_EQ(capture.count("Invalid cache file!!!\n"), 0);
    const float* s = seen[0][0];
    const float* speed = seen[0][1];
    const float* red = seen[0][2];
    ASSERT_NE(s, nullptr);
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(red, nullptr);
    // Index 5 is the packed channel 18, which is never returned.
    EXPECT_EQ(seen[0][5], nullptr);
    for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(s[i], smoke[i]);
        ASSERT_EQ(speed[i], std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]));
    }
    // The same colour a single reader decodes.
    auto alone = makeFrame(nx, ny, nz);
    RecordList().addPackedColour(packed).installIn(*alone);
    alone->frameTag = 1u << 18;
    const float* aloneRed = alone->getChannelData(7);
    ASSERT_NE(aloneRed, nullptr);
    EXPECT_EQ(std::memcmp(red, aloneRed, static_cast<size_t>(n) * sizeof(float)), 0);
}

// ---------------------------------------------------------------------------------------
// Preparing, emptying and re-orienting

TEST(FrameLifecycle, resetPreparesForAReadAndKeepsGeometryAndCompressedData)
{
    // File version 6. The tag includes bit 31 and channel 2.
    auto frame = makeFrame(2, 1, 1, 6);
    RecordList().add(2, encodeStream1({1, 2})).installIn(*frame);
    frame->frameTag = 0x80000004u;
    frame->flags = 0xFFu;
    frame->frameNumber = 12;
    frame->transform[9] = 5.0f;
    frame->timeStep = 0.5f;
    frame->infoFloat = 9.0f;
    frame->axesSwapped = 1;
    frame->auxTransforms[0][0] = 3.0f;
    frame->setInfoTime(4.0);
    frame->channelOffsets[2] = 100;
    frame->particleBounds[0] = -1.0f;
    ASSERT_NE(frame->getChannelData(2), nullptr);
    // Remembered to check that reset keeps the store object but empties it.
    ChannelStore* store = frame->channelSlots[2].store;

    // reset(true) sets flags to kFlagHeaderOnly, clears the tag, the axis flag, the info data, the
    // offsets, the bounds and the slots, and puts the auxiliary transforms back to their defaults.
    frame->reset(true);
    EXPECT_EQ(frame->flags, static_cast<uint32_t>(kFlagHeaderOnly));
    EXPECT_EQ(frame->frameTag, 0u);
    EXPECT_EQ(frame->axesSwapped, 0);
    EXPECT_EQ(frame->timeStep, 1.0f / 30.0f);
    EXPECT_EQ(bitsOf(frame->infoFloat), 0x3A83126Fu);
    EXPECT_EQ(frame->auxTransforms[0][0], 0.0f);
    EXPECT_EQ(frame->auxTransforms[2][8], 1.0f);
    EXPECT_EQ(frame->infoTime(), 0.0);
    EXPECT_EQ(frame->channelOffsets[2], -1);
    EXPECT_EQ(bitsOf(frame->particleBounds[0]), 0x60AD78ECu);
    const ChannelSlot& slot = frame->channelSlots[2];
    EXPECT_FALSE(slot.loaded);
    EXPECT_EQ(slot.store, store) << "the store object is kept";
    EXPECT_EQ(slot.store->values.count, 0) << "its voxels are not";
    EXPECT_GT(slot.rangeMin, slot.rangeMax);
    // Left alone.
    EXPECT_EQ(frame->frameNumber, 12);
    EXPECT_EQ(frame->fileVersion, 6);
    EXPECT_EQ(frame->resolution[0], 2);
    EXPECT_EQ(frame->transform[9], 5.0f);
    EXPECT_NE(frame->comprData, nullptr);

    // Without the argument's true value, flags end up zero.
    frame->reset(false);
    EXPECT_EQ(frame->flags, 0u);
    // The compressed data survived: the channel decodes again.
    frame->frameTag = 1u << 2;
    const float* v = frame->getChannelData(2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[1], 2.0f);
}

TEST(FrameLifecycle, releaseDataEmptiesEverythingTheFrameWasFilledWith)
{
    auto frame = makeFrame(2, 1, 1);
    RecordList().add(2, encodeStream1({1, 2})).installIn(*frame);
    frame->frameTag = 1u << 2;
    ASSERT_NE(frame->getChannelData(2), nullptr);
    frame->channelSlots[2].rangeMin = 0.0f;
    frame->channelSlots[2].rangeMax = 1.0f;
    // Fills every kind of data that releaseData is expected to empty: a decoded channel with a
    // range, groups, info text and a channel record list.
    frame->groups.setSize(2, nullptr, true);
    frame->infoText = "notes";
    frame->channelRecords[5].setSize(3, nullptr, true);

    frame->releaseData();
    EXPECT_FALSE(frame->channelSlots[2].loaded);
    EXPECT_GT(frame->channelSlots[2].rangeMin, frame->channelSlots[2].rangeMax);
    EXPECT_EQ(frame->comprData, nullptr);
    EXPECT_EQ(frame->comprDataSzInts, 0);
    EXPECT_EQ(frame->groups.count, 0);
    EXPECT_TRUE(frame->infoText.empty());
    EXPECT_EQ(frame->channelRecords[5].count, 0);
    EXPECT_EQ(frame->getChannelData(2), nullptr) << "nothing left to decode";
}

// The transform is four triples. The fourth triple is never touched, and each call sets
// axesSwapped on a fresh frame.
TEST(FrameLifecycle, swapAxesExchangesTheLastTwoTriplesAndNegatesOne)
{
    struct Case
    {
        int row;
        float expected[12];
    };
    const float start[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Row 1: the middle triple becomes minus the old third, and the third becomes the old middle.
    // Row 2: the middle becomes the old third, and the third becomes minus the old middle. Row 0:
    // those two are exchanged and the first triple is negated.
    const Case cases[] = {
        {1, {1, 2, 3, -7, -8, -9, 4, 5, 6, 10, 11, 12}},
        {2, {1, 2, 3, 7, 8, 9, -4, -5, -6, 10, 11, 12}},
        {0, {-1, -2, -3, 7, 8, 9, 4, 5, 6, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        CirrexFrameData frame;
        std::memcpy(frame.transform, start, sizeof(start));
        frame.swapAxes(c.row);
        EXPECT_EQ(std::vector<float>(frame.transform, frame.transform + 12),
                  std::vector<float>(c.expected, c.expected + 12))
            << c.row;
        EXPECT_EQ(frame.axesSwapped, 1);
    }
    // The two conventions' calls undo each other.
    CirrexFrameData frame;
    std::memcpy(frame.transform, start, sizeof(start));
    // The first call sees axesSwapped 0 and uses row 1. The second sees 1 and uses row 2. Starting
    // from triples B and C, this gives (-C, B) and then (B, C), and axesSwapped returns to 0.
    frame.swapAxes(frame.axesSwapped == 0 ? 1 : 2);
    frame.swapAxes(frame.axesSwapped == 0 ? 1 : 2);
    EXPECT_EQ(std::memcmp(frame.transform, start, sizeof(start)), 0);
    EXPECT_EQ(frame.axesSwapped, 0);
}

// ---------------------------------------------------------------------------------------
// Sampling

namespace {

/// A frame of 4 x 3 x 2 voxels whose channels hold linear fields (trilinear sampling
/// reproduces them exactly inside the grid): channel c at (x, y, z) = c + x + 10 y + 100 z.
std::unique_ptr<CirrexFrameData>
linearFieldFrame(std::initializer_list<int> channels)
{
    // Values are pushed with x fastest, then y, then z, so voxel (x, y, z) is at index x + 4y +
    // 12z.
    auto frame = makeFrame(4, 3, 2);
    for (int ch : channels) {
        std::vector<float> v;
        for (int z = 0; z < 2; ++z) {
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 4; ++x) v.push_back(static_cast<float>(ch + x + 10 * y + 100 * z));
            }
        }
        fillChannel(*frame, ch, v);
    }
    return frame;
}

float
field(int ch, float x, float y, float z)
{
    // The exact value a voxel or a trilinear sample of channel ch should hold at (x, y, z).
    return static_cast<float>(ch) + x + 10.0f * y + 100.0f * z;
}

} // namespace

// Positions are in voxel units and clamp to [0, 3] x [0, 2] x [0, 1]. For example, (10, 1.5, 0.5)
// reads (3, 1.5, 0.5), NaN reads as 0 and infinities clamp to the nearest face.
TEST(Sampling, trilinearInsideAndNearestBoundaryOutside)
{
    struct Case
    {
        float p[3];
        float at[3]; ///< where the field is expected to be read
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
        {{2.25f, 1.75f, 0.125f}, {2.25f, 1.75f, 0.125f}},
        {{0, 0, 0}, {0, 0, 0}},
        {{-5, -5, -5}, {0, 0, 0}},
        {{10, 1.5f, 0.5f}, {3, 1.5f, 0.5f}},
        {{3, 2, 1}, {3, 2, 1}},
        {{2.5f, 1.5f, 7}, {2.5f, 1.5f, 1}},
        {{1e30f, -1e30f, 0.5f}, {3, 0, 0.5f}},
        {{NAN, 1, 0}, {0, 1, 0}},
        {{INFINITY, -INFINITY, INFINITY}, {3, 0, 1}},
    };
    auto frame = linearFieldFrame({4, 5, 6});
    for (const Case& c : cases) {
        float out[3] = {-1, -1, -1};
        // Samples the run of three slots starting at slot 4. Mask 0x7 makes all three plain, with
        // no weighted slots and weight index -1.
        frame->sampleChannels(&frame->channelSlots[4], c.p, out, 3, 0x7, 0, -1);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(out[j], field(4 + j, c.at[0], c.at[1], c.at[2]), 1e-4f)
                << c.p[0] << " " << c.p[1] << " " << c.p[2] << " slot " << j;
        }
    }
}

TEST(Sampling, masksSelectPlainAndWeightedSlots)
{
    const float p[3] = {1.5f, 1.0f, 0.0f};
    // Slots 4..7: 4 and 5 plain fields, 6 the weight, 7 weighted.
    struct Case
    {
        const char* name;
        float weight; ///< value of the whole weight channel; NAN: weight slot not loaded
        uint32_t plain, weighted;
        float expected[4]; ///< -1: not written
    };
    // At (1.5, 1, 0): f4 = 15.5, f5 = 16.5 and f7 = 18.5.
    const float f4 = field(4, 1.5f, 1, 0), f5 = field(5, 1.5f, 1, 0), f7 = field(7, 1.5f, 1, 0);
    // "weighted": slot 7 is divided by the weight 2, giving 9.25. In "tinyWeightZeroesWeighted",
    // mask 0xA (slots 5 and 7) is written as 0. In "noWeightSlotGivesPlainValues", slot 7 gets its
    // unweighted value. Index 2 (the weight) is never written.
    const Case cases[] = {
        {"plainOnly", 2.0f, 0x1, 0, {f4, -1, -1, -1}},
        {"weighted", 2.0f, 0x3, 0x8, {f4, f5, -1, f7 / 2.0f}},
        {"tinyWeightZeroesWeighted", 1e-7f, 0, 0xA, {-1, 0, -1, 0}},
        {"noWeightSlotGivesPlainValues", NAN, 0, 0x8, {-1, -1, -1, f7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = linearFieldFrame({4, 5, 7});
        // All 24 voxels of channel 6 hold the same weight, so the weight is the same at any
        // position.
        if (!std::isnan(c.weight)) fillChannel(*frame, 6, std::vector<float>(24, c.weight));
        float out[4] = {-1, -1, -1, -1};
        frame->sampleChannels(&frame->channelSlots[4], p, out, 4, c.plain, c.weighted, 2);
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(out[j], c.expected[j], 1e-3f) << j;
    }
}

TEST(Sampling, nothingIsWrittenWhenNoSlotOfTheRunIsLoaded)
{
    auto frame = linearFieldFrame({10});
    const float p[3] = {1, 1, 1};
    float out[3] = {-1, -1, -1};
    // Only channel 10 is loaded, so slots 4 to 6, including weight slot 5, are all unloaded and
    // the output is left untouched.
    frame->sampleChannels(&frame->channelSlots[4], p, out, 3, 0x7, 0x7, 1);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[2], -1.0f);
}

TEST(Sampling, slotWhoseVoxelsDoNotCoverTheGridIsSkipped)
{
    auto frame = linearFieldFrame({4, 6});
    // A store of another size (left over from an earlier resolution) must not be read
    // beyond its voxels.
    ChannelSlot& small = frame->channelSlots[5];
    const int32_t size[3] = {1, 1, 1};
    // A 1 x 1 x 1 store marked loaded on a 4 x 3 x 2 grid. Sampling the far corner (3, 2, 1) would
    // read well past its single voxel.
    ASSERT_TRUE(small.makeDense(size));
    small.loaded = true;
    const float p[3] = {3, 2, 1};
    float out[3] = {-1, -1, -1};
    frame->sampleChannels(&frame->channelSlots[4], p, out, 3, 0x7, 0, -1);
    EXPECT_EQ(out[0], field(4, 3, 2, 1));
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], field(6, 3, 2, 1));
}

// Voxel indices clamp to the grid, for example (-3, 9, 5) to (0, 2, 1). The result is 1 only when
// the first slot is loaded; otherwise every requested word is written as zero, even for loaded
// slot 6, and 0 is returned.
TEST(Sampling, sampleVoxelClampsAndReportsTheFirstSlot)
{
    auto frame = linearFieldFrame({4, 6});
    struct Case
    {
        int32_t v[3];
        int first, count;
        int result;
        float expected[3];
    };
    const Case cases[] = {
        {{1, 2, 1}, 4, 3, 1, {field(4, 1, 2, 1), 0, field(6, 1, 2, 1)}},
        {{-3, 9, 5}, 4, 3, 1, {field(4, 0, 2, 1), 0, field(6, 0, 2, 1)}},
        {{1, 1, 1}, 5, 2, 0, {0, 0, -1}},
        {{1, 1, 1}, 30, 3, 0, {0, 0, 0}},
        {{0, 0, 0}, 31, 1, 0, {0, -1, -1}},
    };
    for (const Case& c : cases) {
        uint32_t out[3];
        const float minusOne = -1.0f;
        // Outputs are raw 32-bit words, so they are pre-filled with the bits of -1.0f to show
        // which ones were written.
        for (uint32_t& o : out) std::memcpy(&o, &minusOne, 4);
        EXPECT_EQ(frame->sampleVoxel(c.v, c.first, c.count, out), c.result) << c.first;
        for (int j = 0; j < 3; ++j) {
            float f;
            std::memcpy(&f, &out[j], 4);
            EXPECT_EQ(f, c.expected[j]) << c.first << " slot " << j;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Particle groups seen through the frame

TEST(FrameGroups, onlyGroupsWithPositionsAreCountedAndIndexed)
{
    CirrexFrameData frame;
    ASSERT_TRUE(frame.groups.setSize(4, nullptr, true));
    const char* names[] = {"empty", "smoke", "", "sparks"};
    for (int g = 0; g < 4; ++g) {
        frame.groups[g].name = names[g];
        frame.groups[g].count = 1;
        // Each group points back at its frame.
        frame.groups[g].frame = &frame;
    }
    const float p[3] = {1, 2, 3};
    // 12 bytes hold one position of three floats, matching a count of 1. Groups 0 and 2 get no
    // positions.
    for (int g : {1, 3}) ASSERT_TRUE(frame.groups[g].setChannelData(kParticlePosition, p, 12));
    ASSERT_TRUE(frame.groups[2].setChannelData(kParticleSize, p, 4));

    // Counting and indexing skip groups without positions: index 0 is group 1 and index 1 is group
    // 3.
    EXPECT_EQ(frame.getParticleGroupsCount(), 2);
    EXPECT_EQ(frame.getParticleGroup(0), &frame.groups[1]);
    EXPECT_EQ(frame.getParticleGroup(1), &frame.groups[3]);
    EXPECT_EQ(frame.getParticleGroup(2), nullptr);
    EXPECT_EQ(frame.getParticleGroup(-1), nullptr);

    EXPECT_EQ(frame.getParticleGroupByName("sparks"), &frame.groups[3]);
    // Lookup by name covers all groups and is case sensitive. A null name is matched like the
    // empty name of group 2.
    EXPECT_EQ(frame.getParticleGroupByName("empty"), &frame.groups[0]) << "by name, positions or not";
    EXPECT_EQ(frame.getParticleGroupByName("Sparks"), nullptr);
    EXPECT_EQ(frame.getParticleGroupByName(nullptr), &frame.groups[2]);
    EXPECT_EQ(frame.getParticleGroupByName(""), &frame.groups[2]);
}

TEST(FrameGroups, groupsKeepTheirDecodedChannelsWhenTheArrayOfGroupsGrows)
{
    CirrexFrameData frame;
    ASSERT_TRUE(frame.groups.setSize(1, nullptr, true));
    CirrexFrameData::PGroup& g = frame.groups[0];
    g.count = 2;
    const float p[6] = {1, 2, 3, 4, 5, 6};
    const CIRUtils::ByteArray z = nextest::zipBytes(p, sizeof(p));
    // Group 0 holds its positions only in compressed form (method 1, zlib), two particles of three
    // floats each.
    g.channels[kParticlePosition].method = 1;
    ASSERT_TRUE(g.channels[kParticlePosition].compressed.assign(z));
    // Growing the array without clearing must keep group 0's compressed data usable at its new
    // place.
    ASSERT_TRUE(frame.groups.setSize(40, nullptr, false));
    float out[3];
    // Particle 1 is (4, 5, 6), so z is 6.
    ASSERT_EQ(frame.groups[0].getParticleValue(1, kParticlePosition, out), 1);
    EXPECT_EQ(out[2], 6.0f);
    // After a second, larger growth, particle 0 still reads back x = 1.
    ASSERT_TRUE(frame.groups.setSize(200, nullptr, false));
    ASSERT_EQ(frame.groups[0].getParticleValue(0, kParticlePosition, out), 1);
    EXPECT_EQ(out[0], 1.0f);
}
