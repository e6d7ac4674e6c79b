// SHA-256 of byte buffers, for fingerprints of decoded channels.
#ifndef NEX_TOOLS_COMMON_SHA256_H
#define NEX_TOOLS_COMMON_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace nextools {

class Sha256
{
public:
    Sha256();
    void update(const void* data, size_t size);
    /// The digest as 64 lower-case hex digits; the object must not be updated afterwards.
    std::string hexDigest();

private:
    void block(const uint8_t* p);

    uint32_t mState[8];
    uint8_t mBuffer[64];
    size_t mBuffered = 0;
    uint64_t mLength = 0;
};

/// SHA-256 of one buffer as hex.
std::string sha256Hex(const void* data, size_t size);

} // namespace nextools

#endif
