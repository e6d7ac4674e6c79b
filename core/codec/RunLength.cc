#include "core/codec/RunLength.h"

#include "core/util/Report.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace CIRUtils {

int64_t
RunLengthCompact(const int32_t* in, int32_t* out, int64_t n, int32_t K)
{
    if (n <= 0) return 0;
    if (K < 1) K = 1;
    out[0] = in[0];
    int64_t o = 1;
    int64_t run = 0;
    int64_t runStart = 0;
    for (int64_t i = 1; i < n; ++i) {
        const int32_t v = in[i];
        if (run >= K) {
            // A marker is open at out[o - 1] for the value at out[o - 2].
            if (v == out[o - 2] && out[o - 1] != std::numeric_limits<int32_t>::min()) {
                --out[o - 1];
                continue;
            }
            run = 0;
            out[o++] = v;
        } else if (v == out[o - 1]) {
            if (run == 0) runStart = o;
            ++run;
            if (run < K) {
                out[o++] = v;
            } else {
                // The K - 1 copies appended since the run started become one marker.
                out[runStart] = -K;
                o = runStart + 1;
            }
        } else {
            run = 0;
            out[o++] = v;
        }
    }
    return o;
}

ExpandStatus
DecodeAndExpand(CoderState& state, int32_t* output, int64_t n, int32_t base)
{
    if (state.overflow) return ExpandStatus::STREAM_ENDED;
    int64_t i = 0;
    while (i < n) {
        const int32_t s = ReadSymbol(state);
        if (state.overflow) return ExpandStatus::STREAM_ENDED;
        if (s >= 0) {
            output[i++] =
                static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(base));
            continue;
        }
        const int64_t copies = -static_cast<int64_t>(s);
        if (i == 0 || copies > n - i) {
            // Copy what fits (nothing before the first value), then give up on the rest.
            if (i > 0) {
                const int32_t v = output[i - 1];
                for (; i < n; ++i) output[i] = v;
            }
            report("DecodeAndExpand - constant sequence longer than expected\n");
            return ExpandStatus::OVERLONG_RUN;
        }
        const int32_t v = output[i - 1];
        for (const int64_t stop = i + copies; i < stop; ++i) output[i] = v;
    }
    return ExpandStatus::COMPLETE;
}

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit reader loads little-endian words");

inline uint64_t
loadWord(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

/// Codes of a coded-mode stream, looked up in the tables.
struct TableCodes
{
    const uint64_t* entries;
    uint64_t rootMask;

    /// The symbol whose code sits at the bottom of bits, and the code's length. Bits beyond
    /// the stream read as zeros, as they do for the tree walk.
    int32_t decode(uint64_t bits, unsigned& length) const
    {
        uint64_t e = entries[bits & rootMask];
        length = 0;
        while (__builtin_expect((e & DecodeTable::kLink) != 0, 0)) {
            const unsigned used = static_cast<unsigned>(e & DecodeTable::kLengthMask);
            const unsigned subBits = static_cast<unsigned>((e >> 16) & 0xFF);
            length += used;
            bits >>= used;
            e = entries[(e >> 32) + (bits & ((uint64_t(1) << subBits) - 1))];
        }
        length += static_cast<unsigned>(e & DecodeTable::kLengthMask);
        return static_cast<int32_t>(e >> 32);
    }
};

/// Codes of a coded-mode stream whose tables were not built, walked down the tree one bit of
/// the buffer at a time.
struct TreeCodes
{
    const CoderNode* root;
    uint32_t offset;

    int32_t decode(uint64_t bits, unsigned& length) const
    {
        const CoderNode* node = root;
        length = 0;
        while (node->child[0] != nullptr) {
            node = node->child[bits & 1];
            bits >>= 1;
            ++length;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(node->value) + offset);
    }
};

/// Symbols of a fixed-width stream.
struct FixedCodes
{
    uint64_t mask;
    uint32_t offset;
    unsigned width;

    int32_t decode(uint64_t bits, unsigned& length) const
    {
        length = width;
        return static_cast<int32_t>(static_cast<uint32_t>(bits & mask) + offset);
    }
};

/// The expansion loop of DecodeAndExpandFast over one kind of code.
///
/// The bit buffer holds bitsleft valid bits at its bottom; the bits above them are zeros or
/// the stream's next bits, never anything else, so topping it up by or-ing in a word is safe.
/// While 8 bytes remain at in_next a whole word tops the buffer up to at least 56 bits, which
/// holds any code (32 bits at most), so the fast loop tests no input bound per symbol. The last
/// bytes are read one at a time, and a code that needs bits beyond the end stops the loop just
/// where the tree walk sets its overflow.
template <class Codes>
ExpandStatus
expandWithCodes(CoderState& state, const Codes& codes, int32_t* const output, const int64_t n,
                const int32_t base, int64_t* written)
{
    static_assert(kMaxCodeLength <= 56, "a topped-up buffer holds any code");
    const uint8_t* const in_begin = state.readPos;
    const uint8_t* const in_end = state.end;
    const int64_t in_size = in_end - in_begin;
    const uint8_t* const in_fastloop_end = in_begin + (in_size >= 8 ? in_size - 7 : 0);
    const uint8_t* in_next = in_begin;
    uint64_t bitbuf = 0;
    unsigned bitsleft = 0;

    const auto refillByBytes = [&]() {
        while (bitsleft < 56 && in_next < in_end) {
            bitbuf |= static_cast<uint64_t>(*in_next++) << bitsleft;
            bitsleft += 8;
        }
    };
    int64_t i = 0;
    if (written != nullptr) *written = 0;
    const auto overflow = [&]() {
        state.readPos = in_end;
        state.bitPos = 0;
        state.overflow = true;
        if (written != nullptr) *written = i;
        return ExpandStatus::STREAM_ENDED;
    };

    refillByBytes();
    if (state.bitPos > bitsleft) return overflow();
    bitbuf >>= state.bitPos;
    bitsleft -= state.bitPos;

    const uint32_t ubase = static_cast<uint32_t>(base);
    bool overlong = false;
    // Writes one symbol's values; false once a run does not fit (the overlong stop).
    const auto put = [&](int32_t s) {
        if (s >= 0) {
            output[i++] = static_cast<int32_t>(static_cast<uint32_t>(s) + ubase);
            return true;
        }
        const int64_t copies = -static_cast<int64_t>(s);
        if (__builtin_expect(i == 0 || copies > n - i, 0)) {
            if (i > 0) {
                std::fill(output + i, output + n, output[i - 1]);
                i = n;
            }
            overlong = true;
            return false;
        }
        std::fill(output + i, output + i + copies, output[i - 1]);
        i += copies;
        return true;
    };

    // Fast loop: a word can be loaded at in_next.
    while (i < n && in_next < in_fastloop_end) {
        // The buffer never holds a whole word, so the new bits land above the valid ones.
        assert(bitsleft < 64 && in_next + 8 <= in_end);
        bitbuf |= loadWord(in_next) << bitsleft;
        in_next += (63 - bitsleft) >> 3;
        bitsleft |= 56;
        assert(bitsleft >= 56 && bitsleft <= 63);
        unsigned length;
        const int32_t s = codes.decode(bitbuf, length);
        // Every code fits in a topped-up buffer: no bound test is needed per symbol.
        assert(length <= static_cast<unsigned>(kMaxCodeLength) && length <= bitsleft);
        bitbuf >>= length;
        bitsleft -= length;
        if (!put(s)) break;
        assert(i <= n);
    }
    // Slow loop: the last bytes.
    while (i < n && !overlong) {
        refillByBytes();
        unsigned length;
        const int32_t s = codes.decode(bitbuf, length);
        if (length > bitsleft) return overflow();
        bitbuf >>= length;
        bitsleft -= length;
        if (!put(s)) break;
    }

    const uint64_t consumed = static_cast<uint64_t>(in_next - in_begin) * 8 - bitsleft;
    state.readPos = in_begin + consumed / 8;
    state.bitPos = static_cast<uint32_t>(consumed % 8);
    if (written != nullptr) *written = i;
    if (overlong) {
        report("DecodeAndExpand - constant sequence longer than expected\n");
        return ExpandStatus::OVERLONG_RUN;
    }
    return ExpandStatus::COMPLETE;
}

} // namespace

ExpandStatus
DecodeAndExpandFast(CoderState& state, DecodeTable& table, int32_t* output, int64_t n,
                    int32_t base, int64_t* written)
{
    if (written != nullptr) *written = 0;
    if (state.overflow) return ExpandStatus::STREAM_ENDED;
    if (n <= 0) return ExpandStatus::COMPLETE;
    if (!table.build(state)) {
        // Tables too large for memory: the same loop, walking the tree.
        return internal::DecodeAndExpandByTree(state, output, n, base, written);
    }
    if (table.fixedWidth()) {
        const unsigned width = static_cast<unsigned>(table.width());
        const FixedCodes codes{width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1,
                               static_cast<uint32_t>(table.offset()), width};
        return expandWithCodes(state, codes, output, n, base, written);
    }
    const TableCodes codes{table.entries(), (uint64_t(1) << table.rootBits()) - 1};
    return expandWithCodes(state, codes, output, n, base, written);
}

namespace internal {

ExpandStatus
DecodeAndExpandByTree(CoderState& state, int32_t* output, int64_t n, int32_t base, int64_t* written)
{
    if (written != nullptr) *written = 0;
    if (state.overflow) return ExpandStatus::STREAM_ENDED;
    if (n <= 0) return ExpandStatus::COMPLETE;
    if (state.tree == nullptr || state.mode <= 0) {
        // Fixed-width streams always get their (table-free) loop.
        DecodeTable table;
        return DecodeAndExpandFast(state, table, output, n, base, written);
    }
    const TreeCodes codes{state.tree, static_cast<uint32_t>(state.offset)};
    return expandWithCodes(state, codes, output, n, base, written);
}

} // namespace internal

} // namespace CIRUtils
