// The run-length step of quantised zones.
//
// Run-length form of a sequence of non-negative 32-bit values: a non-negative symbol is a
// literal, a negative symbol -r stands for r further copies of the value just before it. Runs
// shorter than the minimum run stay literals. A marker always follows a literal, never
// another marker, and never starts the sequence.
#ifndef NEX_CORE_CODEC_RUNLENGTH_H
#define NEX_CORE_CODEC_RUNLENGTH_H

#include "core/codec/EntropyCoder.h"

#include <cstdint>

namespace CIRUtils {

/// Writes the run-length form of in[0, n) (all values >= 0) to out and returns the number of
/// symbols written; 0 for n <= 0. A run of L equal values stays L literals while L <= K and
/// becomes the value and -(L - 1) from L = K + 1 on (K below 1 counts as 1). in and out may be the
/// same array: the output never overtakes the input. A run longer than a marker can count is
/// continued by a fresh literal.
int64_t RunLengthCompact(const int32_t* in, int32_t* out, int64_t n, int32_t K);

/// How DecodeAndExpand ended.
enum class ExpandStatus
{
    /// All n values were written.
    COMPLETE,
    /// A run did not fit in the rest of the output, or a marker came first. Logged; the
    /// values written so far stay. Streams of the original writer may end this way, so
    /// callers treat it as success.
    OVERLONG_RUN,
    /// The symbol reader needed bits beyond the stream's end (or the state was not ready):
    /// the stream cannot hold the values asked for.
    STREAM_ENDED,
};

/// True for the ends a caller accepts.
inline bool
expandSucceeded(ExpandStatus status)
{
    return status != ExpandStatus::STREAM_ENDED;
}

/// Reads symbols from a state prepared by InitDecoder and expands them into output[0, n).
/// base is added (with wrap-around) to every literal; a run copies the value before it, which
/// already holds the base. Positions not reached keep their old contents.
ExpandStatus DecodeAndExpand(CoderState& state, int32_t* output, int64_t n, int32_t base);

/// DecodeAndExpand through lookup tables: the same values, status, message and final reader
/// position as DecodeAndExpand, several times faster. table is rebuilt for the state (its
/// storage is reused); when tables that large cannot be had, the same loop walks the tree.
/// written, when given, receives the number of leading output places written (n after an
/// overlong run that found a value before it, 0 when a marker came first).
ExpandStatus DecodeAndExpandFast(CoderState& state, DecodeTable& table, int32_t* output, int64_t n,
                                 int32_t base, int64_t* written = nullptr);

namespace internal {

/// The loop of DecodeAndExpandFast walking the tree instead of the tables (the path taken when
/// the tables cannot be built), for tests.
ExpandStatus DecodeAndExpandByTree(CoderState& state, int32_t* output, int64_t n, int32_t base,
                                   int64_t* written = nullptr);

} // namespace internal

} // namespace CIRUtils

#endif
