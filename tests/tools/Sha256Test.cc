// The fingerprints of the inspector: SHA-256 against the published known-answer vectors.
#include "tools/common/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// One case: a message, the lowercase hex digest SHA-256 gives for it, and a name printed when the
// case fails.
struct KnownAnswer
{
    const char* name;
    std::string message;
    const char* digest;
};

TEST(Sha256, givesThePublishedDigests)
{
    // Messages of 0, 3, 56, 112 and a million bytes cover the empty input, a single block, padding
    // that spills into a second block, and many blocks.
    const KnownAnswer cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 448 bits: the length no longer fits in the block that holds the end of the message.
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const KnownAnswer& c : cases) {
        EXPECT_EQ(nextools::sha256Hex(c.message.data(), c.message.size()), c.digest) << c.name;
    }
}

TEST(Sha256, piecesOfAnySizeGiveTheDigestOfTheWhole)
{
    const std::string message(1000000, 'a');
    // Piece sizes sit around the 64-byte block: 55 is the longest tail that still fits the padding
    // byte and 8-byte length, 63, 64 and 65 straddle a block edge, and 4097 spans many blocks.
    for (size_t piece : {size_t(1), size_t(3), size_t(55), size_t(63), size_t(64), size_t(65), size_t(4097)}) {
        nextools::Sha256 hash;
        for (size_t at = 0; at < message.size(); at += piece) {
            // The last piece is whatever is left; with pieces of 3, the million bytes end in a
            // piece of one byte.
            hash.update(message.data() + at, std::min(piece, message.size() - at));
        }
        EXPECT_EQ(hash.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << piece;
    }
}

} // namespace
