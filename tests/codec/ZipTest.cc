// The zip wrapper: one-call inflation into a destination of known size (exact fits, too small
// by one, cut and damaged streams), the same results whatever the pieces zlib is fed in, and
// deflation that zlib itself reads back, also of data in pieces of noise and runs.
#include "core/codec/Zip.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using CIRUtils::ByteArray;
using CIRUtils::zipDeflate;
using CIRUtils::ZipStrategy;
using CIRUtils::zipInflate;

namespace {

// Builds n deterministic bytes for a seed by appending whole words from the list, and after
// roughly one word in seven a random byte. The final resize cuts the last word, so the result is
// exactly n bytes long.
std::vector<uint8_t>
sampleData(size_t n, uint32_t seed)
{
    // Words from a small vocabulary: compressible, but not trivially.
    static const char* const words[] = {"smoke ",    "fuel ", "temperature ",
                                        "velocity ", "42 ",   "\n"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char* w = words[rng() % 6];
        v.insert(v.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) v.push_back(static_cast<uint8_t>(rng()));
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t>
zlibCompress(const std::vector<uint8_t>& data)
{
    // compressBound is zlib's worst-case output size for this input, so compress2 at level 6
    // cannot run out of room. size then becomes the real stream length, and the vector is trimmed
    // to it.
    uLongf size = compressBound(data.size());
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

/// What zlib's own uncompress gives back from a stream of size bytes (empty, with a failure,
/// when it does not end well or holds more).
std::vector<uint8_t>
zlibUncompress(const ByteArray& stream, size_t size)
{
    // One byte more than expected, so a stream holding extra data cannot match the original. It
    // either fills the spare byte or fails with a buffer error, which empties the result.
    std::vector<uint8_t> back(size + 1);
    uLongf backSize = back.size();
    const int r = uncompress(back.data(), &backSize, reinterpret_cast<const Bytef*>(stream.data),
                             static_cast<uLong>(stream.count));
    EXPECT_EQ(r, Z_OK);
    back.resize(r == Z_OK ? backSize : 0);
    return back;
}

/// What a single inflate call over the whole buffers returns, and how much it writes.
int
oneCallInflate(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, int64_t* written)
{
    z_stream zs;
    // Zeroing leaves zalloc, zfree and opaque null, which tells zlib to use its default allocator.
    std::memset(&zs, 0, sizeof(zs));
    inflateInit(&zs);
    // Gives next_out a real address even when the destination is empty; avail_out stays 0, so
    // nothing is written there.
    uint8_t none = 0;
    zs.next_in = const_cast<Bytef*>(src.data());
    zs.avail_in = static_cast<uInt>(src.size());
    zs.next_out = dst.empty() ? &none : dst.data();
    zs.avail_out = static_cast<uInt>(dst.size());
    // One call with both whole buffers is the reference. Z_STREAM_END means the stream finished
    // and was checked; any other code means it stopped short, and that same code is what the
    // wrapper is expected to print.
    const int r = inflate(&zs, Z_SYNC_FLUSH);
    *written = static_cast<int64_t>(zs.total_out);
    inflateEnd(&zs);
    return r;
}

std::string
inflateMessage(int code)
{
    // The exact diagnostic line the wrapper prints on an inflate failure, carrying zlib's return
    // code.
    return "[ERROR] Decompressing Zip (" + std::to_string(code) + ")\n";
}

// ---------------------------------------------------------------------------------------------
// Inflation

TEST(ZipInflate, exactSizeSucceedsLargerLeavesTheRestAndOneByteShortFailsWithTheMessage)
{
    const std::vector<uint8_t> data = sampleData(50000, 1);
    const std::vector<uint8_t> zipped = zlibCompress(data);

    // Collects diagnostics for the rest of the test, so the counts below cover all three calls.
    nextest::OutputCapture capture;
    std::vector<uint8_t> exact(data.size());
    int64_t written = -1;
    // written reports how many bytes were produced; it starts at -1 so an unset value shows.
    EXPECT_TRUE(zipInflate(zipped.data(), zipped.size(), exact.data(), exact.size(), &written));
    EXPECT_EQ(exact, data);
    EXPECT_EQ(written, int64_t(data.size()));
    EXPECT_TRUE(capture.diagnostics().empty());

    // The 0xEE fill shows the 16 spare bytes are left untouched, and written still counts only the
    // 50000 real bytes.
    std::vector<uint8_t> larger(data.size() + 16, 0xEE);
    EXPECT_TRUE(zipInflate(zipped.data(), zipped.size(), larger.data(), larger.size(), &written));
    EXPECT_EQ(written, int64_t(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), larger.begin()));
    EXPECT_EQ(larger.back(), 0xEE);

    // With 49999 bytes of room, inflate fills the destination before the stream ends and returns
    // Z_OK rather than Z_STREAM_END. That is why the expected message carries code 0. The written
    // pointer is left out here.
    std::vector<uint8_t> shortByOne(data.size() - 1);
    EXPECT_FALSE(zipInflate(zipped.data(), zipped.size(), shortByOne.data(), shortByOne.size()));
    EXPECT_EQ(capture.count(inflateMessage(Z_OK)), 1) << "the destination filled up";
}

TEST(ZipInflate, garbageAndBadArgumentsFailWithTheMessage)
{
    nextest::OutputCapture capture;
    std::vector<uint8_t> dst(100);
    // These bytes are not a valid zlib stream, which the wrapper reports as Z_DATA_ERROR.
    const std::vector<uint8_t> garbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_FALSE(zipInflate(garbage.data(), garbage.size(), dst.data(), dst.size()));
    EXPECT_EQ(capture.count(inflateMessage(Z_DATA_ERROR)), 1);

    // A negative source size, a negative destination size and a null source each fail before any
    // data is read. All three report Z_STREAM_ERROR, three messages in all.
    EXPECT_FALSE(zipInflate(garbage.data(), -1, dst.data(), dst.size()));
    EXPECT_FALSE(zipInflate(garbage.data(), garbage.size(), dst.data(), -5));
    EXPECT_FALSE(zipInflate(nullptr, 10, dst.data(), dst.size()));
    EXPECT_EQ(capture.count(inflateMessage(Z_STREAM_ERROR)), 3);
}

TEST(ZipInflate, emptyStreamFitsAnEmptyDestination)
{
    // Even empty input compresses to a non-empty stream, and it must inflate into a null
    // destination of size 0 with written set to 0.
    const std::vector<uint8_t> zipped = zlibCompress({});
    int64_t written = -1;
    EXPECT_TRUE(zipInflate(zipped.data(), zipped.size(), nullptr, 0, &written));
    EXPECT_EQ(written, 0);
}

// One inflate scenario: a name used in failure messages, the compressed input, and the room given
// for output.
struct InflateCase
{
    std::string name;
    std::vector<uint8_t> src;
    size_t dstSize;
};

std::vector<InflateCase>
inflateCases()
{
    const std::vector<uint8_t> data = sampleData(20000, 2);
    const std::vector<uint8_t> zipped = zlibCompress(data);
    // Destination sizes around the true 20000: exact, 1000 spare, one short, only 10 bytes, none
    // at all, plus an empty input.
    std::vector<InflateCase> cases = {
        {"exact", zipped, data.size()},
        {"larger", zipped, data.size() + 1000},
        {"shortByOne", zipped, data.size() - 1},
        {"muchTooSmall", zipped, 10},
        {"noRoom", zipped, 0},
        {"noInput", {}, 100},
    };
    // Three bytes after a complete stream; the reference call decides whether they count as a
    // failure.
    std::vector<uint8_t> trailing = zipped;
    trailing.insert(trailing.end(), {1, 2, 3});
    cases.push_back({"bytesAfterTheEnd", trailing, data.size()});
    // Cuts inside the header (1 and 2 bytes), early in the data (50), halfway, and at 4 and 1
    // bytes before the end, which drop all or part of the 4-byte checksum.
    for (size_t cut : {size_t(1), size_t(2), size_t(50), zipped.size() / 2, zipped.size() - 4,
                       zipped.size() - 1}) {
        cases.push_back({"cutAt" + std::to_string(cut),
                         std::vector<uint8_t>(zipped.begin(), zipped.begin() + cut), data.size()});
    }
    std::vector<uint8_t> damaged = zipped;
    // Flips bits in a middle byte, so the damage is inside the compressed data.
    damaged[zipped.size() / 3] ^= 0x5A;
    cases.push_back({"damaged", damaged, data.size()});
    std::vector<uint8_t> badCheck = zipped;
    // Changes only the stored checksum, so decoding succeeds until the final check.
    badCheck.back() ^= 1;
    cases.push_back({"badChecksum", badCheck, data.size()});
    return cases;
}

// zlib counts in 32 bits, so large buffers are fed in pieces; the outcome must be the one of a
// single call over whole buffers, however small the pieces.
TEST(ZipInflate, feedingInPiecesGivesTheResultOfOneCall)
{
    for (const InflateCase& c : inflateCases()) {
        std::vector<uint8_t> reference(c.dstSize);
        int64_t refWritten = 0;
        const int code = oneCallInflate(c.src, reference, &refWritten);
        // Chunk sizes run from single bytes to 1 << 30, which exceeds every buffer here, so that
        // last one is a single pass.
        for (uint32_t chunk : {1u, 2u, 3u, 7u, 64u, 4096u, 1u << 30}) {
            nextest::OutputCapture capture;
            std::vector<uint8_t> dst(c.dstSize);
            int64_t written = -1;
            // An empty input is passed as a null pointer, as a caller with no data would pass it.
            const bool ok = CIRUtils::internal::zipInflateInChunks(
                c.src.empty() ? nullptr : c.src.data(), c.src.size(), dst.data(), dst.size(),
                &written, chunk);
            // The wrapper must succeed exactly when the reference reached Z_STREAM_END, and must
            // report the same byte count either way.
            EXPECT_EQ(ok, code == Z_STREAM_END) << c.name << " chunk " << chunk;
            EXPECT_EQ(written, refWritten) << c.name << " chunk " << chunk;
            if (code == Z_STREAM_END) {
                EXPECT_EQ(dst, reference) << c.name << " chunk " << chunk;
                EXPECT_TRUE(capture.diagnostics().empty()) << c.name;
            } else {
                // On failure the message must carry the reference's code exactly once per chunk
                // size, so splitting the input never changes which error is seen.
                EXPECT_EQ(capture.count(inflateMessage(code)), 1) << c.name << " chunk " << chunk;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Deflation

TEST(ZipDeflate, streamsInflateBackWithZlibAtEveryLevelAndPieceSize)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
        const std::vector<uint8_t> data = sampleData(size, static_cast<uint32_t>(size) + 3);
        // Level -1 is zlib's default level; 0 stores without compressing; 9 is the strongest.
        for (int level : {-1, 0, 1, 6, 9}) {
            for (uint32_t chunk : {5u, 777u, 1u << 30}) {
                for (ZipStrategy strategy : {ZipStrategy::STRATEGY_DEFAULT, ZipStrategy::STRATEGY_RUNS}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " level " << level << " chunk "
                                                    << chunk << " strategy " << static_cast<int>(strategy));
                    ByteArray out;
                    // Starting with one byte already in out shows the deflate output replaces the
                    // old contents rather than appending to them.
                    ASSERT_TRUE(out.append('x')) << "old contents are replaced";
                    ASSERT_TRUE(CIRUtils::internal::zipDeflateInChunks(
                        data.empty() ? nullptr : data.data(), data.size(), out, level, chunk, strategy));
                    // zlib's own uncompress must give the original back, whatever the level, chunk
                    // size or strategy.
                    EXPECT_EQ(zlibUncompress(out, size), data);
                }
            }
        }
        // The public call with its default arguments, read back by the wrapper's own inflate.
        ByteArray out;
        ASSERT_TRUE(zipDeflate(data.data(), data.size(), out));
        std::vector<uint8_t> back(size);
        EXPECT_TRUE(zipInflate(out.data, out.count, back.data(), back.size()));
        EXPECT_EQ(back, data);
    }
}

TEST(ZipDeflate, piecesOfNoiseAndRunsInflateBackAndAreNoLarger)
{
    // Pieces as bit planes give them: noise, long runs with a rare other byte, noise, text,
    // and a short last piece of noise.
    constexpr size_t kPiece = 20000;
    // The buffer is 87000 bytes: 20000 of noise, 20000 of zeros with a random byte wherever i is a
    // multiple of 997, 20000 more of noise, 20000 of text, and 7000 of noise.
    std::mt19937 rng(11);
    std::vector<uint8_t> data;
    for (int i = 0; i < 2 * static_cast<int>(kPiece); ++i) {
        const bool noise = i < static_cast<int>(kPiece);
        data.push_back(noise ? static_cast<uint8_t>(rng()) : (i % 997 == 0 ? static_cast<uint8_t>(rng()) : 0));
    }
    for (size_t i = 0; i < kPiece; ++i) data.push_back(static_cast<uint8_t>(rng()));
    const std::vector<uint8_t> text = sampleData(kPiece, 5);
    data.insert(data.end(), text.begin(), text.end());
    for (size_t i = 0; i < 7000; ++i) data.push_back(static_cast<uint8_t>(rng()));

    ByteArray whole;
    // The whole buffer compressed in one piece is the size that every split below is measured
    // against.
    ASSERT_TRUE(zipDeflate(data.data(), data.size(), whole, 6, ZipStrategy::STRATEGY_RUNS));
    // Pieces below the size worth storing, one piece for everything, pieces as laid out.
    for (int64_t piece : {int64_t(1), int64_t(1) << 40, static_cast<int64_t>(kPiece)}) {
        // Small chunks also leave zlib without room when a piece changes the level.
        for (uint32_t chunk : {5u, 777u, 1u << 30}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " chunk " << chunk);
            ByteArray out;
            ASSERT_TRUE(CIRUtils::internal::zipDeflateInChunks(data.data(), data.size(), out, 6, chunk,
                                                               ZipStrategy::STRATEGY_RUNS, piece));
            ASSERT_EQ(zlibUncompress(out, data.size()), data);
            // Noise stored costs its bytes and a few of each block; runs still shrink.
            EXPECT_LE(out.count, whole.count + whole.count / 100 + 64);
            // 3 * 20000 + 7000 = 67000 is the three noise pieces plus 20000, so the zero runs and
            // the text must still compress.
            EXPECT_LT(out.count, static_cast<int64_t>(3 * kPiece + 7000));
        }
    }
    nextest::OutputCapture capture;
    ByteArray out;
    // A piece size of -1 is rejected with Z_STREAM_ERROR and its message.
    EXPECT_FALSE(zipDeflate(data.data(), data.size(), out, 6, ZipStrategy::STRATEGY_RUNS, -1));
    EXPECT_EQ(capture.count("[ERROR] Compressing Zip (" + std::to_string(Z_STREAM_ERROR) + ")\n"), 1);
}

TEST(ZipDeflate, badArgumentsFailWithTheMessageAndEmptyTheOutput)
{
    nextest::OutputCapture capture;
    const uint8_t data[4] = {1, 2, 3, 4};
    ByteArray out;
    ASSERT_TRUE(out.append('x'));
    // Level 10 is outside zlib's range of -1 to 9. The failure also empties out, dropping the 'x'
    // placed there.
    EXPECT_FALSE(zipDeflate(data, sizeof(data), out, 10));
    EXPECT_EQ(out.count, 0);
    EXPECT_FALSE(zipDeflate(data, -1, out));
    // Together with the negative size on the line above, these make three Z_STREAM_ERROR messages.
    EXPECT_FALSE(zipDeflate(nullptr, 4, out));
    EXPECT_EQ(capture.count("[ERROR] Compressing Zip (" + std::to_string(Z_STREAM_ERROR) + ")\n"),
              3);
}

} // namespace
