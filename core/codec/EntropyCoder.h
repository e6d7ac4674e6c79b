// The entropy coder of quantised zones: a sequence of 32-bit symbols to a bit stream and back.
//
// A stream is a run of bits packed least significant bit first into whole little-endian 32-bit
// words (the last one padded with zeros). It opens with an 8-bit mode:
//  - 1 to 255: fixed-width mode. A 32-bit offset (the smallest symbol) follows, then every
//    symbol as (symbol - offset) in `mode` bits;
//  - 0: coded mode. N (32 bits), the offset (32 bits), a weight width and a value width
//    (6 bits each), then N list entries in descending order of weight, each a flag bit (1: a
//    weight of weight-width bits follows; 0: the weight repeats the previous entry's, or is 0
//    for the first entry) and a value of value-width bits. The symbols follow as prefix codes
//    of the tree that the list describes (see buildCodeTree in EntropyCoder.cc).
//
// The count of symbols is not stored: the reader is told how many to produce. A CoderState
// belongs to one thread; states on different threads share nothing.
#ifndef NEX_CORE_CODEC_ENTROPYCODER_H
#define NEX_CORE_CODEC_ENTROPYCODER_H

#include "core/codec/DecodeStatus.h"
#include "core/util/CirArray.h"

#include <cstdint>
#include <cstdio>

namespace CIRUtils {

/// One entry of the symbol list: a value relative to the offset and its weight (frequency).
/// Weights read from a stream are taken as unsigned 32-bit numbers.
struct CoderEntry
{
    int32_t value;
    int32_t weight;
};

/// One node of the code tree. A leaf has a null first child; an internal node has two.
struct CoderNode
{
    int32_t value;
    CoderNode* child[2];
};

/// Longest code the coder writes or accepts, in bits. Codes are assembled in 32-bit words.
constexpr int kMaxCodeLength = 32;

/// The state of one encode or decode. The arrays are owned (std::free) and released by the
/// next Encode or InitDecoder and by the destructor.
struct CoderState
{
    CoderState() = default;
    ~CoderState();
    CoderState(const CoderState&) = delete;
    CoderState& operator=(const CoderState&) = delete;

    /// Decoder: N in coded mode, the width in fixed-width mode (0 when not ready).
    /// Encoder: N while building; -1 after a fixed-width stream was written.
    int32_t mode = 0;
    /// Added to every decoded value (32-bit wrap-around).
    int32_t offset = 0;
    /// Encoder: code bits and code length of each relative value (2 entries per value).
    int32_t* val2code = nullptr;
    /// The symbol list.
    CoderEntry* srt = nullptr;
    /// The code tree (2N nodes, node 0 is the root); null in fixed-width mode.
    CoderNode* tree = nullptr;
    /// Next free node while the tree is built.
    CoderNode* nextNode = nullptr;
    /// Streams are always read from memory; kept null.
    FILE* file = nullptr;
    /// Decoder: current byte.
    const uint8_t* readPos = nullptr;
    /// Unused (the encoder keeps its pending bits to itself; streams are read from memory).
    uint32_t word = 0;
    /// Decoder: next bit (0 to 7) of the current byte. Encoder: 0.
    uint32_t bitPos = 0;
    /// Encoder: output size at which coded mode is abandoned.
    int64_t limit = 0;
    /// Encoder: where the stream goes.
    ByteArray* output = nullptr;

    /// Decoder: one past the last byte of the stream. Bits are never read at or beyond it.
    const uint8_t* end = nullptr;
    /// Decoder: set (and kept) once a read wanted a bit at or beyond end, or when the state
    /// was never made ready. Reads in this state return zero bits.
    bool overflow = false;

    /// Frees srt, tree and val2code.
    void releaseArrays();
};

/// Appends a stream for the h symbols to output and returns the number of bytes appended,
/// choosing the smaller of the two modes. Returns 0 after a failure message (allocation
/// failures, h = 0 or h > INT32_MAX); output may then hold a partial stream after its old end.
int64_t Encode(CoderState& state, const int32_t* symbols, uint64_t h, ByteArray& output);

/// Reads the stream header at source (the stream's bytes end at sourceEnd) and makes the
/// state ready to return symbols. OUT_OF_MEMORY when an allocation fails (logged); BAD_DATA
/// when the header runs past sourceEnd or cannot describe a stream this coder writes (width
/// above 32, an empty or incomplete code tree, more list entries than the bytes or the value
/// width allow). After a failure the state returns zero bits with overflow set.
DecodeStatus InitDecoder(CoderState& state, const uint8_t* source, const uint8_t* sourceEnd);

/// The next k bits as an unsigned field assembled least significant bit first; 0 for k <= 0.
/// Bits beyond the 32nd are consumed and dropped. Bits at or beyond the stream's end read as 0
/// and set overflow.
int32_t ReadBits(CoderState& state, int k);

/// The next symbol: one tree walk of one bit per step in coded mode (a one-entry tree reads no
/// bits), width bits in fixed-width mode; the offset is added with wrap-around.
inline int32_t ReadSymbol(CoderState& state);

/// Lookup tables that decode the symbols of a ready state several bits at a time, giving the
/// same symbols as ReadSymbol. Built per stream; the storage is kept for the next build, so
/// one table per thread serves any number of streams.
///
/// Entry layout (64 bits), one entry per code prefix of a level's index width:
///   bits  0..7   bits to consume at this level (a leaf: the rest of its code)
///   bit   8      link: the code continues in a subtable
///   bits 16..23  link: index width of the subtable
///   bits 32..63  leaf: the symbol, offset included; link: first entry of the subtable
/// A leaf's entry is repeated for every prefix that starts with its code. The root level
/// indexes up to kRootBits bits, subtables up to kSubtableBits more, so a code of up to
/// kMaxCodeLength bits needs at most three lookups.
class DecodeTable
{
public:
    static constexpr int kRootBits = 11;
    static constexpr int kSubtableBits = 11;
    static_assert(kRootBits + 2 * kSubtableBits >= kMaxCodeLength, "three levels cover a code");
    /// Tables above this many entries are not built (only streams with millions of distinct
    /// symbols get there); their streams are read with the tree walk.
    static constexpr int64_t kMaxEntries = int64_t(1) << 22;

    static constexpr uint64_t kLengthMask = 0xFF;
    static constexpr uint64_t kLink = uint64_t(1) << 8;

    /// Builds the tables of a state that InitDecoder made ready. False when the state is not
    /// ready, holds no tree in coded mode, or would need more than kMaxEntries entries
    /// (storage failures included); the table is then empty.
    bool build(const CoderState& state);

    /// True after a successful build.
    bool ready() const { return mReady; }
    /// Fixed-width mode: symbols are width bits plus the offset; no entries.
    bool fixedWidth() const { return mWidth > 0; }
    int width() const { return mWidth; }
    int32_t offset() const { return mOffset; }
    /// Index width of the root level (0 for a one-entry tree: every symbol takes no bits).
    int rootBits() const { return mRootBits; }
    const uint64_t* entries() const { return mEntries.data; }
    int64_t entryCount() const { return mEntries.count; }

private:
    bool fill(const CoderNode* node, int64_t start, int levelBits, uint32_t code, int depth);

    CirArray<uint64_t, int64_t> mEntries;
    int mRootBits = 0;
    int mWidth = 0;
    int32_t mOffset = 0;
    bool mReady = false;
};

////////////////////////////////////////

inline int32_t
ReadSymbol(CoderState& state)
{
    const CoderNode* node = state.tree;
    if (node == nullptr) {
        return static_cast<int32_t>(static_cast<uint32_t>(ReadBits(state, state.mode)) +
                                    static_cast<uint32_t>(state.offset));
    }
    // The reference walk: one bit per step, the cursor held in locals for the length of it.
    const uint8_t* in_next = state.readPos;
    const uint8_t* const in_end = state.end;
    uint32_t bitPos = state.bitPos;
    while (node->child[0] != nullptr) {
        if (in_next >= in_end) {
            // Past the end: zero bits from here on; the caller sees overflow.
            state.overflow = true;
            do node = node->child[0];
            while (node->child[0] != nullptr);
            break;
        }
        const uint32_t bit = (*in_next >> bitPos) & 1u;
        node = node->child[bit];
        if (++bitPos == 8) {
            bitPos = 0;
            ++in_next;
        }
    }
    state.readPos = in_next;
    state.bitPos = bitPos;
    return static_cast<int32_t>(static_cast<uint32_t>(node->value) +
                                static_cast<uint32_t>(state.offset));
}

} // namespace CIRUtils

#endif
