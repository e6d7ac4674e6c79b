// Differencing of the quantised integers of a zone, and the dequantisation that turns them
// into values.
//
// One-dimensional zones difference along their run of values; three-dimensional zones along
// each axis of their box (x fastest). Every encoder function here is the exact inverse of
// its decoder, in 32-bit arithmetic with wrap-around.
#ifndef NEX_CORE_CODEC_DIFFERENCING_H
#define NEX_CORE_CODEC_DIFFERENCING_H

#include <cstdint>

namespace CIRUtils {
namespace internal {

/// Undoes the one-dimensional differencing, passes p = d .. last (prefix sums from p).
void undoDifferences1(uint32_t* u, int64_t n, int d, int last);

/// Undoes the three-dimensional differencing: for p = d .. 1, along axis 0, 1 and 2, prefix
/// sums from p on every line of the box.
void undoDifferences3(uint32_t* u, const int64_t dims[3], int d);

/// The same, one element at a time along each line as the format describes it: the reference
/// for the loops of undoDifferences3.
void undoDifferences3Reference(uint32_t* u, const int64_t dims[3], int d);

/// The encoders' one-dimensional differencing: d times, q[k] -= q[k-1] from the end down to
/// the pass number.
void applyDifferences1(uint32_t* u, int64_t n, int d);

/// Three-dimensional: for p = 1 .. d, along axis 2, 1 and 0, every line from its end down to
/// p.
void applyDifferences3(uint32_t* u, const int64_t dims[3], int d);

/// out[i] = float(q[i]) * r + o for i in [0, n).
void dequantise(const int32_t* q, int64_t n, float r, float o, float* out);

/// The last one-dimensional differencing pass (running totals from the first value) and the
/// dequantisation in one sweep, four values at a time where the processor allows.
void sumAndDequantise(const int32_t* q, int64_t n, float r, float o, float* out);

} // namespace internal
} // namespace CIRUtils

#endif
