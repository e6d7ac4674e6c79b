#include "core/codec/Zip.h"

#include "core/util/Report.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace CIRUtils {

namespace {

/// Largest piece of a buffer handed to zlib at once; its counters are 32-bit.
constexpr uint32_t kZlibChunk = uint32_t(1) << 30;

/// Pieces below this size are always searched: a stored block costs 5 bytes of its own.
constexpr uint64_t kSmallestStoredPiece = 4096;

bool
inflateFailed(int code)
{
    report("[ERROR] Decompressing Zip (%d)\n", code);
    return false;
}

bool
deflateFailed(ByteArray& out, int code)
{
    out.setSize(0, nullptr, true);
    report("[ERROR] Compressing Zip (%d)\n", code);
    return false;
}

/// Whether bytes [p, p + n) look like noise: an order-0 entropy of at least 7.8 bits a byte.
/// Deflate cannot make such bytes smaller, only spend time trying; byte runs would show as a
/// byte far more frequent than the rest.
bool
looksLikeNoise(const Bytef* p, uint64_t n)
{
    if (n < kSmallestStoredPiece) return false;
    // Every third byte (a step prime to the word sizes, so every byte of a word is seen)
    // estimates the entropy closely enough for pieces of this size. Three tables, so that
    // neighbouring equal bytes do not wait on one counter.
    uint32_t counts[3][256] = {};
    uint64_t i = 0;
    for (; i + 9 <= n; i += 9) {
        ++counts[0][p[i]];
        ++counts[1][p[i + 3]];
        ++counts[2][p[i + 6]];
    }
    for (; i < n; i += 3) ++counts[0][p[i]];
    double total = 0;
    for (int b = 0; b < 256; ++b) total += static_cast<double>(counts[0][b]) + counts[1][b] + counts[2][b];
    double bits = 0;
    for (int b = 0; b < 256; ++b) {
        const double c = static_cast<double>(counts[0][b]) + counts[1][b] + counts[2][b];
        if (c > 0) bits -= c * std::log2(c / total);
    }
    return bits >= 7.8 * total;
}

} // namespace

namespace internal {

bool
zipInflateInChunks(const void* src, int64_t srcSize, void* dst, int64_t dstSize,
                   int64_t* inflatedSize, uint32_t chunk)
{
    if (inflatedSize != nullptr) *inflatedSize = 0;
    if (srcSize < 0 || dstSize < 0 || chunk == 0 || (src == nullptr && srcSize > 0) ||
        (dst == nullptr && dstSize > 0)) {
        return inflateFailed(Z_STREAM_ERROR);
    }
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    int r = inflateInit(&zs);
    if (r != Z_OK) return inflateFailed(r);

    // What has not been handed to zlib yet.
    const Bytef* in_next = static_cast<const Bytef*>(src);
    uint64_t inLeft = static_cast<uint64_t>(srcSize);
    Bytef* out_next = static_cast<Bytef*>(dst);
    uint64_t outLeft = static_cast<uint64_t>(dstSize);
    // zlib refuses a null output pointer even with no room behind it; an empty destination
    // is still a fair one for an empty stream.
    Bytef none = 0;
    zs.next_out = out_next != nullptr ? out_next : &none;
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(inLeft, chunk));
            zs.next_in = const_cast<Bytef*>(in_next);
            zs.avail_in = n;
            in_next += n;
            inLeft -= n;
        }
        if (zs.avail_out == 0 && outLeft > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outLeft, chunk));
            zs.next_out = out_next;
            zs.avail_out = n;
            out_next += n;
            outLeft -= n;
        }
        r = inflate(&zs, Z_SYNC_FLUSH);
        if (r == Z_BUF_ERROR) {
            // This piece moved nothing. One call over the whole buffers reports that only
            // when nothing moved at all; otherwise it ended here with Z_OK.
            const bool moved = inLeft + zs.avail_in < static_cast<uint64_t>(srcSize) ||
                               outLeft + zs.avail_out < static_cast<uint64_t>(dstSize);
            if (moved) r = Z_OK;
            break;
        }
        if (r != Z_OK) break;
        // Stop where one call over the whole buffers would have stopped: input used up or
        // destination full, with nothing left to hand over.
        const bool moreIn = zs.avail_in == 0 && inLeft > 0;
        const bool moreOut = zs.avail_out == 0 && outLeft > 0;
        if (!moreIn && !moreOut) break;
    }
    if (inflatedSize != nullptr) {
        *inflatedSize =
            dstSize - static_cast<int64_t>(outLeft) - static_cast<int64_t>(zs.avail_out);
    }
    inflateEnd(&zs);
    if (r != Z_STREAM_END) return inflateFailed(r);
    return true;
}

bool
zipDeflateInChunks(const void* src, int64_t size, ByteArray& out, int level, uint32_t chunk,
                   ZipStrategy strategy, int64_t pieceBytes)
{
    out.setSize(0, nullptr, true);
    if (size < 0 || (src == nullptr && size > 0) || level < -1 || level > 9 || chunk == 0 || pieceBytes < 0) {
        return deflateFailed(out, Z_STREAM_ERROR);
    }
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    const int zStrategy = strategy == ZipStrategy::STRATEGY_RUNS ? Z_RLE : Z_DEFAULT_STRATEGY;
    int r = deflateInit2(&zs, level, Z_DEFLATED, /*windowBits=*/15, /*memLevel=*/8, zStrategy);
    if (r != Z_OK) return deflateFailed(out, r);

    const uLong bound = deflateBound(&zs, static_cast<uLong>(size));
    if (!out.setSize(static_cast<int64_t>(bound), nullptr, true)) {
        deflateEnd(&zs);
        return deflateFailed(out, Z_MEM_ERROR);
    }
    const Bytef* in_next = static_cast<const Bytef*>(src);
    uint64_t inLeft = static_cast<uint64_t>(size);
    int64_t outPos = 0; // bytes of out handed to zlib so far
    // Pieces: the level in use, the one the next piece wants (kNoChange once it is in use),
    // and the bytes of the current piece not yet handed over. A level is changed only when
    // zlib holds no input, so that each piece is compressed wholly at its own level.
    constexpr int kNoChange = -2;
    int levelInUse = level;
    int nextLevel = kNoChange;
    uint64_t pieceLeft = 0;
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0 && nextLevel == kNoChange) {
            if (pieceBytes > 0 && pieceLeft == 0) {
                pieceLeft = std::min<uint64_t>(inLeft, static_cast<uint64_t>(pieceBytes));
                const int wanted = looksLikeNoise(in_next, pieceLeft) ? 0 : level;
                if (wanted != levelInUse) nextLevel = wanted;
            }
            if (nextLevel == kNoChange) {
                uint64_t n = std::min<uint64_t>(inLeft, chunk);
                if (pieceBytes > 0) {
                    n = std::min(n, pieceLeft);
                    pieceLeft -= n;
                }
                zs.next_in = const_cast<Bytef*>(in_next);
                zs.avail_in = static_cast<uint32_t>(n);
                in_next += n;
                inLeft -= n;
            }
        }
        if (zs.avail_out == 0) {
            if (outPos == out.count) {
                // The bound holds for one pass; grow all the same rather than fail.
                if (!out.setSize(out.count + out.count / 2 + 64, nullptr, true)) {
                    deflateEnd(&zs);
                    return deflateFailed(out, Z_MEM_ERROR);
                }
            }
            const uint32_t n = static_cast<uint32_t>(
                std::min<uint64_t>(static_cast<uint64_t>(out.count - outPos), chunk));
            zs.next_out = reinterpret_cast<Bytef*>(out.data + outPos);
            zs.avail_out = n;
            outPos += n;
        }
        if (nextLevel != kNoChange) {
            // Ends the block of the last piece; wants more room when that block does not fit.
            r = deflateParams(&zs, nextLevel, zStrategy);
            if (r == Z_OK) {
                levelInUse = nextLevel;
                nextLevel = kNoChange;
                continue;
            }
            if (r == Z_BUF_ERROR && zs.avail_out == 0) continue;
            deflateEnd(&zs);
            return deflateFailed(out, r);
        }
        r = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            deflateEnd(&zs);
            return deflateFailed(out, r);
        }
    }
    const int64_t written = outPos - static_cast<int64_t>(zs.avail_out);
    deflateEnd(&zs);
    out.setSize(written, nullptr, true);
    return true;
}

} // namespace internal

bool
zipInflate(const void* src, int64_t srcSize, void* dst, int64_t dstSize, int64_t* inflatedSize)
{
    return internal::zipInflateInChunks(src, srcSize, dst, dstSize, inflatedSize, kZlibChunk);
}

bool
zipDeflate(const void* src, int64_t size, ByteArray& out, int level, ZipStrategy strategy, int64_t pieceBytes)
{
    return internal::zipDeflateInChunks(src, size, out, level, kZlibChunk, strategy, pieceBytes);
}

} // namespace CIRUtils
