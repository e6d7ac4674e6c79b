/*
 * Gives bounded access to an Ogawa archive through a read-only descriptor and the file size taken
 * when it is opened. open checks the header step by step and stores the root position. After that,
 * read, readGroup and dataSpan serve every lookup, and each checks offsets against mSize before
 * touching the file. Failures fill the caller's Error with a code and message and return false.
 * open must succeed first, since the other methods rely on mFd and mSize.
 */
#include "plugins/f3dbridge/OgawaArchive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace f3d {
namespace detail {

namespace {

// Assembles eight bytes with p[0] least significant. The loop starts at p[7] and shifts each
// earlier byte in below it, so bytes 10 00 00 00 00 00 00 00 give 16.
uint64_t
loadLE64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool
damaged(Error& error, const std::string& message)
{
    error.code = ErrorCode::kDamaged;
    error.message = message;
    return false;
}

} // namespace

OgawaArchive::~OgawaArchive()
{
    if (mFd >= 0) ::close(mFd);
}

bool
OgawaArchive::open(const std::string& path, Error& error)
{
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mFd < 0) {
        error.code = ErrorCode::kCannotOpen;
        error.message = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Only regular files are accepted, since st_size must give the true length for every later
    // bounds check.
    if (::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error.code = ErrorCode::kCannotOpen;
        error.message = "is not a regular file";
        return false;
    }
    mSize = static_cast<uint64_t>(st.st_size);
    if (mSize < kOgawaHeaderSize) {
        return damaged(error, "is cut short: " + std::to_string(mSize) +
                                  " bytes, fewer than the 16 of an Ogawa header");
    }
    unsigned char header[kOgawaHeaderSize];
    if (!read(0, sizeof header, header, error)) return false;
    // Only the five letters are compared here. The frozen byte and the version are checked
    // separately, so each gets its own error.
    if (std::memcmp(header, kOgawaMagic, 5) != 0) {
        error.code = ErrorCode::kNotField3D;
        error.message = "is not an Ogawa archive";
        return false;
    }
    // The version is read as a big-endian pair: bytes 0x00 0x02 report version 2.
    if (header[6] != kOgawaMagic[6] || header[7] != kOgawaMagic[7]) {
        error.code = ErrorCode::kUnsupported;
        error.message = "is an Ogawa archive of version " + std::to_string(header[6] * 256 + header[7]) +
                        "; only version 1 is known";
        return false;
    }
    mRoot = loadLE64(header + 8);
    if (header[5] != kOgawaMagic[5]) {
        // The writer sets this byte last: the archive was never finished.
        return damaged(error, "is an unfinished Ogawa archive (its writer never completed it)");
    }
    // The root must be a group entry rather than data, must lie past the header, and must leave 8
    // bytes for its child count. mSize is at least 16 here, so mSize - 8 cannot wrap.
    if (mRoot == 0 || (mRoot & kDataBit) != 0 || mRoot < kOgawaHeaderSize || mRoot > mSize - 8) {
        return damaged(error, "has no root group inside the file (root at offset " + std::to_string(mRoot) +
                                  ", file of " + std::to_string(mSize) + " bytes)");
    }
    return true;
}

bool
OgawaArchive::read(uint64_t offset, uint64_t size, void* dst, Error& error) const
{
    // Size is checked against mSize - offset only once offset is known to lie within the file,
    // which avoids the overflow of offset + size. For example, offset 10 and size 10 in a 16-byte
    // file fail because 10 exceeds 6.
    if (offset > mSize || size > mSize - offset) {
        return damaged(error, "is cut short: " + std::to_string(size) + " bytes at offset " +
                                  std::to_string(offset) + " lie beyond its end (" + std::to_string(mSize) +
                                  " bytes)");
    }
    unsigned char* out = static_cast<unsigned char*>(dst);
    while (size > 0) {
        // Each pread asks for at most 1 GiB, and a short read just advances the loop.
        const size_t chunk = size > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(size);
        const ssize_t n = ::pread(mFd, out, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the file ended before the range did, for instance when it shrank after
        // fstat.
        if (n <= 0) {
            return damaged(error, std::string("could not be read at offset ") + std::to_string(offset) +
                                      (n < 0 ? std::string(": ") + std::strerror(errno)
                                             : std::string(": the file ended early")));
        }
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

bool
OgawaArchive::readGroup(uint64_t pos, std::vector<uint64_t>& children, Error& error) const
{
    children.clear();
    // Position 0 is the empty group: it succeeds with no children.
    if (pos == 0) return true;
    if (pos < kOgawaHeaderSize || pos > mSize || mSize - pos < 8) {
        return damaged(error, "has a group at offset " + std::to_string(pos) + " outside the file");
    }
    unsigned char count[8];
    if (!read(pos, 8, count, error)) return false;
    const uint64_t n = loadLE64(count);
    // The count is capped by how many 8-byte entries fit after it, so nothing larger than the file
    // is allocated. At pos 16 in a 64-byte file, room is (64 - 16 - 8) / 8 = 5.
    const uint64_t room = (mSize - pos - 8) / 8;
    if (n > room) {
        return damaged(error, "has a group at offset " + std::to_string(pos) + " of " + std::to_string(n) +
                                  " children, but the file has room for " + std::to_string(room));
    }
    if (n == 0) return true;
    try {
        children.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        error.code = ErrorCode::kOutOfMemory;
        error.message = "needs memory for a group of " + std::to_string(n) + " children";
        return false;
    }
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<size_t>(n) * 8);
    } catch (const std::bad_alloc&) {
        error.code = ErrorCode::kOutOfMemory;
        error.message = "needs memory for a group of " + std::to_string(n) + " children";
        return false;
    }
    if (!read(pos + 8, n * 8, bytes.data(), error)) return false;
    for (uint64_t i = 0; i < n; ++i) children[i] = loadLE64(bytes.data() + 8 * i);
    return true;
}

bool
OgawaArchive::dataSpan(uint64_t entry, Span& span, Error& error) const
{
    span = Span();
    // The data bit is cleared first, so the entry works with or without it. Position 0 gives an
    // empty span at offset 0.
    const uint64_t pos = entry & ~kDataBit;
    if (pos == 0) return true;
    if (pos < kOgawaHeaderSize || pos > mSize || mSize - pos < 8) {
        return damaged(error, "has data at offset " + std::to_string(pos) + " outside the file");
    }
    unsigned char count[8];
    if (!read(pos, 8, count, error)) return false;
    const uint64_t size = loadLE64(count);
    if (size > mSize - pos - 8) {
        return damaged(error, "is cut short: data of " + std::to_string(size) + " bytes at offset " +
                                  std::to_string(pos) + " runs past its end (" + std::to_string(mSize) +
                                  " bytes)");
    }
    span.offset = pos + 8;
    span.size = size;
    return true;
}

} // namespace detail
} // namespace f3d
