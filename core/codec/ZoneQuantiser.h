// The encoder's passes over the float values of a zone: their range, and their quantised
// integers.
//
// Both run four values at a time where the processor allows and give exactly what the plain
// loops give: the range as a scan from the front finds it (of values that compare equal, such
// as 0 and -0, the first one), and the integers as roundf (halves away from zero) with
// saturation.
#ifndef NEX_CORE_CODEC_ZONEQUANTISER_H
#define NEX_CORE_CODEC_ZONEQUANTISER_H

#include <cstdint>

namespace CIRUtils {
namespace internal {

/// The range of a run of values.
struct ValueScan
{
    float lo = 0;            ///< the smallest value that is not a NaN (the first of equals)
    float hi = 0;            ///< the largest value that is not a NaN (the first of equals)
    bool any = false;        ///< false when every value is a NaN (lo and hi then mean nothing)
    bool nonFinite = false;  ///< an infinity or a NaN is among the values
};

/// Scans v[0, n).
ValueScan scanValues(const float* v, int64_t n);

/// The same, one value at a time: the reference for scanValues.
ValueScan scanValuesReference(const float* v, int64_t n);

/// The quantised integer of x: roundf(x), halves away from zero. Values beyond the int32 range
/// saturate and a NaN gives 0, instead of converting out of range.
int32_t quantiseOne(float x);

/// q[i] = quantiseOne((v[i] - minimum) * s) for i in [0, n), the difference rounded to a float
/// before the product.
void quantiseValues(const float* v, int64_t n, float minimum, float s, int32_t* q);

} // namespace internal
} // namespace CIRUtils

#endif
