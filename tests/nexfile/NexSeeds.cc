// Writes the seed corpus of fuzz_importnex: small valid nex files of every kind the reader
// knows (versions 3, 4 and 5; three-dimensional and one-dimensional channel streams; packed
// colour; particle groups with every stored method; old particle blocks with raw and
// compressed pools and identifiers; the rarely written header fields; an unknown chunk).
//   nexfile_seeds <directory>
#include "core/codec/SGCompressor.h"
#include "core/frame/NexFile.h"
#include "core/particles/ParticleCodec.h"
#include "tests/nexfile/NexFixtures.h"

#include <cstdio>
#include <string>

using namespace nextest;

namespace {

// Grid resolution shared by every seed: 4 × 3 × 2 gives the 24 voxels of kVoxels, which each
// whole-grid stream and the packed colour must match.
const int32_t kRes[3] = {4, 3, 2};
constexpr int kVoxels = 24;

// Writes one seed file and reports failure if the open, the write or the close fails; ok is
// checked after fclose so the file is closed even after a short write.
bool
save(const std::string& dir, const char* name, const Bytes& bytes)
{
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint32_t>
packed()
{
    std::vector<uint32_t> w(kVoxels);
    // The mask keeps only the low 24 bits, so the top byte of each word is always zero; for
    // example i = 2 gives 0x141618.
    for (int i = 0; i < kVoxels; ++i) w[i] = static_cast<uint32_t>(i * 0x0A0B0Cu) & 0xFFFFFFu;
    return w;
}

/// A file of an older version: three-dimensional streams, int32 chunk sizes before 4.
Bytes
olderVersion(int version)
{
    const int32_t dims[3] = {kRes[0], kRes[1], kRes[2]};
    ByteWriter fields;
    // Field tag 1, then a mask with bits 1, 2 and 18 set: the same three channels that the grid
    // tag below carries.
    fields.put<int32_t>(1).put<uint32_t>((1u << 1) | (1u << 2) | (1u << 18));
    // Channel 1 ramps from 0 to 9 and channel 2 from -1 to 1; channel 18 holds the 24 packed
    // words.
    fields.append(gridTag(kRes, {{1, stream3(ramp(kVoxels, 0, 9, 1), dims, 10, 2, 2)},
                                 {2, stream3(ramp(kVoxels, -1, 1, 2), dims, 32, 1, 1)},
                                 {18, packedColourPayload(packed())}}));
    // Two further tagged fields, each an int32 tag followed by its value, as in rareFields.
    fields.put<int32_t>(4).put<int32_t>(7).put<int32_t>(5).put<float>(0.04f);
    ByteWriter chunks;
    putChunk(chunks, version, 1000, groupsChunk({{"old", 3, 1, 0}}));
    // The same int32 follows the groups chunk in rareFields too.
    chunks.put<int32_t>(100000);
    // Text, range and offset chunks are written only for version 4 and later, so the version 3
    // seed has only the groups chunk.
    if (version >= 4) {
        ByteWriter text;
        text.str("version 4");
        putChunk(chunks, version, 1001, text.bytes);
        ByteWriter ranges;
        // The two floats, 0 and 9, are the bounds of channel 1's ramp.
        ranges.put<int32_t>(1).put<int32_t>(1).put<float>(0).put<float>(9);
        putChunk(chunks, version, 1003, ranges.bytes);
        ByteWriter offsets;
        offsets.put<int32_t>(1).put<int32_t>(1).put<int64_t>(0);
        putChunk(chunks, version, 1004, offsets.bytes);
    }
    // The last argument is true exactly for the versions that also got the extra chunks.
    return assembleFile(fields.bytes, chunks.bytes, version, version >= 4);
}

Bytes
oldBlock(int tag)
{
    OldGroup g;
    g.name = "legacy";
    g.count = 5;
    // Positions take 15 values, three for each of the 5 particles; age takes one value per
    // particle.
    g.channels = {{kParticlePosition, bitsOf(ramp(15, -3, 3, 3))}, {kParticleAge, bitsOf(ramp(5, 0, 2, 4))}};
    g.haveFlags = true;
    g.flags = 0x30000;
    // The identifiers are out of order, so the reader sees ids that are not sorted.
    g.ids = {40, 10, 20, 30, 50};
    g.haveExtra = true;
    ByteWriter fields;
    // Tag 13 selects the compressed pool and tag 7 the raw one, as main passes them.
    fields.put<int32_t>(tag).append(oldParticleBlock({g}, tag == 13));
    return assembleFile(fields.bytes, {}, 5);
}

/// Written by our own writer: decoded channels, packed colour, velocity and a group whose
/// channels use every stored method.
bool
writtenFile(const std::string& dir, const char* name)
{
    auto f = makeFrame(kRes[0], kRes[1], kRes[2]);
    f->frameNumber = 3;
    f->infoText = "seed";
    setDecodedChannel(*f, 2, ramp(kVoxels, 0, 1, 5));
    for (int ch = 4; ch <= 6; ++ch) setDecodedChannel(*f, ch, ramp(kVoxels, -1, 1, 6 + ch));
    f->groups.setSize(1, nullptr, true);
    CirrexFrameData::PGroup& g = f->groups[0];
    g.frame = f.get();
    g.name = "sparks";
    g.count = 6;
    // Position and velocity hold 18 floats, three for each of the 6 particles; size holds one per
    // particle.
    const std::vector<float> p = ramp(18, 0, 3, 20), v = ramp(18, -1, 1, 21), s = ramp(6, 0, 1, 22);
    std::vector<int64_t> ids = {5, 6, 7, 9, 11, 12};
    const struct
    {
        int channel, method;
        const void* data;
    } stored[] = {{kParticlePosition, kParticleStream, p.data()},
                  {kParticleVelocity, kParticleStreamPlanes, v.data()},
                  {kParticleSize, kParticleRaw, s.data()},
                  {kParticleAge, kParticleZip, s.data()},
                  {kParticleId, kParticleZipBitPlanes, ids.data()}};
    for (const auto& c : stored) {
        g.channels[c.channel].method = c.method;
        // Each channel is encoded with its own method into the group's compressed buffer; any
        // failure makes the seed count as not written.
        if (!encodeParticleChannel(c.method, c.channel, g.count, c.data, g.decodedSize(c.channel),
                                   g.channels[c.channel].compressed)) {
            return false;
        }
    }
    // ExportNex returns 0 on success, so any other code counts as a failed seed.
    return f->ExportNex((dir + "/" + name).c_str(), f->frameTag) == 0;
}

Bytes
rareFields()
{
    ByteWriter fields;
    // Only channel 2 is flagged, matching the single one-dimensional stream in the grid tag.
    fields.put<int32_t>(1).put<uint32_t>(1u << 2);
    float aux[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    // Tag 6 is followed by the 48 bytes of the twelve floats, written raw.
    fields.put<int32_t>(6).raw(aux, sizeof(aux));
    fields.put<int32_t>(8).put<float>(1.5f);
    // Tag 12 carries a count of 500 and then that many bytes; the values wrap from 255 back to 0.
    fields.put<int32_t>(12).put<int32_t>(500);
    for (int i = 0; i < 500; ++i) fields.put<uint8_t>(static_cast<uint8_t>(i));
    fields.append(gridTag(kRes, {{2, stream1(ramp(kVoxels, 0, 1, 30), 16, 1, 1)}}));
    ByteWriter chunks;
    putChunk(chunks, 5, 1000, groupsChunk({}));
    chunks.put<int32_t>(100000);
    // Chunk 4242 with five bytes of payload exercises the path for a chunk the reader does not
    // know.
    putChunk(chunks, 5, 4242, {1, 2, 3, 4, 5});
    return assembleFile(fields.bytes, chunks.bytes, 5);
}

} // namespace

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        // Exit code 2 marks wrong usage; 1 marks a seed that could not be written.
        return 2;
    }
    const std::string dir = argv[1];
    // With &= every seed is still attempted after an earlier one fails.
    bool ok = true;
    ok &= save(dir, "version3", olderVersion(3));
    ok &= save(dir, "version4", olderVersion(4));
    ok &= save(dir, "old-block-raw", oldBlock(7));
    ok &= save(dir, "old-block-compressed", oldBlock(13));
    ok &= save(dir, "rare-fields", rareFields());
    ok &= writtenFile(dir, "version5-particles");
    if (!ok) {
        std::fprintf(stderr, "%s: could not write every seed to %s\n", argv[0], dir.c_str());
        return 1;
    }
    return 0;
}
