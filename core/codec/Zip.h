// zlib streams (RFC 1950) in memory: one-call inflation into a buffer of known size, and
// deflation into a byte array.
//
// zlib counts sizes in 32 bits; both directions feed it in chunks, so buffers above 4 GiB
// behave exactly as small ones do.
#ifndef NEX_CORE_CODEC_ZIP_H
#define NEX_CORE_CODEC_ZIP_H

#include "core/util/CirArray.h"

#include <cstdint>

namespace CIRUtils {

/// Inflates the zlib stream in src[0, srcSize) into dst[0, dstSize). True when the stream
/// ends and its inflated data fits in dstSize bytes (bytes after the stream's end are
/// ignored). Otherwise logs "[ERROR] Decompressing Zip (%d)\n" with zlib's code (0 when the
/// destination is full or the stream is cut short) and returns false; dst may be partly
/// written. inflatedSize, when given, receives the number of bytes written to dst.
bool zipInflate(const void* src, int64_t srcSize, void* dst, int64_t dstSize,
                int64_t* inflatedSize = nullptr);

/// How deflate looks for repeats. Both give ordinary zlib streams that any inflater reads.
enum class ZipStrategy
{
    /// zlib's default: matches at any distance within the window.
    STRATEGY_DEFAULT,
    /// Runs of one byte only (zlib's Z_RLE): several times faster on data that holds long
    /// runs and noise, such as bit planes, where distant matches are rare anyway.
    STRATEGY_RUNS,
};

/// Replaces out's contents with a zlib stream of src[0, size) at the given level (-1 to 9).
/// False, with a logged "[ERROR] Compressing Zip (%d)\n", on bad arguments or when memory
/// runs out; out is then empty.
///
/// pieceBytes > 0 takes the data as pieces of that many bytes (the last may be shorter) that
/// differ in kind, such as bit planes: a piece of 4 KB or more whose bytes look like noise is
/// stored as it is, in blocks of its own, instead of being searched. Deflate cannot shrink
/// noise and spends most of its time on it; the stream stays one that any inflater reads.
bool zipDeflate(const void* src, int64_t size, ByteArray& out, int level = 6,
                ZipStrategy strategy = ZipStrategy::STRATEGY_DEFAULT, int64_t pieceBytes = 0);

namespace internal {

/// zipInflate and zipDeflate with at most chunk bytes handed to zlib per buffer at a time.
bool zipInflateInChunks(const void* src, int64_t srcSize, void* dst, int64_t dstSize,
                        int64_t* inflatedSize, uint32_t chunk);
bool zipDeflateInChunks(const void* src, int64_t size, ByteArray& out, int level, uint32_t chunk,
                        ZipStrategy strategy = ZipStrategy::STRATEGY_DEFAULT, int64_t pieceBytes = 0);

} // namespace internal

} // namespace CIRUtils

#endif
