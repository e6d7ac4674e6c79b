/*
 * Computes SHA-256 digests in steps. update feeds bytes through a 64-byte buffer and hands each
 * full block to block, which mixes it into the eight-word state. hexDigest appends the padding and
 * the bit length through update itself, then prints the state. The state, buffer, buffered count
 * and total length carry over between calls, so the order is: update as often as needed, then
 * hexDigest once. sha256Hex runs these steps for a single buffer.
 */
#include "tools/common/Sha256.h"

#include <cstdio>
#include <cstring>

namespace nextools {
namespace {

// The 64 round constants, one added in each round of block.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t
rotr(uint32_t x, int n)
{
    // Callers pass only shifts between 2 and 25, so neither shift is by 0 or 32.
    return (x >> n) | (x << (32 - n));
}

} // namespace

Sha256::Sha256()
{
    // Every digest starts from this state; block adds into it and hexDigest prints it.
    const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(mState, init, sizeof(init));
}

void
Sha256::block(const uint8_t* p)
{
    uint32_t w[64];
    // The block's 64 bytes are read as 16 big-endian words, so bytes 00 01 02 03 give 0x00010203
    // on any host byte order.
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
               uint32_t(p[4 * i + 3]);
    }
    // Each of the other 48 schedule words comes from four earlier ones; unsigned sums wrap modulo
    // 2^32.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    uint32_t e = mState[4], f = mState[5], g = mState[6], h = mState[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + S1 + ch + kRound[i] + w[i];
        const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = S0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the round result to the incoming state chains each block onto all blocks before it.
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
    mState[4] += e;
    mState[5] += f;
    mState[6] += g;
    mState[7] += h;
}

void
Sha256::update(const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Counted before buffering, so the padding that hexDigest feeds through update raises it too;
    // hexDigest reads it before padding.
    mLength += size;
    while (size > 0) {
        // With nothing buffered, whole blocks are hashed straight from the input without a copy.
        if (mBuffered == 0 && size >= 64) {
            block(p);
            p += 64;
            size -= 64;
            continue;
        }
        // Otherwise the buffer is topped up. For example, with 10 bytes buffered and 100 given, 54
        // fill the buffer and it is hashed; the 46 left are fewer than 64, so they are buffered.
        const size_t take = size < 64 - mBuffered ? size : 64 - mBuffered;
        std::memcpy(mBuffer + mBuffered, p, take);
        mBuffered += take;
        p += take;
        size -= take;
        if (mBuffered == 64) {
            block(mBuffer);
            mBuffered = 0;
        }
    }
}

std::string
Sha256::hexDigest()
{
    const uint64_t bits = mLength * 8;
    const uint8_t one = 0x80, zero = 0;
    // The 0x80 byte, then zeros until 56 of the block's 64 bytes are filled, leaving room for the
    // 8-byte length. For example, 60 message bytes become 61 with 0x80, 3 zeros close that block,
    // and 56 more zeros follow.
    update(&one, 1);
    while (mBuffered != 56) update(&zero, 1);
    uint8_t len[8];
    // The length goes in big-endian; this update completes the last block, so mBuffered ends at 0.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(len, 8);
    char hex[65];
    // Each state word prints as 8 hex digits, most significant first; the size 9 leaves room for
    // snprintf's terminator, which lands at hex[64].
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", mState[i]);
    return std::string(hex, 64);
}

std::string
sha256Hex(const void* data, size_t size)
{
    Sha256 h;
    h.update(data, size);
    return h.hexDigest();
}

} // namespace nextools
