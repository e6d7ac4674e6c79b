// Writes the seed corpus of fuzz_decompress: small valid channel streams of every kind (single
// zone and zoned with both tags; raw, constant and quantised zones of both variants; coded and
// fixed-width symbol streams), each after the target's 3-byte prefix.
//   decompress_seeds <directory>
#include "core/codec/SGCompressor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Writes one seed file: the fuzz target's 3-byte prefix followed by the encoded stream. Returns
// false on a count too large for the prefix or on any file error.
bool
writeSeed(const std::string& dir, const char* name, bool box, int64_t count,
          const CIRUtils::ByteArray& stream, uint8_t zonedTag = 0x02)
{
    if (count > 0xFFFF) return false;
    // The prefix is the box flag, then the count as little-endian 16 bits; for n = 378 that is
    // 0x7A, 0x01.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(box ? 1 : 0),
                                  static_cast<uint8_t>(count & 0xFF),
                                  static_cast<uint8_t>(count >> 8)};
    bytes.insert(bytes.end(), stream.data, stream.data + stream.count);
    // When the stream's second byte is 0xFC and its first is not 0x01, the first byte is replaced
    // by zonedTag so that both tag values get a seed.
    if (bytes.size() > 5 && bytes[4] == 0xFC && bytes[3] != 0x01) bytes[3] = zonedTag;
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, so the file is always closed; both must succeed.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int
main(int argc, char** argv)
{
    // Exit codes: 2 for usage, 1 when a seed could not be made, 0 otherwise.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // A small box of a smooth field with an empty corner.
    const int32_t dims[3] = {9, 7, 6};
    // 9 * 7 * 6 = 378 voxels, which fits the prefix's 16-bit count.
    const int64_t n = int64_t(dims[0]) * dims[1] * dims[2];
    std::vector<float> field(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // x varies fastest, so index i = x + 9 * (y + 7 * z); columns x < 2 form the zero corner.
        const int64_t x = i % dims[0], y = (i / dims[0]) % dims[1], z = i / (dims[0] * dims[1]);
        field[static_cast<size_t>(i)] =
            x < 2 ? 0.0f : std::sin(0.5f * x) * std::cos(0.3f * y) + 0.2f * z;
    }
    const std::vector<float> ramp = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f};

    CIRUtils::SGCompressor<1> one(1, nullptr, nullptr);
    CIRUtils::SGCompressor<3> three(1, nullptr, nullptr);
    CIRUtils::ByteArray s;
    CIRUtils::ChannelEncoding e;
    // Chaining with && stops all later compressing and writing after the first failure.
    bool ok = true;

    e.zones = 1;
    e.bits = 20;
    ok = ok && one.compressChannel(ramp.data(), 8, e, s) && writeSeed(dir, "raw", false, 8, s);
    const std::vector<float> twos(5, 2.0f);
    ok = ok && one.compressChannel(twos.data(), 5, e, s) && writeSeed(dir, "constant", false, 5, s);
    e.bits = 12;
    ok = ok && one.compressChannel(ramp.data(), 8, e, s) &&
         writeSeed(dir, "quantised-fixed-width", false, 8, s);
    e.bits = 16;
    ok = ok && one.compressChannel(field.data(), n, e, s) &&
         writeSeed(dir, "quantised-coded", false, n, s);
    e.deltaOrder = 2;
    ok = ok && three.compressChannel3(field.data(), dims, e, s) &&
         writeSeed(dir, "box-quantised", true, n, s);
    e.deltaOrder = 1;
    e.zones = 3;
    ok = ok && one.compressChannel3(field.data(), dims, e, s) &&
         writeSeed(dir, "zoned", false, n, s);
    // The same zoned encoding is written again, this time with tag 0x03 instead of the default
    // 0x02.
    ok = ok && three.compressChannel3(field.data(), dims, e, s) &&
         writeSeed(dir, "box-zoned-fc03", true, n, s, 0x03);
    e.bits = 20;
    // Bits go back to 20 with two zones for the raw zoned box seed.
    e.zones = 2;
    ok = ok && three.compressChannel3(field.data(), dims, e, s) &&
         writeSeed(dir, "box-zoned-raw", true, n, s);
    if (!ok) {
        std::fprintf(stderr, "could not write the seeds to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
