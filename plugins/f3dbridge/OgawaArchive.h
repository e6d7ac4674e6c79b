// A bounded reader of the Ogawa container.
//
// Layout (all integers little-endian):
//   header   "Ogawa", a frozen byte (0xff once the writer finished), version 0x00 0x01,
//            the 64-bit position of the root group
//   group    64-bit child count n, then n 64-bit entries: a group position, or a data
//            position with the top bit set; position 0 is the empty group (or empty data)
//   data     64-bit byte count, then the bytes
//
// Every position and size is checked against the file's size before it is used, and nothing
// is allocated for more than the file can hold. Reads go through pread, so several threads
// may read one archive at once.
#ifndef NEX_PLUGINS_F3DBRIDGE_OGAWAARCHIVE_H
#define NEX_PLUGINS_F3DBRIDGE_OGAWAARCHIVE_H

#include "plugins/f3dbridge/F3dFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace f3d {
namespace detail {

/// The first eight bytes of a finished archive of the only version there is.
constexpr unsigned char kOgawaMagic[8] = {'O', 'g', 'a', 'w', 'a', 0xff, 0x00, 0x01};
constexpr int kOgawaHeaderSize = 16;

class OgawaArchive
{
public:
    /// Top bit of a child entry: the entry is data, not a group.
    static constexpr uint64_t kDataBit = uint64_t{1} << 63;

    struct Span
    {
        uint64_t offset = 0; ///< of the first byte (after the byte count)
        uint64_t size = 0;
    };

    OgawaArchive() = default;
    ~OgawaArchive();
    OgawaArchive(const OgawaArchive&) = delete;
    OgawaArchive& operator=(const OgawaArchive&) = delete;

    /// Opens path and checks its header (magic, version, finished, root inside the file).
    bool open(const std::string& path, Error& error);

    uint64_t fileSize() const { return mSize; }
    uint64_t rootGroup() const { return mRoot; }

    static bool isGroup(uint64_t entry) { return (entry & kDataBit) == 0; }

    /// The child entries of the group at pos; the empty group (pos 0) has none.
    bool readGroup(uint64_t pos, std::vector<uint64_t>& children, Error& error) const;
    /// Where the bytes of the data of a child entry lie; the empty data (position 0) is empty.
    bool dataSpan(uint64_t entry, Span& span, Error& error) const;
    /// Reads size bytes at offset into dst; the range must lie within the file.
    bool read(uint64_t offset, uint64_t size, void* dst, Error& error) const;

private:
    int mFd = -1;
    uint64_t mSize = 0;
    uint64_t mRoot = 0;
};

} // namespace detail
} // namespace f3d

#endif
