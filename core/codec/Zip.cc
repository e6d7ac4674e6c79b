#include "core/codec/Zip.h"

#include "core/util/Report.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace CIRUtils {

namespace {

/// Largest piece of a buffer handed to zlib at once; its counters are 32-bit.
constexpr uint32_t kZlibChunk = uint32_t(1) << 30;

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
                   ZipStrategy strategy)
{
    out.setSize(0, nullptr, true);
    if (size < 0 || (src == nullptr && size > 0) || level < -1 || level > 9 || chunk == 0) {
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
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(inLeft, chunk));
            zs.next_in = const_cast<Bytef*>(in_next);
            zs.avail_in = n;
            in_next += n;
            inLeft -= n;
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
zipDeflate(const void* src, int64_t size, ByteArray& out, int level, ZipStrategy strategy)
{
    return internal::zipDeflateInChunks(src, size, out, level, kZlibChunk, strategy);
}

} // namespace CIRUtils
