#include "core/codec/EntropyCoder.h"

#include "core/util/Alloc.h"
#include "core/util/Report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace CIRUtils {

namespace {

/// Room the encoder reserves after the output's old end, so that most streams are written
/// without a reallocation.
constexpr int64_t kEncodeReserve = 100000;

/// Ranges up to this size always count with a table indexed by value. Wider ranges use the
/// table only while it stays within a small multiple of the symbol count (and 64M entries);
/// otherwise the symbols are counted by sorting a copy, which gives the same list.
constexpr uint64_t kDenseRangeAlways = uint64_t(1) << 20;
constexpr uint64_t kDenseRangeMax = uint64_t(1) << 26;
constexpr uint64_t kDenseRangePerSymbol = 8;

/// Number of significant bits of x (0 for 0).
int
significantBits(uint64_t x)
{
    return x == 0 ? 0 : 64 - __builtin_clzll(x);
}

/// Frees a malloc'ed block when it goes out of scope.
template <class T>
class ScopedBlock
{
public:
    ScopedBlock() = default;
    ~ScopedBlock() { std::free(static_cast<void*>(mPtr)); }
    ScopedBlock(const ScopedBlock&) = delete;
    ScopedBlock& operator=(const ScopedBlock&) = delete;

    T*& ref() { return mPtr; }
    T* get() const { return mPtr; }
    T& operator[](uint64_t i) const { return mPtr[i]; }
    void reset()
    {
        std::free(static_cast<void*>(mPtr));
        mPtr = nullptr;
    }

private:
    T* mPtr = nullptr;
};

/// Inputs and results of one tree build.
struct TreeBuild
{
    const CoderEntry* srt = nullptr;
    CoderNode* nextNode = nullptr;
    /// Encoder with a value-indexed table: code and length per relative value.
    int32_t* val2code = nullptr;
    /// Encoder without one: code and length per list position.
    uint32_t* entryCodes = nullptr;
    /// False when a node could not be split (zero weights) or a code would exceed
    /// kMaxCodeLength bits.
    bool complete = true;
};

/// Builds the code tree of the entries [lo, lo + count) at node, whose entries weigh total,
/// reached by code (its first step in bit 0) of length depth.
///
/// The entries are split where the running weight comes closest to half of the total; when
/// the entry that crosses the half overshoots it by no more than the entries before it fall
/// short, it goes left. The left part is built recursively and the right part by the loop,
/// so recursion only follows first children; the depth cap bounds it.
void
buildCodeTree(TreeBuild& b, int64_t lo, int64_t count, CoderNode* node, uint64_t total,
              uint32_t code, int depth)
{
    while (count != 1) {
        int64_t split = count;
        uint64_t acc = 0;
        if (depth < kMaxCodeLength) {
            const uint64_t half = total / 2;
            for (int64_t i = 0; i < count; ++i) {
                const uint64_t prev = acc;
                acc += static_cast<uint32_t>(b.srt[lo + i].weight);
                if (acc >= half) {
                    if (acc - half <= half - prev) {
                        split = i + 1;
                    } else {
                        split = i;
                        acc = prev;
                    }
                    break;
                }
            }
        }
        if (split == 0 || split == count) {
            // Only zero weights (or a code longer than we can write) get here: the node stays
            // without value and children, and the tree is unusable.
            node->value = 0;
            node->child[0] = nullptr;
            node->child[1] = nullptr;
            b.complete = false;
            return;
        }
        CoderNode* first = b.nextNode++;
        CoderNode* second = b.nextNode++;
        node->child[0] = first;
        node->child[1] = second;
        buildCodeTree(b, lo, split, first, acc, code, depth + 1);
        if (!b.complete) return;
        node = second;
        lo += split;
        count -= split;
        total -= acc;
        code |= uint32_t(1) << depth;
        ++depth;
    }
    const int32_t value = b.srt[lo].value;
    node->value = value;
    node->child[0] = nullptr;
    node->child[1] = nullptr;
    if (b.val2code != nullptr) {
        b.val2code[2 * static_cast<uint64_t>(static_cast<uint32_t>(value))] =
            static_cast<int32_t>(code);
        b.val2code[2 * static_cast<uint64_t>(static_cast<uint32_t>(value)) + 1] = depth;
    }
    if (b.entryCodes != nullptr) {
        b.entryCodes[2 * lo] = code;
        b.entryCodes[2 * lo + 1] = static_cast<uint32_t>(depth);
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are stored as the processor holds them");

/// Bits into whole little-endian 32-bit words, least significant first. Up to 63 bits wait in
/// a 64-bit accumulator and a word leaves as soon as its 32 bits are there, so the output grows
/// word by word at the same points as a writer of one word at a time (the coded mode's size
/// limit watches it); a word is started only when a bit arrives.
class BitSink
{
public:
    explicit BitSink(ByteArray& out) : mOut(out) {}

    /// Writes the low k bits of x (0 <= k <= 32).
    bool put(uint32_t x, int k)
    {
        const uint64_t bits = k >= 32 ? x : (x & ((uint32_t(1) << k) - 1));
        mAcc |= bits << mPending;
        mPending += k;
        if (mPending < 32) return true;
        mPending -= 32;
        const uint32_t word = static_cast<uint32_t>(mAcc);
        mAcc >>= 32;
        return emit(word);
    }

    /// Emits the word that was started, padded with zeros.
    bool finish()
    {
        if (mPending == 0) return true;
        mPending = 0;
        const uint32_t word = static_cast<uint32_t>(mAcc);
        mAcc = 0;
        return emit(word);
    }

    /// Drops what waits, for a fresh start.
    void reset()
    {
        mAcc = 0;
        mPending = 0;
    }

private:
    bool emit(uint32_t word)
    {
        const int64_t at = mOut.count;
        if (!mOut.setSize(at + 4, nullptr, false)) return false;
        std::memcpy(mOut.data + at, &word, 4);
        return true;
    }

    ByteArray& mOut;
    uint64_t mAcc = 0;
    int mPending = 0;
};

/// Orders list entries that are in increasing value by decreasing weight, keeping increasing
/// value among equal weights: a stable radix sort on the bytes of (largest weight - weight),
/// as many passes as the largest weight has bytes. Equivalent to sorting by (weight down,
/// value up), in linear time: the list of a zone holds thousands of entries.
bool
sortByWeight(CoderEntry* entries, int64_t n)
{
    const auto heavierFirst = [](const CoderEntry& a, const CoderEntry& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        return static_cast<uint32_t>(a.value) < static_cast<uint32_t>(b.value);
    };
    if (n < 256) {
        std::sort(entries, entries + n, heavierFirst);
        return true;
    }
    uint32_t heaviest = 0;
    for (int64_t i = 0; i < n; ++i) heaviest = std::max(heaviest, static_cast<uint32_t>(entries[i].weight));
    ScopedBlock<CoderEntry> spare;
    if (!newArray(spare.ref(), n)) return false;
    CoderEntry* from = entries;
    CoderEntry* to = spare.get();
    for (int shift = 0; shift < 32 && (heaviest >> shift) != 0; shift += 8) {
        int64_t start[257] = {};
        for (int64_t i = 0; i < n; ++i) {
            ++start[((heaviest - static_cast<uint32_t>(from[i].weight)) >> shift & 0xFF) + 1];
        }
        for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
        for (int64_t i = 0; i < n; ++i) {
            to[start[(heaviest - static_cast<uint32_t>(from[i].weight)) >> shift & 0xFF]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != entries) std::memcpy(static_cast<void*>(entries), from, static_cast<size_t>(n) * sizeof(CoderEntry));
    return true;
}

/// Value, code and length of one list entry, for lookups by value when there is no table.
struct ValueCode
{
    uint32_t value;
    uint32_t code;
    uint32_t length;
};

DecodeStatus
failDecoder(CoderState& state, DecodeStatus why = DecodeStatus::BAD_DATA)
{
    state.releaseArrays();
    state.mode = 0;
    state.offset = 0;
    state.overflow = true;
    return why;
}

} // namespace

CoderState::~CoderState()
{
    releaseArrays();
}

void
CoderState::releaseArrays()
{
    std::free(static_cast<void*>(val2code));
    std::free(static_cast<void*>(srt));
    std::free(static_cast<void*>(tree));
    val2code = nullptr;
    srt = nullptr;
    tree = nullptr;
    nextNode = nullptr;
}

int64_t
Encode(CoderState& state, const int32_t* symbols, uint64_t h, ByteArray& output)
{
    state.releaseArrays();
    state.output = &output;
    state.word = 0;
    state.bitPos = 0;
    state.readPos = nullptr;
    state.end = nullptr;
    state.overflow = false;
    if (h == 0 || h > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        symbols == nullptr) {
        // Weights and code-length sums are 32-bit: a zone never holds more symbols.
        report("[ERROR] Encode cannot code %llu symbols\n", static_cast<unsigned long long>(h));
        return 0;
    }

    // 1. Reserve room after the old end.
    const int64_t s = output.count;
    if (!output.setSize(s + kEncodeReserve, nullptr, true) || !output.setSize(s, nullptr, true)) {
        report("Encode output reserve failed!\n");
        return 0;
    }

    // 2. Value range and width. The widest range (2^32) does not fit in 32 bits; its values
    //    still do, so the width stops at 32.
    int32_t minValue = symbols[0];
    int32_t maxValue = symbols[0];
    for (uint64_t i = 1; i < h; ++i) {
        minValue = std::min(minValue, symbols[i]);
        maxValue = std::max(maxValue, symbols[i]);
    }
    const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(maxValue) - minValue + 1);
    const int w = std::min(32, significantBits(range));
    const auto relative = [minValue](int32_t p) {
        return static_cast<uint32_t>(p) - static_cast<uint32_t>(minValue);
    };

    // 3. Coded mode is abandoned once it grows past the fixed-width size.
    const uint64_t fixedBytes = (static_cast<uint64_t>(w) * h) / 8;
    state.limit = static_cast<int64_t>(static_cast<uint64_t>(s) + 8 + fixedBytes);

    // 4, 5. The symbol list in increasing value.
    const bool dense = range <= kDenseRangeAlways ||
                       (range <= kDenseRangeMax && range <= kDenseRangePerSymbol * h);
    int64_t n = 0;
    if (dense) {
        ScopedBlock<int32_t> rates;
        if (!newZeroedArray(rates.ref(), static_cast<int64_t>(range))) {
            report("Encode newZeroedArray rates failed!\n");
            return 0;
        }
        for (uint64_t i = 0; i < h; ++i) ++rates[relative(symbols[i])];
        for (uint64_t r = 0; r < range; ++r) n += rates[r] != 0;
        if (!newArray(state.srt, n)) {
            report("Encode newArray srt failed!\n");
            return 0;
        }
        int64_t k = 0;
        for (uint64_t r = 0; r < range; ++r) {
            if (rates[r] != 0) state.srt[k++] = CoderEntry{static_cast<int32_t>(r), rates[r]};
        }
    } else {
        ScopedBlock<uint32_t> sorted;
        if (!newArray(sorted.ref(), static_cast<int64_t>(h))) {
            report("Encode newArray rates failed!\n");
            return 0;
        }
        for (uint64_t i = 0; i < h; ++i) sorted[i] = relative(symbols[i]);
        std::sort(sorted.get(), sorted.get() + h);
        for (uint64_t i = 0; i < h; ++i) n += i == 0 || sorted[i] != sorted[i - 1];
        if (!newArray(state.srt, n)) {
            report("Encode newArray srt failed!\n");
            return 0;
        }
        int64_t k = -1;
        for (uint64_t i = 0; i < h; ++i) {
            if (i == 0 || sorted[i] != sorted[i - 1]) {
                state.srt[++k] = CoderEntry{static_cast<int32_t>(sorted[i]), 0};
            }
            ++state.srt[k].weight;
        }
    }
    state.mode = static_cast<int32_t>(n);

    // 6. Heaviest first; equal weights keep increasing value, so a stream is reproducible.
    if (!sortByWeight(state.srt, n)) {
        report("Encode newArray srt failed!\n");
        return 0;
    }

    // 7. Codes.
    ScopedBlock<uint32_t> entryCodes;
    if (dense) {
        if (!newZeroedArray(state.val2code, 2 * static_cast<int64_t>(range))) {
            report("Encode newZeroedArray val2code failed!\n");
            return 0;
        }
    } else if (!newZeroedArray(entryCodes.ref(), 2 * n)) {
        report("Encode newZeroedArray val2code failed!\n");
        return 0;
    }
    if (!newArray(state.tree, 2 * n)) {
        report("Encode newArray tree failed!\n");
        return 0;
    }
    TreeBuild build;
    build.srt = state.srt;
    build.nextNode = state.tree + 1;
    build.val2code = state.val2code;
    build.entryCodes = entryCodes.get();
    buildCodeTree(build, 0, n, state.tree, h, 0, 0);
    state.nextNode = build.nextNode;

    // 8. Estimate both sizes. T is a 32-bit sum, as in every stream written so far: the choice
    //    of mode must not change for the same symbols.
    uint32_t codeBits = 0;
    for (int64_t m = 0; m < n; ++m) {
        const uint32_t length =
            dense ? static_cast<uint32_t>(
                        state.val2code[2 * uint64_t(uint32_t(state.srt[m].value)) + 1])
                  : entryCodes[2 * m + 1];
        codeBits += static_cast<uint32_t>(state.srt[m].weight) * length;
    }
    const int32_t codedBytes =
        static_cast<int32_t>(n / 4) + 10 + static_cast<int32_t>(codeBits / 8);
    // A code too long to write (never met with real zone sizes) also leaves fixed width.
    bool fixed = !build.complete || fixedBytes < static_cast<uint64_t>(codedBytes);

    bool ok = true;
    BitSink sink(output);
    if (!fixed) {
        // 9. Coded mode: header, list, then the codes.
        const auto put = [&](uint32_t x, int k) {
            ok = ok && sink.put(x, k);
            return ok && output.count < state.limit;
        };
        const int v = significantBits(static_cast<uint32_t>(state.srt[0].weight));
        bool going = put(0, 8) && put(static_cast<uint32_t>(n), 32) &&
                     put(static_cast<uint32_t>(minValue), 32) && put(v, 6) && put(w, 6);
        for (int64_t m = 0; going && m < n; ++m) {
            if (m > 0 && state.srt[m].weight == state.srt[m - 1].weight) {
                going = put(0, 1);
            } else {
                going = put(1, 1) && put(static_cast<uint32_t>(state.srt[m].weight), v);
            }
            going = going && put(static_cast<uint32_t>(state.srt[m].value), w);
        }
        if (dense) {
            const int32_t* const table = state.val2code;
            for (uint64_t i = 0; going && i < h; ++i) {
                const uint64_t r = 2 * static_cast<uint64_t>(relative(symbols[i]));
                going = put(static_cast<uint32_t>(table[r]), table[r + 1]);
            }
        } else {
            ScopedBlock<ValueCode> byValue;
            if (!newArray(byValue.ref(), n)) {
                report("Encode newZeroedArray val2code failed!\n");
                return 0;
            }
            for (int64_t m = 0; m < n; ++m) {
                byValue[m] = ValueCode{static_cast<uint32_t>(state.srt[m].value), entryCodes[2 * m],
                                       entryCodes[2 * m + 1]};
            }
            std::sort(byValue.get(), byValue.get() + n,
                      [](const ValueCode& a, const ValueCode& b) { return a.value < b.value; });
            for (uint64_t i = 0; going && i < h; ++i) {
                const uint32_t r = relative(symbols[i]);
                const ValueCode* e = std::lower_bound(
                    byValue.get(), byValue.get() + n, r,
                    [](const ValueCode& a, uint32_t value) { return a.value < value; });
                going = put(e->code, static_cast<int>(e->length));
            }
        }
        if (!ok) {
            report("Encode output append failed!\n");
            state.releaseArrays();
            return 0;
        }
        fixed = !going;
    }

    if (fixed) {
        // 10. Fixed-width mode, from the old end again.
        output.setSize(s, nullptr, true);
        sink.reset();
        ok = sink.put(static_cast<uint32_t>(w), 8) && sink.put(static_cast<uint32_t>(minValue), 32);
        for (uint64_t i = 0; ok && i < h; ++i) ok = sink.put(relative(symbols[i]), w);
        state.mode = -1;
    }

    // 11. The pending word.
    if (ok) ok = sink.finish();
    state.releaseArrays();
    if (!ok) {
        report("Encode output append failed!\n");
        return 0;
    }
    return output.count - s;
}

int32_t
ReadBits(CoderState& state, int k)
{
    if (k <= 0) return 0;
    uint32_t result = 0;
    int got = 0;
    while (got < k) {
        if (state.readPos >= state.end) {
            state.overflow = true;
            break;
        }
        const int take = std::min(8 - static_cast<int>(state.bitPos), k - got);
        const uint32_t bits =
            (static_cast<uint32_t>(*state.readPos) >> state.bitPos) & ((uint32_t(1) << take) - 1);
        if (got < 32) result |= bits << got;
        got += take;
        state.bitPos += static_cast<uint32_t>(take);
        if (state.bitPos == 8) {
            state.bitPos = 0;
            ++state.readPos;
        }
    }
    return static_cast<int32_t>(result);
}

DecodeStatus
InitDecoder(CoderState& state, const uint8_t* source, const uint8_t* sourceEnd)
{
    // 1. A fresh state.
    state.releaseArrays();
    state.mode = 0;
    state.offset = 0;
    state.file = nullptr;
    state.word = 0;
    state.bitPos = 0;
    state.limit = 0;
    state.output = nullptr;
    state.readPos = source;
    state.end = sourceEnd;
    state.overflow = false;
    if (source == nullptr || sourceEnd < source) return failDecoder(state);

    // 2. Mode, then the offset (fixed width) or N (coded).
    const uint32_t m = static_cast<uint32_t>(ReadBits(state, 8));
    const uint32_t x = static_cast<uint32_t>(ReadBits(state, 32));
    if (state.overflow) return failDecoder(state);

    // 3. Fixed-width mode: no tree. Symbols are 32-bit, so are their fields.
    if (m != 0) {
        if (m > 32) return failDecoder(state);
        state.mode = static_cast<int32_t>(m);
        state.offset = static_cast<int32_t>(x);
        return DecodeStatus::OK;
    }

    // 4. Coded mode.
    const uint32_t n = x;
    state.offset = ReadBits(state, 32);
    const int weightWidth = ReadBits(state, 6);
    const int valueWidth = ReadBits(state, 6);
    if (state.overflow) return failDecoder(state);
    // The list's values are distinct and below 2^valueWidth, and each entry takes at least
    // 1 + valueWidth bits: bound N by both before anything is allocated for it.
    if (n == 0 || n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        weightWidth > 32 || valueWidth > 32) {
        return failDecoder(state);
    }
    if (valueWidth < 32 && n > (uint64_t(1) << valueWidth)) return failDecoder(state);
    const uint64_t bitsLeft = static_cast<uint64_t>(state.end - state.readPos) * 8 - state.bitPos;
    if (static_cast<uint64_t>(n) * (1 + static_cast<uint64_t>(valueWidth)) > bitsLeft) {
        return failDecoder(state);
    }

    // 5, 6. The list.
    if (!newArray(state.srt, static_cast<int64_t>(n))) {
        report("Encode InitDecoder srt failed!\n");
        return failDecoder(state, DecodeStatus::OUT_OF_MEMORY);
    }
    uint32_t weight = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (ReadBits(state, 1) != 0) weight = static_cast<uint32_t>(ReadBits(state, weightWidth));
        state.srt[i].weight = static_cast<int32_t>(weight);
        state.srt[i].value = ReadBits(state, valueWidth);
        total += weight;
    }
    if (state.overflow) return failDecoder(state);

    // 7. The tree. A node that cannot be split (zero weights) or a code longer than any this
    //    coder writes would leave the reader nowhere to go: such a stream is refused.
    if (!newArray(state.tree, 2 * static_cast<int64_t>(n))) {
        report("Encode InitDecoder tree failed!\n");
        return failDecoder(state, DecodeStatus::OUT_OF_MEMORY);
    }
    TreeBuild build;
    build.srt = state.srt;
    build.nextNode = state.tree + 1;
    buildCodeTree(build, 0, n, state.tree, total, 0, 0);
    state.nextNode = build.nextNode;
    if (!build.complete) return failDecoder(state);
    state.mode = static_cast<int32_t>(n);
    return DecodeStatus::OK;
}

} // namespace CIRUtils

namespace CIRUtils {

namespace {

/// Length of the longest code below node (0 for a leaf). Trees are at most kMaxCodeLength deep.
int
subtreeDepth(const CoderNode* node)
{
    if (node->child[0] == nullptr) return 0;
    return 1 + std::max(subtreeDepth(node->child[0]), subtreeDepth(node->child[1]));
}

uint64_t
leafEntry(int32_t symbol, int length)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(symbol)) << 32) |
           static_cast<uint64_t>(length);
}

} // namespace

bool
DecodeTable::build(const CoderState& state)
{
    mReady = false;
    mWidth = 0;
    mRootBits = 0;
    mOffset = state.offset;
    mEntries.setSize(0, nullptr, true);
    if (state.overflow || state.mode <= 0) return false;
    if (state.tree == nullptr) {
        // Fixed-width mode: InitDecoder accepts widths of 1 to 32.
        if (state.mode > 32) return false;
        mWidth = state.mode;
        mReady = true;
        return true;
    }
    mRootBits = std::min(kRootBits, subtreeDepth(state.tree));
    if (!mEntries.setSize(int64_t(1) << mRootBits, nullptr, false)) return false;
    if (!fill(state.tree, 0, mRootBits, 0, 0)) {
        mEntries.setSize(0, nullptr, true);
        mRootBits = 0;
        return false;
    }
    mReady = true;
    return true;
}

/// Fills the entries of node, reached by code (depth bits into the level that starts at
/// start and indexes levelBits bits). A node at the level's full depth that still has children
/// opens a subtable sized to the depth below it (at most kSubtableBits).
bool
DecodeTable::fill(const CoderNode* node, int64_t start, int levelBits, uint32_t code, int depth)
{
    if (node->child[0] == nullptr) {
        const uint64_t entry = leafEntry(
            static_cast<int32_t>(static_cast<uint32_t>(node->value) + static_cast<uint32_t>(mOffset)),
            depth);
        const int64_t step = int64_t(1) << depth;
        const int64_t stop = int64_t(1) << levelBits;
        uint64_t* level = mEntries.data + start;
        for (int64_t i = code; i < stop; i += step) level[i] = entry;
        return true;
    }
    if (depth == levelBits) {
        const int subBits = std::min(kSubtableBits, subtreeDepth(node));
        const int64_t subStart = mEntries.count;
        const int64_t subSize = int64_t(1) << subBits;
        if (subStart + subSize > kMaxEntries) return false;
        if (!mEntries.setSize(subStart + subSize, nullptr, false)) return false;
        mEntries.data[start + code] = (static_cast<uint64_t>(subStart) << 32) |
                                      (static_cast<uint64_t>(subBits) << 16) | kLink |
                                      static_cast<uint64_t>(levelBits);
        return fill(node, subStart, subBits, 0, 0);
    }
    return fill(node->child[0], start, levelBits, code, depth + 1) &&
           fill(node->child[1], start, levelBits, code | (uint32_t(1) << depth), depth + 1);
}

} // namespace CIRUtils
