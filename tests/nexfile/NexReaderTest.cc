// The nex reader on hand-built files: versions our writer never produces (3 and 4 with
// int32 or int64 sizes and three-dimensional channel streams, the old particle blocks of
// header tags 7 and 13), the rarely seen header fields, and damaged or lying files. A lying
// size or count must end in result 4 with the message of the failed read, never in a huge
// allocation, a crash or a lock left behind.
#include "core/codec/SGCompressor.h"
#include "core/frame/NexFile.h"
#include "tests/nexfile/NexTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace nextest;

namespace {

// 6 x 5 x 4 = 120 voxels, which kVoxels repeats as a constant.
const int32_t kRes[3] = {6, 5, 4};
constexpr int kVoxels = 6 * 5 * 4;

/// Header fields most fixtures share: tag word, transform, frame number, time step.
ByteWriter
commonFields(uint32_t tagWord, const std::vector<GridRecord>& records)
{
    ByteWriter w;
    // A diagonal of 2 with 3, 2.5, -1 as the last three elements; the old-version test checks that
    // element 9 is 3.
    const float transform[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 3, 2.5f, -1};
    // Tags in order: 1 the tag word, 2 the transform, 3 the grid, 4 frame number 17, 5 time step
    // 0.04.
    w.put<int32_t>(1).put<uint32_t>(tagWord);
    w.put<int32_t>(2).raw(transform, sizeof(transform));
    w.append(gridTag(kRes, records));
    w.put<int32_t>(4).put<int32_t>(17);
    w.put<int32_t>(5).put<float>(0.04f);
    return w;
}

std::string
brokenMessage(const std::string& path)
{
    // The line logged for every broken file; tests match it with the exact path.
    return "CirrexFrameData::ImportNex broken file. File is: " + path + "\n";
}

class NexReaderTest : public ::testing::Test
{
protected:
    // A failed write is reported, but the path is still returned.
    std::string write(const Bytes& bytes, const std::string& name = "frame.nex")
    {
        const std::string path = mDir.file(name);
        EXPECT_TRUE(writeFileBytes(path, bytes));
        return path;
    }

    TempDir mDir;
};

////////////////////////////////////////
// Older versions

struct OldVersionCase
{
    const char* name;
    int version;
    bool textChunk; ///< a chunk 1001 after chunk 1000
    bool endWord;   ///< the chunk area ends with 9999999 (else at the footer)
    bool junkAfterGroups; ///< bytes after chunk 1000 that a version-2 reader never looks at
};

// Gives gtest the case's name to print instead of a byte dump.
void
PrintTo(const OldVersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OldVersionTest : public NexReaderTest, public ::testing::WithParamInterface<OldVersionCase>
{
};

TEST_P(OldVersionTest, ReadsSizesOffsetsAndThreeDimensionalStreams)
{
    const OldVersionCase& c = GetParam();
    const int32_t dims[3] = {kRes[0], kRes[1], kRes[2]};
    const std::vector<float> exact = ramp(kVoxels, -3.0f, 7.0f, 1);
    const std::vector<float> smooth = ramp(kVoxels, 0.0f, 1.0f, 2);
    // 32 bits, delta order 1 and one zone, so these values must come back bit for bit.
    const Bytes exactStream = stream3(exact, dims, 32, 1, 1);
    // 10 bits, delta order 2 and two zones: a quantised stream.
    const Bytes quantStream = stream3(smooth, dims, 10, 2, 2);

    // Bits 1 and 2 for the two channels, and bit 31, which the frame must report through
    // kFlagTagBit31.
    const uint32_t tagWord = (1u << 1) | (1u << 2) | (1u << 31);
    ByteWriter header = commonFields(tagWord, {{1, exactStream}, {2, quantStream}});
    ByteWriter chunks;
    putChunk(chunks, c.version, 1000, groupsChunk({{"smoke", 5, 1, 7}}));
    chunks.put<int32_t>(100000);
    // Only the version 2 case writes these 8 bytes; with no end word they sit between chunk 1000
    // and the footer and must not disturb the read.
    if (c.junkAfterGroups) chunks.put<uint32_t>(0xDEADBEEF).put<uint32_t>(0x12345678);
    if (c.textChunk) {
        ByteWriter text;
        text.str("old text");
        putChunk(chunks, c.version, 1001, text.bytes);
        ByteWriter ranges;
        // The checks below expect this chunk to set slot 2's maximum to 1.
        ranges.put<int32_t>(1).put<int32_t>(2).put<float>(0.0f).put<float>(1.0f);
        putChunk(chunks, c.version, 1003, ranges.bytes);
    }
    const std::string path = write(assembleFile(header.bytes, chunks.bytes, c.version, c.endWord));

    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    CirrexFrameData& f = *r.frame;
    EXPECT_EQ(f.fileVersion, c.version);
    EXPECT_EQ(f.frameNumber, 17);
    EXPECT_EQ(f.frameTag, tagWord);
    EXPECT_EQ(f.flags, kFlagFromNex | kFlagTagBit31);
    EXPECT_EQ(f.transform[9], 3.0f);
    EXPECT_EQ(f.timeStep, 0.04f);
    ASSERT_EQ(f.groups.count, 1);
    EXPECT_STREQ(f.groups[0].name.c_str(), "smoke");
    EXPECT_EQ(f.groups[0].count, 5);
    EXPECT_EQ(f.groups[0].channelMask, 1);
    EXPECT_EQ(f.groups[0].flags, 7);
    if (c.textChunk && c.version >= 3) {
        EXPECT_STREQ(f.infoText.c_str(), "old text");
        EXPECT_EQ(f.channelSlots[2].rangeMax, 1.0f);
    } else {
        EXPECT_TRUE(f.infoText.empty());
    }

    // Channel streams of these versions are three-dimensional.
    EXPECT_EQ(bitsOf(channelValues(f, 1)), bitsOf(exact));
    std::vector<float> expected(kVoxels);
    // The expected quantised values come from decoding the same stream with the three-dimensional
    // codec, apart from the reader.
    CIRUtils::SGCompressor<3> three(-1, nullptr, nullptr);
    ASSERT_EQ(three.decompress(quantStream.data(), static_cast<int64_t>(quantStream.size()), expected.data(), kVoxels), CIRUtils::DecodeStatus::OK);
    const std::vector<float> got = channelValues(f, 2);
    EXPECT_EQ(bitsOf(got), bitsOf(expected));
    // 10 bits over [0, 1) give steps of 1/1024; the tolerance allows two steps.
    for (int i = 0; i < kVoxels; ++i) EXPECT_NEAR(got[i], smooth[i], 2.0f / 1024) << i;
    // The lock must be released after a successful read too.
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OldVersionTest,
    ::testing::Values(OldVersionCase{"v2_groupsOnly", 2, false, false, true},
                      OldVersionCase{"v3_endsAfterGroups", 3, false, false, false},
                      OldVersionCase{"v3_endsWithEndWord", 3, false, true, false},
                      OldVersionCase{"v3_moreChunks", 3, true, true, false},
                      OldVersionCase{"v4", 4, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NexReaderTest, NegativeOldDataOffsetGivesThreeAndNoLock)
{
    ByteWriter w;
    // "NEXA", tag 0, the marker, the end word, then a version 3 footer whose int32 data offset is
    // -8.
    w.raw("NEXA", 4).put<int32_t>(0).put<int32_t>(13).put<int32_t>(9999999);
    w.put<int32_t>(-8).put<int32_t>(3).raw("NEXA2CIR", 8);
    const std::string path = write(w.bytes);
    ReadOutcome r = readNex(path);
    // Result 3, the same as for a path that cannot be opened, and no lock left on the file.
    EXPECT_EQ(r.result, 3);
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
}

////////////////////////////////////////
// Header fields

TEST_F(NexReaderTest, InfoBlockTakesAtMostItsSizeAndReadingGoesOnAfterTheField)
{
    // Sizes from 500 down to 0; for each one the reader must land on the tag 4 that follows the
    // field, whatever part of the field it kept.
    for (int n : {500, 392, 100, 0}) {
        SCOPED_TRACE(n);
        ByteWriter fields;
        fields.put<int32_t>(12).put<int32_t>(n);
        // Byte i is (i * 7 + 1) mod 256, so 25 at i = 40; a shifted copy would not match.
        for (int i = 0; i < n; ++i) fields.put<uint8_t>(static_cast<uint8_t>(i * 7 + 1));
        fields.put<int32_t>(4).put<int32_t>(99);
        const std::string path = write(assembleFile(fields.bytes, {}, 5));
        ReadOutcome r = readNex(path);
        ASSERT_EQ(r.result, 0);
        for (int i = 0; i < nexfile::kInfoBlockSize; ++i) {
            // Bytes past n must stay 0, and the check covers only the block's own size.
            ASSERT_EQ(r.frame->infoBlock[i], i < n ? static_cast<uint8_t>(i * 7 + 1) : 0) << i;
        }
        EXPECT_EQ(r.frame->frameNumber, 99);
    }
}

TEST_F(NexReaderTest, ReadOnlyTagsFillTheirFields)
{
    // Tag 6 (first auxiliary transform), tag 8 (frame time as float32), tag 9, a tag
    // repeated (the later one wins), and a tag above 13 ending the header.
    ByteWriter fields;
    float aux[12];
    for (int i = 0; i < 12; ++i) aux[i] = 0.5f * i;
    fields.put<int32_t>(6).raw(aux, sizeof(aux));
    fields.put<int32_t>(8).put<float>(2.5f);
    fields.put<int32_t>(9).put<int32_t>(-4).put<float>(0.125f);
    // Tag 4 twice: the second value, 2, is kept.
    fields.put<int32_t>(4).put<int32_t>(1).put<int32_t>(4).put<int32_t>(2);
    // Tag 14 ends the header, so the tag 4 with value 3 after it is never read.
    fields.put<int32_t>(14).put<int32_t>(4).put<int32_t>(3);
    const std::string path = write(assembleFile(fields.bytes, {}, 5));
    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(std::memcmp(r.frame->auxTransforms[0], aux, sizeof(aux)), 0);
    EXPECT_EQ(r.frame->infoTime(), 2.5);
    EXPECT_EQ(r.frame->infoIndex(), -4);
    EXPECT_EQ(r.frame->infoFloat, 0.125f);
    EXPECT_EQ(r.frame->frameNumber, 2);
}

TEST_F(NexReaderTest, UnknownChunkIsSkippedBySize)
{
    // Version 3 with int32 chunk sizes, and version 5 with int64.
    for (int version : {3, 5}) {
        SCOPED_TRACE(version);
        ByteWriter chunks;
        putChunk(chunks, version, 1000, groupsChunk({{"a", 2, 0, 0}}));
        chunks.put<int32_t>(100000);
        // Its payload looks like chunks the reader would otherwise take.
        ByteWriter junk;
        // Inside the payload: a fake chunk 1001 of size 1 and an end word, which would end the
        // chunk area early if they were read.
        junk.put<int32_t>(1001).put<int64_t>(1).put<int32_t>(9999999);
        // One extra byte, so the payload is not a whole number of words.
        junk.put<uint8_t>(0xAB);
        putChunk(chunks, version, 4242, junk.bytes);
        ByteWriter text;
        text.str("after");
        putChunk(chunks, version, 1001, text.bytes);
        const std::string path = write(assembleFile({}, chunks.bytes, version));
        ReadOutcome r = readNex(path);
        ASSERT_EQ(r.result, 0);
        // Only the real chunk 1001 after the skipped one may set the text.
        EXPECT_STREQ(r.frame->infoText.c_str(), "after");
    }
}

// A later writer may add fields at the end of a chunk: full and header-only reads (which skip
// the particle chunk by its size) agree on where the next chunk starts. A chunk whose data
// runs past its declared size is broken.
// An old particle block that fills a channel replaces what chunk 1002 stored for it (found
// by fuzzing: the stored bytes were kept next to the block's values, and a written copy
// carried the stale bytes instead of the values the frame held).
TEST_F(NexReaderTest, OldParticleBlockReplacesStoredBytesOfTheSameChannel)
{
    ByteWriter chunks;
    ByteWriter particles;
    // Group count 1, name g, an int32 0, 2 particles, an int64 0 and one channel entry.
    particles.put<int32_t>(1).str("g").put<int32_t>(0).put<int32_t>(2).put<int64_t>(0).put<int32_t>(1);
    // Channel 0 stored zipped with bytes that are no zlib stream at all.
    particles.put<int32_t>(kParticlePosition).put<int32_t>(kParticleZip).put<uint32_t>(8);
    for (int i = 0; i < 8; ++i) particles.put<uint8_t>(0xAB);
    putChunk(chunks, 5, 1002, particles.bytes);
    OldGroup group;
    group.name = "g";
    group.count = 2;
    // Six raw words: 2 particles with 3 components each.
    group.channels.push_back({kParticlePosition, {1, 2, 3, 4, 5, 6}});
    ByteWriter fields;
    // Tag 7, a raw pool, filling the same channel that chunk 1002 stored.
    fields.put<int32_t>(7).append(oldParticleBlock({group}, false));
    const std::string path = write(assembleFile(fields.bytes, chunks.bytes, 5));

    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 1);
    CirrexFrameData::PGroup& g = r.frame->groups[0];
    // None of chunk 1002's bytes remain stored for the channel.
    EXPECT_EQ(g.channels[kParticlePosition].compressed.count, 0);
    const Bytes expected = particleBytes(g, kParticlePosition);
    // 24 bytes: 2 particles x 3 words.
    ASSERT_EQ(expected.size(), 24u);

    // The written copy must carry the block's values, not the 0xAB bytes.
    ASSERT_EQ(r.frame->ExportNex(mDir.file("copy.nex").c_str(), r.frame->frameTag), 0);
    ReadOutcome copy = readNex(mDir.file("copy.nex"));
    ASSERT_EQ(copy.result, 0);
    ASSERT_EQ(copy.frame->groups.count, 1);
    EXPECT_EQ(particleBytes(copy.frame->groups[0], kParticlePosition), expected);
}

TEST_F(NexReaderTest, KnownChunksAreReadWithinTheirSize)
{
    // Six bytes, not a whole number of words, appended after everything each known chunk defines.
    const Bytes extra = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ByteWriter chunks;
    Bytes groups = groupsChunk({{"g", 2, 1, 0}});
    groups.insert(groups.end(), extra.begin(), extra.end());
    putChunk(chunks, 5, 1000, groups);
    // The int32 100000 these fixtures put after chunk 1000, outside any chunk.
    chunks.put<int32_t>(100000);
    ByteWriter particles;
    particles.put<int32_t>(1).str("g").put<int32_t>(0).put<int32_t>(2).put<int64_t>(0).put<int32_t>(1);
    particles.put<int32_t>(kParticlePosition).put<int32_t>(0).put<uint32_t>(24);
    for (int i = 0; i < 6; ++i) particles.put<float>(static_cast<float>(i));
    particles.append(extra);
    putChunk(chunks, 5, 1002, particles.bytes);
    ByteWriter text;
    text.str("end").append(extra);
    putChunk(chunks, 5, 1001, text.bytes);
    const std::string path = write(assembleFile({}, chunks.bytes, 5));
    // A header-only read skips chunk 1002 by its declared size and must still find chunk 1001
    // after it.
    for (bool headerOnly : {false, true}) {
        SCOPED_TRACE(headerOnly);
        ReadOutcome r = readNex(path, headerOnly);
        ASSERT_EQ(r.result, 0);
        EXPECT_STREQ(r.frame->infoText.c_str(), "end");
        ASSERT_EQ(r.frame->groups.count, 1);
        EXPECT_EQ(r.frame->groups[0].channelMask, 1);
        // A header-only read keeps no particle bytes.
        EXPECT_EQ(particleBytes(r.frame->groups[0], kParticlePosition).size(), headerOnly ? 0u : 24u);
    }

    // The same particle chunk declared two bytes short: its data runs past its end.
    Bytes cut = readFileBytes(path);
    // After "NEXA", tag 0, the marker, chunk 1000, the word after it and the identifier.
    const size_t sizeField = 4 + 4 + 4 + (4 + 8 + groups.size()) + 4 + 4;
    int64_t declared;
    std::memcpy(&declared, cut.data() + sizeField, 8);
    // The offset is checked against the real size before it is changed.
    ASSERT_EQ(declared, static_cast<int64_t>(particles.size()));
    declared = 2;
    std::memcpy(cut.data() + sizeField, &declared, 8);
    const std::string cutPath = write(cut, "cut.nex");
    // At a declared size of 2, the reader runs past the chunk's end, which gives result 4.
    EXPECT_EQ(readNex(cutPath).result, 4);
}

////////////////////////////////////////
// Missing footer, damaged and lying files

TEST_F(NexReaderTest, MissingFooterGivesTwelveAndLeavesNoLock)
{
    // An empty version 5 file: header, marker, end word and footer.
    const Bytes valid = assembleFile({}, {}, 5);
    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    // One byte short, so the magic is incomplete.
    Bytes cut(valid.begin(), valid.end() - 1);
    Bytes wrongMagic = valid;
    // The last magic byte is wrong.
    wrongMagic.back() = 'X';
    // Only "NEXA" and tag 0, nothing of the footer.
    Bytes headerOnly(valid.begin(), valid.begin() + 8);
    for (const Case& c : {Case{"cut", cut}, Case{"wrongMagic", wrongMagic}, Case{"noFooterAtAll", headerOnly}}) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.bytes);
        ReadOutcome r = readNex(path);
        EXPECT_EQ(r.result, 12);
        EXPECT_TRUE(hasMessage(r, "Failed reading the nexa2 file footer!\nThe file is damaged, incomplete or in "
                                  "unsupported file format.\nIf the file was saved by Cirrex 2.2 or older, please "
                                  "simulate the scene again, but note that the results may differ.\n"));
        EXPECT_TRUE(fileIsUnlocked(path.c_str()));
        // The same path buffer reads again at once: its entry was released.
        EXPECT_EQ(r.frame->ImportNex(path.c_str(), true, false), 12);
    }
}

TEST_F(NexReaderTest, UnopenableOrEmptyPathGivesThree)
{
    CirrexFrameData f;
    // A null path, an empty path and a missing file all give 3.
    EXPECT_EQ(f.ImportNex(nullptr, true, false), 3);
    EXPECT_EQ(f.ImportNex("", true, false), 3);
    EXPECT_EQ(f.ImportNex(mDir.file("missing.nex").c_str(), true, false), 3);
}

struct TruncationCase
{
    const char* name;
    std::function<void(ByteWriter&)> fields; ///< the header up to and into the cut field
    const char* message;
};

void
PrintTo(const TruncationCase& c, std::ostream* os)
{
    *os << c.name;
}

class TruncatedHeaderTest : public NexReaderTest, public ::testing::WithParamInterface<TruncationCase>
{
};

// The header is cut inside a field; the marker word, the end of the chunk area and the
// footer follow directly, too short to complete the field.
TEST_P(TruncatedHeaderTest, GivesFourWithTheMessageOfTheFailedRead)
{
    const TruncationCase& c = GetParam();
    ByteWriter fields;
    c.fields(fields);
    ByteWriter w;
    w.raw("NEXA", 4).append(fields.bytes);
    const size_t dataOffset = w.size();
    // The marker, end word and a version 5 footer follow right after the cut field; the offset
    // points at that marker.
    w.put<int32_t>(13).put<int32_t>(9999999).put<int64_t>(static_cast<int64_t>(dataOffset)).put<int32_t>(5);
    w.raw("NEXA2CIR", 8);
    const std::string path = write(w.bytes);

    ReadOutcome r = readNex(path);
    EXPECT_EQ(r.result, 4);
    EXPECT_TRUE(hasMessage(r, c.message)) << c.message;
    // Besides the message of the failed read, every failure ends with the broken-file line.
    EXPECT_TRUE(hasMessage(r, brokenMessage(path)));
    // After the failure the frame holds no grid data and a size of 0.
    EXPECT_EQ(r.frame->comprData, nullptr);
    EXPECT_EQ(r.frame->comprDataSzInts, 0);
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
}

// Each case names the field that is cut and the message the reader gives for it.
INSTANTIATE_TEST_SUITE_P(
    Fields, TruncatedHeaderTest,
    ::testing::Values(
        TruncationCase{"transform", [](ByteWriter& w) { w.put<int32_t>(2).put<float>(1.0f); }, "2\n"},
        TruncationCase{"auxTransform", [](ByteWriter& w) { w.put<int32_t>(6).put<float>(1.0f); }, "6\n"},
        TruncationCase{"gridPayload",
                       [](ByteWriter& w) {
                           // Resolution, 100 body words, then one record of channel 1 claiming 98
                           // words, none of which are present.
                           w.put<int32_t>(3).raw(kRes, 12).put<int32_t>(100).put<int32_t>(1).put<int32_t>(98);
                       },
                       "x41\n"},
        TruncationCase{"auxTransforms", [](ByteWriter& w) { w.put<int32_t>(11); }, "11\n"},
        TruncationCase{"infoBlock", [](ByteWriter& w) { w.put<int32_t>(12).put<int32_t>(392).put<int32_t>(0); },
                       "12\n"},
        TruncationCase{"infoBlockTail",
                       [](ByteWriter& w) {
                           // A size of 1000 with only 392 bytes present.
                           w.put<int32_t>(12).put<int32_t>(1000);
                           for (int i = 0; i < 392; ++i) w.put<uint8_t>(0);
                       },
                       "x121\n"},
        TruncationCase{"oldBlockPool", [](ByteWriter& w) { w.put<int32_t>(13).put<int32_t>(50); }, "13\n"},
        TruncationCase{"oldBlockRawPool", [](ByteWriter& w) { w.put<int32_t>(7).put<int32_t>(50); }, "x91\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LyingCase
{
    const char* name;
    std::function<Bytes()> file;
    const char* message; ///< "" when the failed read reports nothing of its own
};

void
PrintTo(const LyingCase& c, std::ostream* os)
{
    *os << c.name;
}

class LyingFileTest : public NexReaderTest, public ::testing::WithParamInterface<LyingCase>
{
};

TEST_P(LyingFileTest, EndsAsBrokenFileWithoutHugeAllocation)
{
    const LyingCase& c = GetParam();
    const std::string path = write(c.file());
    ReadOutcome r = readNex(path);
    // Every lying file ends in 4.
    EXPECT_EQ(r.result, 4);
    if (*c.message != '\0') {
        EXPECT_TRUE(hasMessage(r, c.message)) << c.message;
    }
    EXPECT_TRUE(hasMessage(r, brokenMessage(path)));
    // No grid buffer is left behind.
    EXPECT_EQ(r.frame->comprData, nullptr);
    EXPECT_TRUE(fileIsUnlocked(path.c_str()));
}

Bytes
withChunk(int32_t id, const Bytes& payload, int version = 5)
{
    // One chunk of the given version, then the end word and footer of that same version.
    ByteWriter chunks;
    putChunk(chunks, version, id, payload);
    return assembleFile({}, chunks.bytes, version);
}

Bytes
withOldBlock(int tag, const Bytes& block)
{
    ByteWriter fields;
    // The tag followed by the block's bytes, in a version 5 file without chunks.
    fields.put<int32_t>(tag).append(block);
    return assembleFile(fields.bytes, {}, 5);
}

/// A chunk 1002 with one group and the given count, one channel entry (index, byte count).
Bytes
particleChunk(int32_t groups, int32_t count, int32_t channel, uint32_t byteCount, size_t bytesPresent)
{
    // Group count, name g, an int32 0, the particle count and an int64 0.
    ByteWriter w;
    w.put<int32_t>(groups).str("g").put<int32_t>(0).put<int32_t>(count).put<int64_t>(0);
    // One entry: channel, method 0 and the declared byte count; only bytesPresent bytes follow,
    // each of value 1.
    w.put<int32_t>(1).put<int32_t>(channel).put<int32_t>(0).put<uint32_t>(byteCount);
    for (size_t i = 0; i < bytesPresent; ++i) w.put<uint8_t>(1);
    return w.bytes;
}

OldGroup
oneGroup(int count)
{
    // A group with no channels, identifiers, flags or extra bytes.
    OldGroup g;
    g.name = "g";
    g.count = count;
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LyingFileTest,
    ::testing::Values(
        LyingCase{"chunkSizePastEnd",
                  [] {
                      ByteWriter w;
                      // Declares 2^40 bytes for chunk 1001 in a file of a few dozen bytes.
                      w.put<int32_t>(1001).put<int64_t>(int64_t{1} << 40).str("x");
                      return assembleFile({}, w.bytes, 5);
                  },
                  "Failed reading chunk size!\n"},
        LyingCase{"chunkSizeNegative",
                  [] {
                      ByteWriter w;
                      // A negative int64 size for an unknown chunk.
                      w.put<int32_t>(4242).put<int64_t>(-5);
                      return assembleFile({}, w.bytes, 5);
                  },
                  "Failed reading chunk size!\n"},
        LyingCase{"oldChunkSizeIntoFooter",
                  [] {
                      ByteWriter w;
                      // The 12 bytes after the int32 size are the end word, the int32 data offset
                      // and the version, so the chunk reaches into the footer.
                      w.put<int32_t>(4242).put<int32_t>(12);
                      return assembleFile({}, w.bytes, 3, true);
                  },
                  "Failed reading chunk size!\n"},
        LyingCase{"shorterThanTheMagic", [] { return Bytes{'N', 'E', 'X'}; }, "Failed while seeking to nexa2 magic!\n"},
        LyingCase{"onlyTheMagic",
                  [] {
                      ByteWriter w;
                      // Eight bytes, the magic alone, with nothing before it for the version.
                      w.raw("NEXA2CIR", 8);
                      return w.bytes;
                  },
                  "Failed to seek to nexa2 version!\n"},
        LyingCase{"noRoomForTheDataOffset",
                  [] {
                      ByteWriter w;
                      // Version 4 and the magic: 12 bytes, with no room for the int64 offset.
                      w.put<int32_t>(4).raw("NEXA2CIR", 8);
                      return w.bytes;
                  },
                  "Failed seeking to marker chunk!\n"},
        LyingCase{"noRoomForTheOldDataOffset",
                  [] {
                      ByteWriter w;
                      // Version 3 needs only an int32 offset, and there is still none.
                      w.put<int32_t>(3).raw("NEXA2CIR", 8);
                      return w.bytes;
                  },
                  "Failed seeking to marker chunk!\n"},
        LyingCase{"headerRunsToTheEnd",
                  [] {
                      // Tag 12 takes every byte after it, marker, end word and footer
                      // included: the next tag word is missing.
                      ByteWriter w;
                      // The 28 bytes are the marker (4), end word (4), int64 offset (8), version
                      // (4) and magic (8); offset 12 is that of the marker.
                      w.raw("NEXA", 4).put<int32_t>(12).put<int32_t>(28);
                      w.put<int32_t>(13).put<int32_t>(9999999).put<int64_t>(12).put<int32_t>(5).raw("NEXA2CIR", 8);
                      return w.bytes;
                  },
                  "0\n"},
        LyingCase{"dataOffsetPastEnd",
                  [] {
                      Bytes b = assembleFile({}, {}, 5);
                      // 2^20, far past the 36-byte file; the int64 offset starts 20 bytes from the
                      // end.
                      const int64_t offset = 1 << 20;
                      std::memcpy(b.data() + b.size() - 20, &offset, 8);
                      return b;
                  },
                  "Failed seeking to marker chunk!\n"},
        LyingCase{"noHeaderMagic",
                  [] {
                      Bytes b = assembleFile({}, {}, 5);
                      // First byte of "NEXA".
                      b[0] = 'X';
                      return b;
                  },
                  "[ERROR] No nexa header!\n"},
        LyingCase{"gridWordCountLargerThanFile",
                  [] {
                      ByteWriter w;
                      // The largest int32 as the grid body's word count.
                      w.put<int32_t>(3).raw(kRes, 12).put<int32_t>(0x7FFFFFFF);
                      return assembleFile(w.bytes, {}, 5);
                  },
                  "x41\n"},
        LyingCase{"gridWordCountNegative",
                  [] {
                      ByteWriter w;
                      // A negative body word count has a message of its own.
                      w.put<int32_t>(3).raw(kRes, 12).put<int32_t>(-2);
                      return assembleFile(w.bytes, {}, 5);
                  },
                  "CirrexFrameData::ImportNex bad comprDataSzInts!"},
        LyingCase{"infoBlockNegative",
                  [] {
                      ByteWriter w;
                      // A negative info block size.
                      w.put<int32_t>(12).put<int32_t>(-1);
                      return assembleFile(w.bytes, {}, 5);
                  },
                  "12\n"},
        LyingCase{"groupCountHuge",
                  [] {
                      ByteWriter w;
                      // A groups chunk declaring 2^31 - 1 groups and holding nothing else.
                      w.put<int32_t>(0x7FFFFFFF);
                      return withChunk(1000, w.bytes);
                  },
                  ""},
        LyingCase{"textLengthHuge",
                  [] {
                      ByteWriter w;
                      // A text length near 2^31 with no text bytes behind it.
                      w.put<int32_t>(0x7FFFFFF0);
                      return withChunk(1001, w.bytes);
                  },
                  ""},
        LyingCase{"particleGroupCountHuge", [] { return withChunk(1002, particleChunk(0x7FFFFFFF, 4, 0, 4, 4)); },
                  ""},
        LyingCase{"particleCountNegative", [] { return withChunk(1002, particleChunk(1, -1, 0, 4, 4)); }, ""},
        LyingCase{"particleBytesPastEnd",
                  [] { return withChunk(1002, particleChunk(1, 4, 0, 0xFFFFFFF0u, 4)); },
                  "Failed to load compressed particle data!\n"},
        LyingCase{"particleChannelOutOfRange", [] { return withChunk(1002, particleChunk(1, 4, 32, 4, 4)); }, ""},
        LyingCase{"particleEntryCountHuge",
                  [] {
                      ByteWriter w;
                      w.put<int32_t>(1).str("g").put<int32_t>(0).put<int32_t>(4).put<int64_t>(0);
                      // A channel entry count of 2^31 - 1 after the group fields.
                      w.put<int32_t>(0x7FFFFFFF);
                      return withChunk(1002, w.bytes);
                  },
                  ""},
        LyingCase{"oldPoolHuge",
                  [] {
                      ByteWriter w;
                      // A pool of 2^31 - 1 words under tag 13.
                      w.put<int32_t>(0x7FFFFFFF);
                      return withOldBlock(13, w.bytes);
                  },
                  "13\n"},
        LyingCase{"oldGroupCountHuge",
                  [] {
                      ByteWriter w;
                      // An empty pool, then 2^31 - 1 groups under tag 7.
                      w.put<int32_t>(0).put<int32_t>(0x7FFFFFFF);
                      return withOldBlock(7, w.bytes);
                  },
                  "11\n"},
        LyingCase{"oldOffsetOutsidePool",
                  [] {
                      OldGroup g = oneGroup(2);
                      g.channels.push_back({kParticleSize, {1, 2}});
                      Bytes b = oldParticleBlock({g}, false);
                      // The offset of channel 2 sits after pool size, pool, group count,
                      // name, count and offsets 0 and 1.
                      const int32_t far = 1000;
                      // 4 + 8 + 4 + 5 + 4 + 8 = 33 bytes: pool size, 2 pool words, group count,
                      // length plus 'g', count, and offsets 0 and 1. An offset of 1000 words lies
                      // far past the 2-word pool.
                      std::memcpy(b.data() + 4 + 8 + 4 + 5 + 4 + 8, &far, 4);
                      return withOldBlock(7, b);
                  },
                  "x91\n"},
        LyingCase{"oldIdentifierBytesHuge",
                  [] {
                      OldGroup g = oneGroup(1);
                      Bytes b = oldParticleBlock({g}, false);
                      b.resize(b.size() - 4); // drop the end mark
                      ByteWriter w;
                      // Sub-block 2 with a byte count of 2^31 - 1 and no bytes.
                      w.append(b).put<int32_t>(2).put<int32_t>(0x7FFFFFFF);
                      return withOldBlock(7, w.bytes);
                  },
                  "x161\n"},
        LyingCase{"oldUnknownSubBlock",
                  [] {
                      OldGroup g = oneGroup(1);
                      Bytes b = oldParticleBlock({g}, false);
                      b.resize(b.size() - 4);
                      ByteWriter w;
                      // Sub-block 9 is none of 1, 2, 3 or the end mark 0.
                      w.append(b).put<int32_t>(9).put<int32_t>(0);
                      return withOldBlock(7, w.bytes);
                  },
                  "[ERROR] Unknown data chunk!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Constant positions zip to almost nothing and a channel may be listed without bytes: no
// particle count is too large for a file's size.
TEST_F(NexReaderTest, LargeGroupsWithFewStoredBytesRead)
{
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"listedWithoutBytes", withChunk(1002, particleChunk(1, 100000, kParticlePosition, 0, 0))},
        {"fewBytesForAHugeCount", withChunk(1002, particleChunk(1, 0x7FFFFFFF, kParticlePosition, 4, 4))},
        {"oldGroupWithoutChannels", [] {
             OldGroup g = oneGroup(0);
             Bytes b = oldParticleBlock({g}, false);
             // pool size 0, group count 1, then the name "g" and the count.
             const int32_t huge = 0x7FFFFFFF;
             // 4 + 4 + 4 + 1 = 13 bytes: pool size, group count, name length and 'g' put the
             // particle count there.
             std::memcpy(b.data() + 4 + 4 + 4 + 1, &huge, 4);
             return withOldBlock(7, b);
         }()},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = write(bytes);
        ReadOutcome r = readNex(path);
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(r.frame->groups.count, 1);
        // Counts of 100000 and of 2^31 - 1 must be read even though few bytes are stored for them.
        EXPECT_GE(r.frame->groups[0].count, 100000);
        // A header-only read of the same file must succeed as well.
        EXPECT_EQ(readNex(path, true).result, 0);
    }
}

TEST_F(NexReaderTest, GroupsBeyondTheReadLimitFailAsBrokenFiles)
{
    // The limits are global, so they are saved here and put back at the end for the tests that
    // follow.
    const nexfile::ReadLimits saved = nexfile::readLimits();
    nexfile::ReadLimits limits;
    // A limit of 3 against a group of 4 particles in each file.
    limits.maxParticlesPerGroup = 3;
    nexfile::setReadLimits(limits);

    OldGroup old = oneGroup(4);
    old.name = "big";
    // kParticleSize with one word per particle, four in all.
    old.channels = {{kParticleSize, bitsOf({1, 2, 3, 4})}};
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"chunk", withChunk(1002, particleChunk(1, 4, kParticleSize, 16, 16))},
        {"oldBlock", withOldBlock(7, oldParticleBlock({old}, false))},
        {"groupsChunk", [] {
             ByteWriter chunks;
             putChunk(chunks, 5, 1000, groupsChunk({{"g", 4, 0, 0}}));
             chunks.put<int32_t>(100000);
             return assembleFile({}, chunks.bytes, 5);
         }()},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = write(bytes);
        ReadOutcome r = readNex(path);
        EXPECT_EQ(r.result, 4);
        // The old block's group is named big, the groups of the other two files g.
        const char* group = std::string(name) == "oldBlock" ? "big" : "g";
        EXPECT_TRUE(hasMessage(r, "[ERROR] Group " + std::string(group) +
                                      " holds 4 particles, more than the 3 this program reads\n"));
        EXPECT_TRUE(fileIsUnlocked(path.c_str()));
    }
    // At a limit of 4 the same files read.
    limits.maxParticlesPerGroup = 4;
    nexfile::setReadLimits(limits);
    for (const auto& [name, bytes] : files) EXPECT_EQ(readNex(write(bytes)).result, 0) << name;
    nexfile::setReadLimits(saved);
}

////////////////////////////////////////
// Old particle blocks

std::vector<uint32_t>
floatWords(const std::vector<float>& v)
{
    return bitsOf(v);
}

class OldParticleBlockTest : public NexReaderTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(OldParticleBlockTest, ReadsChannelsIdentifiersFlagsExtraAndBounds)
{
    const int tag = GetParam();
    OldGroup a;
    a.name = "sparks";
    a.count = 4;
    // Four particles of three components each, stored particle by particle.
    const std::vector<float> positions = {1, 2, 3, 4, 5, 6, -7, 8, 9, 10, 11, -12};
    const std::vector<float> age = {0.5f, 1.5f, 2.5f, 3.5f};
    a.channels = {{kParticlePosition, floatWords(positions)}, {kParticleAge, floatWords(age)}};
    a.haveFlags = true;
    a.flags = 0x123;
    // 2^40 needs the high word of an identifier delta.
    a.ids = {10, 20, 35, int64_t{1} << 40};
    a.haveExtra = true;
    for (int i = 0; i < 8; ++i) a.extra[i] = static_cast<uint8_t>(0xA0 + i);

    OldGroup b;
    b.name = "strays";
    b.count = 2;
    // The second particle lies far out: it counts as bad and stays out of the bounds.
    b.channels = {{kParticlePosition, floatWords({0, 0, 0, 2e6f, 0, 0})}};
    b.ids = {30, 10}; // descending: an identifier order is built

    ByteWriter fields;
    // Tag 13 takes the compressed pool and tag 7 the raw one.
    fields.put<int32_t>(tag).append(oldParticleBlock({a, b}, tag == 13));
    const std::string path = write(assembleFile(fields.bytes, {}, 5));
    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    CirrexFrameData& f = *r.frame;
    ASSERT_EQ(f.groups.count, 2);

    CirrexFrameData::PGroup& ga = f.groups[0];
    EXPECT_STREQ(ga.name.c_str(), "sparks");
    EXPECT_EQ(ga.count, 4);
    EXPECT_EQ(ga.flags, 0x123);
    EXPECT_EQ(std::memcmp(ga.extra, a.extra, 8), 0);
    // The identifier bit comes from sub-block 2, although no pool channel was given for it.
    EXPECT_EQ(ga.channelMask, (1 << kParticlePosition) | (1 << kParticleAge) | (1 << kParticleId));
    const Bytes p = particleBytes(ga, kParticlePosition);
    ASSERT_EQ(p.size(), positions.size() * 4);
    EXPECT_EQ(std::memcmp(p.data(), positions.data(), p.size()), 0);
    const Bytes ages = particleBytes(ga, kParticleAge);
    ASSERT_EQ(ages.size(), 16u);
    EXPECT_EQ(std::memcmp(ages.data(), age.data(), 16), 0);
    const Bytes ids = particleBytes(ga, kParticleId);
    ASSERT_EQ(ids.size(), 32u);
    // Identifiers come back as int64 values: 4 x 8 bytes.
    EXPECT_EQ(std::memcmp(ids.data(), a.ids.data(), 32), 0);
    // A lookup by identifier gives the particle's index.
    EXPECT_EQ(ga.findParticleById(int64_t{1} << 40), 3);

    CirrexFrameData::PGroup& gb = f.groups[1];
    EXPECT_EQ(gb.findParticleById(30), 0);
    EXPECT_EQ(gb.findParticleById(10), 1);
    EXPECT_EQ(gb.idOrder.count, 2);

    // No chunk 1000: the bounds come from the positions, bad particles left out and reported.
    const float expected[6] = {-7, 0, -12, 10, 11, 9};
    // Minima then maxima: x from -7 to 10, y from 0 (the first stray) to 11, z from -12 to 9; the
    // stray at 2e6 is left out.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.particleBounds[i], expected[i]) << i;
    EXPECT_TRUE(hasMessage(r, "#bad particles found in group strays, count:1\n"));
    // A group with no bad particles gets no line.
    EXPECT_FALSE(hasMessage(r, "#bad particles found in group sparks, count:0\n"));
}

TEST_P(OldParticleBlockTest, EmptyGroupsAndChannelsWithoutValuesRead)
{
    const int tag = GetParam();
    OldGroup empty = oneGroup(0);
    // A position channel with no values, in a group of zero particles.
    empty.channels = {{kParticlePosition, {}}};
    empty.ids = {};
    OldGroup odd = oneGroup(1);
    // Channel 7 carries nothing in a group; its offset is ignored. An identifier takes two
    // words of the pool (low word first), although it is one component.
    const int64_t id = 0x3F80000040000000;
    odd.channels = {{kParticlePosition, floatWords({1, 2, 3})},
                    {7, floatWords({5})},
                    {kParticleId, {0x40000000u, 0x3F800000u}}};
    ByteWriter fields;
    fields.put<int32_t>(tag).append(oldParticleBlock({empty, odd}, tag == 13));
    const std::string path = write(assembleFile(fields.bytes, {}, 5));
    ReadOutcome r = readNex(path);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 2);
    EXPECT_EQ(r.frame->groups[0].count, 0);
    // Channel 7 stays out of the mask.
    EXPECT_EQ(r.frame->groups[1].channelMask, (1 << kParticlePosition) | (1 << kParticleId));
    EXPECT_EQ(particleBytes(r.frame->groups[1], kParticlePosition).size(), 12u);
    const Bytes ids = particleBytes(r.frame->groups[1], kParticleId);
    ASSERT_EQ(ids.size(), 8u);
    // The two words read back as one int64 identifier.
    EXPECT_EQ(std::memcmp(ids.data(), &id, 8), 0);
}

TEST_P(OldParticleBlockTest, HeaderOnlyWithGroupsChunkSkipsThePoolAndKeepsTheMasks)
{
    const int tag = GetParam();
    OldGroup a = oneGroup(2);
    a.name = "a";
    a.channels = {{kParticlePosition, floatWords({1, 2, 3, 4, 5, 6})}};
    a.ids = {5, 6};
    ByteWriter fields;
    fields.put<int32_t>(tag).append(oldParticleBlock({a}, tag == 13));
    ByteWriter chunks;
    // The header-only read takes the count, mask 0x401 and flags 9 from this chunk.
    putChunk(chunks, 5, 1000, groupsChunk({{"a", 2, 0x401, 9}}));
    chunks.put<int32_t>(100000);
    const std::string path = write(assembleFile(fields.bytes, chunks.bytes, 5));

    ReadOutcome r = readNex(path, true);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frame->groups.count, 1);
    CirrexFrameData::PGroup& g = r.frame->groups[0];
    EXPECT_EQ(g.count, 2);
    EXPECT_EQ(g.channelMask, 0x401);
    EXPECT_EQ(g.flags, 9);
    EXPECT_FALSE(g.channelHasData(kParticlePosition));
    EXPECT_FALSE(g.channelHasData(kParticleId));
    EXPECT_EQ(r.frame->comprDataSzInts, 1);
    // The frame is marked as read header-only.
    EXPECT_NE(r.frame->flags & kFlagHeaderOnly, 0u);

    // Read in full, the same file has the data.
    ReadOutcome full = readNex(path);
    ASSERT_EQ(full.result, 0);
    // Two identifiers of 8 bytes each.
    EXPECT_EQ(particleBytes(full.frame->groups[0], kParticleId).size(), 16u);
}

// Parameter 7 names the case rawPool and 13 compressedPool.
INSTANTIATE_TEST_SUITE_P(Tags, OldParticleBlockTest, ::testing::Values(7, 13),
                         [](const auto& info) { return info.param == 7 ? "rawPool" : "compressedPool"; });

} // namespace
