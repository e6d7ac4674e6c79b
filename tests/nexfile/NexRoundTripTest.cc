// Frames written by ExportNex and read back by ImportNex.
//
// Besides the header fields, ranges, offsets and particle groups, these pin what the writer
// must not lose: every grid channel the frame holds (a record of this version copied
// unchanged, a three-dimensional record of an older file transcoded without changing one
// decoded value, a decoded channel encoded; derived channels not stored twice), and every
// particle channel, also one held only decoded.
#include "core/codec/SGCompressor.h"
#include "core/frame/NexFile.h"
#include "core/particles/ParticleCodec.h"
#include "tests/nexfile/NexTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nextest;

namespace {

/// Restores the writer's settings when a test changes them.
class SettingsGuard
{
public:
    // Saves the settings in force into mOld before installing s. The destructor then puts them
    // back at scope end, also when a fatal ASSERT leaves the test body early.
    explicit SettingsGuard(nexfile::WriteSettings s) : mOld(nexfile::writeSettings()) { nexfile::setWriteSettings(s); }
    ~SettingsGuard() { nexfile::setWriteSettings(mOld); }

private:
    nexfile::WriteSettings mOld;
};

// Settings whose bits field is 32. The DecodedChannelTest cases below expect that depth to
// round-trip bit for bit, so tests written under it can compare decoded values exactly.
nexfile::WriteSettings
rawFloats()
{
    nexfile::WriteSettings s;
    s.bits = 32;
    return s;
}

// Encodes data with the given method and bit depth into the channel's compressed record. data must
// hold g.decodedSize(ch) bytes for the group's current count, so count has to be set before this
// is called.
void
storeParticleChannel(CirrexFrameData::PGroup& g, int ch, int method, const void* data, int bits = 16)
{
    CIRUtils::ChannelEncoding encoding;
    encoding.bits = bits;
    CirrexFrameData::PGroup::ChannelRecord& record = g.channels[ch];
    record.method = method;
    // The byte size is derived from g.count and the channel, so a group whose count is still zero
    // would encode nothing.
    const int64_t bytes = g.decodedSize(ch);
    ASSERT_TRUE(encodeParticleChannel(method, ch, g.count, data, bytes, record.compressed, encoding));
    // The mask bit is set only after a successful encode. ASSERT_TRUE returns from this helper
    // alone, so on failure the caller carries on with the bit still clear.
    g.channelMask |= 1 << ch;
}

/// A frame with every header field set, two decoded grid channels and two particle groups
/// whose channels use every stored method.
std::unique_ptr<CirrexFrameData>
fullFrame()
{
    // 7 x 6 x 5 voxels, so the voxel count is 210 for the two ramp channels below.
    auto f = makeFrame(7, 6, 5);
    const float transform[12] = {0.5f, 0.1f, 0, 0, 0.5f, 0, 0.2f, 0, 0.5f, 3.5f, 3, 0.25f};
    std::memcpy(f->transform, transform, sizeof(transform));
    f->frameNumber = 123;
    f->timeStep = 0.02f;
    f->infoFloat = 0.75f;
    // Three auxiliary transforms of twelve floats, each entry (t*12+i)*0.25-3. For example, t=1
    // and i=2 give 14*0.25-3 = 0.5. Every slot differs, so a swapped or shifted block fails the
    // memcmp in expectSameHeader.
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 12; ++i) f->auxTransforms[t][i] = static_cast<float>(t * 12 + i) * 0.25f - 3;
    }
    // Byte i*13+5 truncated to eight bits; for example i=20 gives 265, stored as 9.
    for (int i = 0; i < nexfile::kInfoBlockSize; ++i) f->infoBlock[i] = static_cast<uint8_t>(i * 13 + 5);
    f->infoText = "a frame\nwith text";
    setDecodedChannel(*f, kChannelTemperature, ramp(f->voxelCount(), -1.0f, 1.0f, 3));
    setDecodedChannel(*f, kChannelSmoke, ramp(f->voxelCount(), 0.0f, 1.0f, 4));
    // Bit 31 of the tag word must come back both in frameTag and as kFlagTagBit31 in the read
    // flags.
    f->frameTag |= 1u << 31;

    f->groups.setSize(2, nullptr, true);
    CirrexFrameData::PGroup& a = f->groups[0];
    a.frame = f.get();
    a.name = "alpha";
    a.count = 9;
    // The flags and the eight extra bytes 0xC0..0xC7 are compared byte for byte after the round
    // trip.
    a.flags = 0x60000;
    for (int i = 0; i < 8; ++i) a.extra[i] = static_cast<uint8_t>(0xC0 + i);
    // Position and velocity hold three floats per particle (27 for 9 particles); size and age hold
    // one each.
    const std::vector<float> p = ramp(27, -2, 2, 5), v = ramp(27, -1, 1, 6), s = ramp(9, 0, 1, 7);
    const std::vector<float> age = ramp(9, 0, 3, 8);
    std::vector<int64_t> ids(9);
    // Identifiers 1000, 963, ..., 704 are distinct and decreasing, so findParticleById must search
    // rather than assume order. The id 852 is at index 4.
    for (int i = 0; i < 9; ++i) ids[i] = 1000 - 37 * i;
    // Group alpha uses each of the five stored methods once: position at 32 bits, the other
    // channels at the default 16.
    storeParticleChannel(a, kParticlePosition, kParticleStream, p.data(), 32);
    storeParticleChannel(a, kParticleVelocity, kParticleStreamPlanes, v.data());
    storeParticleChannel(a, kParticleSize, kParticleRaw, s.data());
    storeParticleChannel(a, kParticleAge, kParticleZip, age.data());
    storeParticleChannel(a, kParticleId, kParticleZipBitPlanes, ids.data());

    CirrexFrameData::PGroup& b = f->groups[1];
    b.frame = f.get();
    b.name = "beta";
    b.count = 3;
    // The temporary vector from ramp lives until the end of this full expression, which covers the
    // encode inside the call.
    storeParticleChannel(b, kParticlePosition, kParticleZip, ramp(9, 5, 6, 9).data());
    // The bounds are set by hand to -2 in the first three entries and 6 in the last three. They
    // are compared whole by expectSameHeader.
    for (int i = 0; i < 3; ++i) {
        f->particleBounds[i] = -2;
        f->particleBounds[3 + i] = 6;
    }
    return f;
}

// Declared ahead because TagWordGoesToTheHeaderOnly uses it before its definition further down.
std::vector<int32_t> recordWords(CirrexFrameData& f, int ch);

class NexRoundTripTest : public ::testing::Test
{
protected:
    /// Writes the frame (its own tag word) and reads the file back.
    ReadOutcome roundTrip(CirrexFrameData& frame, const std::string& name = "out.nex")
    {
        const std::string path = mDir.file(name);
        {
            OutputCapture quiet;
            // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function
            // with a value. The file is read even after a failed export, and the caller checks
            // r.result.
            EXPECT_EQ(frame.ExportNex(path.c_str(), frame.frameTag), 0);
        }
        return readNex(path);
    }

    // Puts hand-assembled bytes into the temporary directory and returns the path for readNex.
    std::string write(const Bytes& bytes, const std::string& name)
    {
        const std::string path = mDir.file(name);
        EXPECT_TRUE(writeFileBytes(path, bytes));
        return path;
    }

    // Every path the fixture hands out lies in this directory.
    TempDir mDir;
};

// a is the frame that was written, b the one read back. Whatever version a came from, b must
// report the written version.
void
expectSameHeader(CirrexFrameData& a, CirrexFrameData& b)
{
    EXPECT_EQ(b.fileVersion, nexfile::kVersionWritten);
    EXPECT_EQ(b.frameTag, a.frameTag);
    // The masked flag is compared directly with the tag word's top bit shifted down to 0 or 1.
    EXPECT_EQ(b.flags & kFlagTagBit31, a.frameTag >> 31);
    // Every frame read from a file carries kFlagFromNex.
    EXPECT_NE(b.flags & kFlagFromNex, 0u);
    EXPECT_EQ(std::memcmp(b.resolution, a.resolution, sizeof(a.resolution)), 0);
    EXPECT_EQ(std::memcmp(b.transform, a.transform, sizeof(a.transform)), 0);
    EXPECT_EQ(b.frameNumber, a.frameNumber);
    EXPECT_EQ(b.timeStep, a.timeStep);
    EXPECT_EQ(b.infoFloat, a.infoFloat);
    EXPECT_EQ(std::memcmp(b.auxTransforms, a.auxTransforms, sizeof(a.auxTransforms)), 0);
    EXPECT_EQ(std::memcmp(b.infoBlock, a.infoBlock, sizeof(a.infoBlock)), 0);
    // The text holds a newline, so a writer that stops at line ends would fail here.
    EXPECT_STREQ(b.infoText.c_str(), a.infoText.c_str());
    EXPECT_EQ(std::memcmp(b.particleBounds, a.particleBounds, sizeof(a.particleBounds)), 0);
}

////////////////////////////////////////
// Header, ranges, offsets, groups

TEST_F(NexRoundTripTest, FrameWithoutChannelsOrGroupsKeepsEveryHeaderField)
{
    std::unique_ptr<CirrexFrameData> a = fullFrame();
    // Releases every grid channel and, with the lines below, leaves a tag word naming no channel
    // and no groups. The read frame must then have no grid payload at all, so comprData stays
    // null.
    for (int ch = 0; ch < kNumChannels; ++ch) a->channelSlots[ch].release();
    a->frameTag = 1u << 31;
    a->groups.setSize(0, nullptr, true);
    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    expectSameHeader(*a, *r.frame);
    EXPECT_EQ(r.frame->groups.count, 0);
    EXPECT_EQ(r.frame->comprData, nullptr);
}

TEST_F(NexRoundTripTest, FullFrameKeepsHeaderRangesOffsetsAndGroups)
{
    std::unique_ptr<CirrexFrameData> a = fullFrame();
    // Smoke values are captured before writing, because the range read back must equal the true
    // minimum and maximum of the values the writer encoded.
    const std::vector<float> smoke = channelValues(*a, kChannelSmoke);
    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    CirrexFrameData& b = *r.frame;
    expectSameHeader(*a, b);

    // Ranges: computed for the encoded channels, listed in chunk 1003.
    EXPECT_EQ(b.channelSlots[kChannelSmoke].rangeMin, *std::min_element(smoke.begin(), smoke.end()));
    EXPECT_EQ(b.channelSlots[kChannelSmoke].rangeMax, *std::max_element(smoke.begin(), smoke.end()));
    // Temperature is only checked for an ordered range; its exact bounds are not pinned.
    EXPECT_LE(b.channelSlots[kChannelTemperature].rangeMin, b.channelSlots[kChannelTemperature].rangeMax);
    // Offsets: where each record sits in the grid payload, the same as the writer noted.
    for (int ch = 0; ch < kNumChannels; ++ch) {
        const int32_t* payload = nullptr;
        int32_t words = 0;
        if (b.findRecord(ch, &payload, &words)) {
            // Offsets are in bytes from the start of comprData and point two 32-bit words before
            // the payload. A payload starting at word 10 gives (10-2)*4 = 32.
            EXPECT_EQ(b.channelOffsets[ch], (payload - 2 - b.comprData) * 4) << ch;
            // The writer also records the same offsets on the source frame it exported.
            EXPECT_EQ(b.channelOffsets[ch], a->channelOffsets[ch]) << ch;
        } else {
            // A channel without a record is marked by offset -1.
            EXPECT_EQ(b.channelOffsets[ch], -1) << ch;
        }
    }
    EXPECT_GE(b.channelOffsets[kChannelSmoke], 0);

    ASSERT_EQ(b.groups.count, 2);
    for (int g = 0; g < 2; ++g) {
        CirrexFrameData::PGroup& ga = a->groups[g];
        CirrexFrameData::PGroup& gb = b.groups[g];
        SCOPED_TRACE(ga.name.c_str());
        EXPECT_STREQ(gb.name.c_str(), ga.name.c_str());
        EXPECT_EQ(gb.count, ga.count);
        EXPECT_EQ(gb.flags, ga.flags);
        EXPECT_EQ(gb.channelMask, ga.channelMask);
        EXPECT_EQ(std::memcmp(gb.extra, ga.extra, 8), 0);
        // The group's back pointer refers to the frame it was read into, not the source.
        EXPECT_EQ(gb.frame, &b);
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            // Stored channels are carried as they are, method and bytes.
            const auto& ra = ga.channels[ch];
            const auto& rb = gb.channels[ch];
            // A channel that held no compressed bytes in the source must come back with method 0.
            // A stored one keeps its method and identical bytes, with no re-encoding.
            EXPECT_EQ(rb.method, ra.compressed.count > 0 ? ra.method : 0) << ch;
            ASSERT_EQ(rb.compressed.count, ra.compressed.count) << ch;
            if (ra.compressed.count > 0) {
                EXPECT_EQ(std::memcmp(rb.compressed.data, ra.compressed.data, ra.compressed.count), 0) << ch;
                EXPECT_EQ(particleBytes(gb, ch), particleBytes(ga, ch)) << ch;
            }
        }
    }
    // Id 1000-37*4 = 852 was assigned to particle 4.
    EXPECT_EQ(b.groups[0].findParticleById(1000 - 37 * 4), 4);
}

TEST_F(NexRoundTripTest, HeaderOnlyReadHasGroupsButNoData)
{
    std::unique_ptr<CirrexFrameData> a = fullFrame();
    const std::string path = mDir.file("h.nex");
    {
        OutputCapture quiet;
        ASSERT_EQ(a->ExportNex(path.c_str(), a->frameTag), 0);
    }
    // The second argument asks for the header only. The grid payload is replaced by a single zero
    // word, while offsets and group metadata are still filled in.
    ReadOutcome r = readNex(path, true);
    ASSERT_EQ(r.result, 0);
    CirrexFrameData& b = *r.frame;
    EXPECT_EQ(b.comprDataSzInts, 1);
    ASSERT_NE(b.comprData, nullptr);
    EXPECT_EQ(b.comprData[0], 0);
    EXPECT_EQ(b.flags & (kFlagHeaderOnly | kFlagFromNex), kFlagHeaderOnly | kFlagFromNex);
    EXPECT_EQ(b.getChannelData(kChannelSmoke), nullptr);
    // The channel is reported present from the header although its data was not read.
    EXPECT_TRUE(b.hasChannel(kChannelSmoke));
    EXPECT_EQ(b.channelOffsets[kChannelSmoke], a->channelOffsets[kChannelSmoke]);
    ASSERT_EQ(b.groups.count, 2);
    for (int g = 0; g < 2; ++g) {
        EXPECT_STREQ(b.groups[g].name.c_str(), a->groups[g].name.c_str());
        EXPECT_EQ(b.groups[g].count, a->groups[g].count);
        EXPECT_EQ(b.groups[g].channelMask, a->groups[g].channelMask);
        // No particle channel has data after a header-only read, though each mask is kept.
        for (int ch = 0; ch < kNumParticleChannels; ++ch) EXPECT_FALSE(b.groups[g].channelHasData(ch));
    }
}

// The caller's tag word goes into the header; which channels are written follows the
// frame's own channels.
TEST_F(NexRoundTripTest, TagWordGoesToTheHeaderOnly)
{
    auto a = makeFrame(3, 3, 3);
    setDecodedChannel(*a, kChannelSmoke, ramp(27, 0, 1, 81));
    const std::string path = mDir.file("tag.nex");
    // The tag word names fuel and bit 31, but the frame holds only smoke.
    const uint32_t tagWord = (1u << kChannelFuel) | (1u << 31);
    {
        OutputCapture quiet;
        ASSERT_EQ(a->ExportNex(path.c_str(), tagWord), 0);
    }
    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    // The tag word is stored verbatim, yet only smoke gets a record: the records follow the
    // channels the frame holds.
    EXPECT_EQ(r.frame->frameTag, tagWord);
    EXPECT_EQ(r.frame->flags & kFlagTagBit31, kFlagTagBit31);
    EXPECT_FALSE(recordWords(*r.frame, kChannelSmoke).empty());
    EXPECT_TRUE(recordWords(*r.frame, kChannelFuel).empty());
}

TEST_F(NexRoundTripTest, NegativeParticleCountIsWrittenAsNoParticles)
{
    auto a = makeFrame(2, 2, 2);
    a->groups.setSize(1, nullptr, true);
    a->groups[0].name = "damaged";
    // A negative count must be written as zero particles rather than failing the export.
    a->groups[0].count = -3;
    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 1);
    EXPECT_EQ(r.frame->groups[0].count, 0);
}

////////////////////////////////////////
// Grid channels

const int32_t kRes[3] = {9, 7, 6};
// 9*7*6 = 378 voxels.
constexpr int kVoxels = 9 * 7 * 6;

std::vector<uint32_t>
packedColours()
{
    std::vector<uint32_t> w(kVoxels);
    // The unsigned product wraps modulo 2^32 and is masked to its low 24 bits, so every word has a
    // zero top byte.
    for (int i = 0; i < kVoxels; ++i) w[i] = static_cast<uint32_t>(i * 2654435761u) & 0x00FFFFFFu;
    return w;
}

/// A file of the given version whose records were written by that version's encoder.
Bytes
fileOfVersion(int version, uint32_t& tagWord)
{
    const int32_t dims[3] = {kRes[0], kRes[1], kRes[2]};
    const std::vector<float> smooth = ramp(kVoxels, -2.0f, 5.0f, 11);
    const std::vector<float> exact = ramp(kVoxels, 0.0f, 100.0f, 12);
    const std::vector<float> constant(kVoxels, 0.5f);
    // Files of version 5 and later get one-dimensional stream records; older files get the
    // three-dimensional variant, which takes the grid dimensions.
    auto encode = [&](const std::vector<float>& v, int bits, int delta, int zones) {
        return version >= 5 ? stream1(v, bits, delta, zones) : stream3(v, dims, bits, delta, zones);
    };
    // Temperature is quantised to 12 bits and smoke stored at 32 bits. Fuel is constant at 16
    // bits, and packed colour is carried as its own payload.
    std::vector<GridRecord> records = {{kChannelTemperature, encode(smooth, 12, 2, 3)},
                                       {kChannelSmoke, encode(exact, 32, 1, 2)},
                                       {kChannelFuel, encode(constant, 16, 1, 1)},
                                       {kChannelPackedColor, packedColourPayload(packedColours())}};
    tagWord = (1u << kChannelTemperature) | (1u << kChannelSmoke) | (1u << kChannelFuel) | (1u << kChannelPackedColor);
    ByteWriter fields;
    // The header fields are a leading int32 of 1, the tag word, then the grid chunk; assembleFile
    // gets an empty second argument.
    fields.put<int32_t>(1).put<uint32_t>(tagWord).append(gridTag(kRes, records));
    return assembleFile(fields.bytes, {}, version);
}

// Returns a copy of the record's payload words, empty when the frame has no record for ch. The
// copy lets records of two frames be compared.
std::vector<int32_t>
recordWords(CirrexFrameData& f, int ch)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (!f.findRecord(ch, &payload, &words)) return {};
    return std::vector<int32_t>(payload, payload + words);
}

// Besides the three stored float channels, this lists red, green and blue, which the colour test
// shows are derived from the packed colour record.
const int kStoredChannels[] = {kChannelTemperature, kChannelSmoke, kChannelFuel, kChannelColorR, kChannelColorG,
                               kChannelColorB};

TEST_F(NexRoundTripTest, RecordsOfTheCurrentVersionAreCopiedUnchanged)
{
    uint32_t tagWord = 0;
    // A version 5 file, whose records are already in the form the writer produces.
    ReadOutcome a = readNex(write(fileOfVersion(5, tagWord), "in.nex"));
    ASSERT_EQ(a.result, 0);
    // roundTrip passes the read frame's own frameTag, so the written tag word must equal the one
    // built into the file.
    ReadOutcome b = roundTrip(*a.frame);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.frame->frameTag, tagWord);
    for (int ch : {kChannelTemperature, kChannelSmoke, kChannelFuel, kChannelPackedColor}) {
        SCOPED_TRACE(ch);
        const std::vector<int32_t> before = recordWords(*a.frame, ch);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(recordWords(*b.frame, ch), before);
    }
    for (int ch : kStoredChannels) {
        EXPECT_EQ(bitsOf(channelValues(*b.frame, ch)), bitsOf(channelValues(*a.frame, ch))) << ch;
    }
}

class OlderVersionTranscodeTest : public NexRoundTripTest, public ::testing::WithParamInterface<int>
{
};

// A reader of the written version decodes with the one-dimensional variant: the older
// three-dimensional records must be rewritten, and no decoded value may change.
TEST_P(OlderVersionTranscodeTest, EveryDecodedValueStaysBitIdentical)
{
    uint32_t tagWord = 0;
    // Each parameter builds a file of that older version, encoded with stream3.
    ReadOutcome a = readNex(write(fileOfVersion(GetParam(), tagWord), "old.nex"));
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.frame->fileVersion, GetParam());
    std::vector<std::vector<uint32_t>> before;
    for (int ch : kStoredChannels) {
        // Decoded bits of all six channels are taken before writing; colour values come from the
        // packed record.
        before.push_back(bitsOf(channelValues(*a.frame, ch)));
        ASSERT_EQ(before.back().size(), static_cast<size_t>(kVoxels)) << ch;
    }

    ReadOutcome b = roundTrip(*a.frame);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.frame->fileVersion, nexfile::kVersionWritten);
    for (size_t i = 0; i < std::size(kStoredChannels); ++i) {
        EXPECT_EQ(bitsOf(channelValues(*b.frame, kStoredChannels[i])), before[i]) << kStoredChannels[i];
    }
    // The quantised record was transcoded, not copied: the old bytes would decode differently.
    const std::vector<int32_t> written = recordWords(*b.frame, kChannelTemperature);
    std::vector<float> asLinear(kVoxels);
    CIRUtils::SGCompressor<1> one(-1, nullptr, nullptr);
    // The decompressor takes the length in bytes, four per 32-bit word.
    ASSERT_EQ(one.decompress(written.data(), static_cast<int64_t>(written.size()) * 4, asLinear.data(), kVoxels), CIRUtils::DecodeStatus::OK);
    EXPECT_EQ(bitsOf(asLinear), before[0]);
    EXPECT_NE(written, recordWords(*a.frame, kChannelTemperature));
    // Packed colour is zlib in every version: carried as it was.
    EXPECT_EQ(recordWords(*b.frame, kChannelPackedColor), recordWords(*a.frame, kChannelPackedColor));
}

// Versions 3 and 4 are the older versions exercised.
INSTANTIATE_TEST_SUITE_P(Versions, OlderVersionTranscodeTest, ::testing::Values(3, 4));

struct EncodingCase
{
    int bits;
    // The ramp below spans 100 (-40 to 60), so the tolerance is 100 times this value. At 16 bits
    // that is 100/65536, about 0.0015.
    double relativeError; ///< of the value range; 0 = exact
};

// Names a case by its bit depth in gtest's failure output.
void
PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.bits << " bits";
}

class DecodedChannelTest : public NexRoundTripTest, public ::testing::WithParamInterface<EncodingCase>
{
};

TEST_P(DecodedChannelTest, IsEncodedWithTheConfiguredBits)
{
    const EncodingCase c = GetParam();
    nexfile::WriteSettings settings;
    settings.bits = c.bits;
    // The guard restores the previous settings when the test ends, so other tests see the
    // defaults.
    SettingsGuard guard(settings);
    auto a = makeFrame(kRes[0], kRes[1], kRes[2]);
    const std::vector<float> values = ramp(kVoxels, -40.0f, 60.0f, 21);
    setDecodedChannel(*a, kChannelSmoke, values);
    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    const std::vector<float> got = channelValues(*r.frame, kChannelSmoke);
    ASSERT_EQ(got.size(), values.size());
    // The 20- and 32-bit cases must reproduce every float exactly.
    if (c.relativeError == 0) {
        EXPECT_EQ(bitsOf(got), bitsOf(values));
    } else {
        // ASSERT_NEAR stops at the first voxel outside the tolerance instead of reporting all 378.
        for (size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(got[i], values[i], 100.0 * c.relativeError) << i;
    }
    // The channel is listed with its range although nobody had computed it.
    EXPECT_EQ(r.frame->channelSlots[kChannelSmoke].rangeMin, *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(r.frame->channelSlots[kChannelSmoke].rangeMax, *std::max_element(values.begin(), values.end()));
}

// Test names become bits16, bits8, bits20 and bits32.
INSTANTIATE_TEST_SUITE_P(Bits, DecodedChannelTest,
                         ::testing::Values(EncodingCase{16, 1.0 / 65536}, EncodingCase{8, 1.0 / 256},
                                           EncodingCase{20, 0}, EncodingCase{32, 0}),
                         [](const auto& info) { return "bits" + std::to_string(info.param.bits); });

/// Voxels that live outside the frame, as a VDB import leaves them.
class FunctionGrid : public SparseChannelAccessor
{
public:
    // Voxel i reads (i % 17) * 0.5, so i=20 gives 1.5; values run from 0 to 8.
    float get(int64_t i) const override { return static_cast<float>(i % 17) * 0.5f; }
    // Writes, sampling and release do nothing; only get is used when the writer gathers voxels.
    void set(int64_t, float) override {}
    float sample(float, float, float) const override { return 0; }
    void release() override {}
};

TEST_F(NexRoundTripTest, SparseChannelIsGatheredAndWritten)
{
    // Raw 32-bit floats so the gathered values can be compared exactly.
    SettingsGuard guard(rawFloats());
    auto a = makeFrame(kRes[0], kRes[1], kRes[2]);
    ChannelSlot& slot = a->channelSlots[kChannelFuel];
    // The slot is built by hand as a sparse store marked loaded, with its tag bit set, so the
    // writer must read the voxels through the accessor.
    slot.store = new ChannelStore;
    slot.store->sparse = true;
    slot.store->sparseGrid = new FunctionGrid;
    slot.loaded = true;
    a->frameTag |= 1u << kChannelFuel;
    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    const std::vector<float> got = channelValues(*r.frame, kChannelFuel);
    ASSERT_EQ(got.size(), static_cast<size_t>(kVoxels));
    for (int i = 0; i < kVoxels; ++i) ASSERT_EQ(got[i], static_cast<float>(i % 17) * 0.5f) << i;
}

TEST_F(NexRoundTripTest, DerivedSpeedIsNotStoredUnlessTheFrameHasItsOwn)
{
    SettingsGuard guard(rawFloats());
    // Run twice: once with speed only derived from velocity, once with a speed channel of the
    // frame's own.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        auto a = makeFrame(kRes[0], kRes[1], kRes[2]);
        setDecodedChannel(*a, kChannelVelocityX, ramp(kVoxels, -1, 1, 31));
        setDecodedChannel(*a, kChannelVelocityY, ramp(kVoxels, -2, 1, 32));
        setDecodedChannel(*a, kChannelVelocityZ, ramp(kVoxels, 0, 3, 33));
        std::vector<float> speed;
        if (own) {
            // Values deliberately unlike the velocity's length, so they come back only if they
            // were stored.
            speed = ramp(kVoxels, 7, 8, 34); // not the length of the velocity
            setDecodedChannel(*a, kChannelSpeed, speed);
        } else {
            // Reading speed computes it from velocity and marks the slot loaded. The writer must
            // still not store it.
            speed = channelValues(*a, kChannelSpeed); // computed on request
            ASSERT_TRUE(a->channelSlots[kChannelSpeed].loaded);
        }
        ReadOutcome r = roundTrip(*a);
        ASSERT_EQ(r.result, 0);
        // A speed record exists exactly when the frame had its own speed.
        EXPECT_EQ(recordWords(*r.frame, kChannelSpeed).empty(), !own);
        // In the derived case the read value can only come from recomputation from the stored
        // velocity.
        EXPECT_EQ(bitsOf(channelValues(*r.frame, kChannelSpeed)), bitsOf(speed));
    }
}

TEST_F(NexRoundTripTest, ColourFromPackedChannelIsCarriedAsThePackedRecord)
{
    uint32_t tagWord = 0;
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        ReadOutcome a = readNex(write(fileOfVersion(5, tagWord), "colour.nex"));
        ASSERT_EQ(a.result, 0);
        // Reading red derives all three from the packed words.
        std::vector<std::vector<uint32_t>> colour;
        for (int ch = kChannelColorR; ch <= kChannelColorB; ++ch) colour.push_back(bitsOf(channelValues(*a.frame, ch)));
        // Green is loaded too, although only channels were requested in turn starting with red.
        ASSERT_TRUE(a.frame->channelSlots[kChannelColorG].loaded);
        if (own) {
            // Colour channels of its own are written beside the packed record.
            for (int ch = kChannelColorR; ch <= kChannelColorB; ++ch) {
                // Each colour channel gets its own ramp, so a swapped channel fails.
                const std::vector<float> values = ramp(kVoxels, 0, 1, 41 + ch);
                setDecodedChannel(*a.frame, ch, values);
                // The index ch - kChannelColorR relies on red, green and blue being consecutive,
                // as the loops over them also do.
                colour[ch - kChannelColorR] = bitsOf(values);
            }
        }
        // Settings are set and reset by hand. The reset installs default-constructed settings, not
        // whatever was in force before.
        nexfile::setWriteSettings(rawFloats());
        ReadOutcome b = roundTrip(*a.frame);
        nexfile::setWriteSettings(nexfile::WriteSettings());
        ASSERT_EQ(b.result, 0);
        // The packed record is written in both runs. Separate colour records appear only for
        // channels of the frame's own.
        EXPECT_FALSE(recordWords(*b.frame, kChannelPackedColor).empty());
        for (int ch = kChannelColorR; ch <= kChannelColorB; ++ch) {
            EXPECT_EQ(recordWords(*b.frame, ch).empty(), !own) << ch;
        }
        for (int ch = kChannelColorR; ch <= kChannelColorB; ++ch) {
            EXPECT_EQ(bitsOf(channelValues(*b.frame, ch)), colour[ch - kChannelColorR]) << ch;
        }
    }
}

TEST_F(NexRoundTripTest, MillionParticlesOfOnePositionReadBackFromATinyFile)
{
    auto a = makeFrame(2, 2, 2);
    a->groups.setSize(1, nullptr, true);
    CirrexFrameData::PGroup& g = a->groups[0];
    g.frame = a.get();
    g.name = "still";
    g.count = 1000000;
    // allocChannel gives a decoded buffer of three floats per particle: 3,000,000 values, all
    // 0.25.
    float* p = static_cast<float*>(g.allocChannel(kParticlePosition));
    ASSERT_NE(p, nullptr);
    for (int64_t i = 0; i < 3 * int64_t{g.count}; ++i) p[i] = 0.25f;

    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 1);
    // The decoded bytes of the million positions must come back unchanged.
    EXPECT_EQ(particleBytes(r.frame->groups[0], kParticlePosition), particleBytes(g, kParticlePosition));
}

////////////////////////////////////////
// Particle channels held only decoded

struct DecodedParticleCase
{
    const char* name;
    int channel;
    // The method the read-back record must carry.
    int expectedMethod;
    /// Leaves the channel decoded only.
    std::function<void(CirrexFrameData::PGroup&)> prepare;
};

void
PrintTo(const DecodedParticleCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodedParticleTest : public NexRoundTripTest, public ::testing::WithParamInterface<DecodedParticleCase>
{
};

TEST_P(DecodedParticleTest, IsStoredLosslessly)
{
    const DecodedParticleCase& c = GetParam();
    auto a = makeFrame(2, 2, 2);
    a->groups.setSize(1, nullptr, true);
    CirrexFrameData::PGroup& g = a->groups[0];
    g.frame = a.get();
    g.name = "g";
    // 37 particles make bit-plane data longer than 32 entries.
    g.count = 37; // more than one word of bit planes
    c.prepare(g);
    // The case must leave no compressed bytes, so the writer has to encode from the decoded
    // buffer.
    ASSERT_EQ(g.channels[c.channel].compressed.count, 0);
    // The decoded bytes before writing are the reference the read-back channel must match.
    const Bytes decoded = particleBytes(g, c.channel);
    ASSERT_FALSE(decoded.empty());

    ReadOutcome r = roundTrip(*a);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 1);
    CirrexFrameData::PGroup& back = r.frame->groups[0];
    EXPECT_EQ(back.channels[c.channel].method, c.expectedMethod);
    // The channel bit must be set in the read mask, though prepare may never have set it.
    EXPECT_NE(back.channelMask & (1 << c.channel), 0);
    EXPECT_EQ(particleBytes(back, c.channel), decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, DecodedParticleTest,
    ::testing::Values(
        DecodedParticleCase{"droppedAfterDecoding", kParticlePosition, kParticleZipBitPlanes,
                            [](CirrexFrameData::PGroup& g) {
                                // Quantised: the decoded values are what must survive.
                                storeParticleChannel(g, kParticlePosition, kParticleStream,
                                                     ramp(111, -5, 5, 51).data(), 10);
                                // 111 values are 37 particles times three. At 10 bits the decoded
                                // values differ from the ramp, and those decoded values are the
                                // reference.
                                float p[3];
                                // Reading particle 3 decodes the channel. The test then requires
                                // the compressed record to be empty, so the writer works from the
                                // decoded buffer.
                                ASSERT_EQ(g.getParticleValue(3, kParticlePosition, p), 1);
                            }},
        DecodedParticleCase{"filledDirectly", kParticleSize, kParticleZipBitPlanes,
                            [](CirrexFrameData::PGroup& g) {
                                const std::vector<float> v = ramp(37, 0, 1, 52);
                                // One float per particle is given directly as decoded data.
                                ASSERT_TRUE(g.setChannelData(kParticleSize, v.data(), -1));
                            }},
        DecodedParticleCase{"identifiersFilledDirectly", kParticleId, kParticleZipBitPlanes,
                            [](CirrexFrameData::PGroup& g) {
                                int64_t* ids = static_cast<int64_t*>(g.allocChannel(kParticleId));
                                ASSERT_NE(ids, nullptr);
                                // Identifiers (2^33)*i - 5 run from -5 up past 2^38, so they need
                                // more than 32 bits and include a negative value.
                                for (int i = 0; i < 37; ++i) ids[i] = (int64_t{1} << 33) * i - 5;
                            }},
        DecodedParticleCase{"rawOfAnotherLength", kParticleAge, kParticleRaw,
                            [](CirrexFrameData::PGroup& g) {
                                // Raw bytes are taken at their own length.
                                auto& record = g.channels[kParticleAge];
                                record.method = kParticleRaw;
                                // Ten bytes 1..10 stored as a raw record.
                                record.compressed.setSize(10, nullptr, true);
                                for (int i = 0; i < 10; ++i) record.compressed[i] = static_cast<char>(i + 1);
                                // Decoding the raw record leaves only decoded bytes, which must be
                                // written back as a raw record of the same ten bytes.
                                ASSERT_TRUE(g.decompressChannel(kParticleAge, true));
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
