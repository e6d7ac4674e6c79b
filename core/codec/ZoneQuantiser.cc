// The range and quantisation passes of the encoder. A zone is scanned and quantised once per
// write; as plain loops (a call to roundf per value, a scan that stops at the first infinity)
// they were the largest part of the encoder's own time.
#include "core/codec/ZoneQuantiser.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CIRUtils {
namespace internal {

namespace {

constexpr uint32_t kExponentBits = 0x7F800000u;

bool
isInfOrNan(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & kExponentBits) == kExponentBits;
}

/// The first value of v[0, n) that compares equal to x: of 0 and -0, the one a scan from the
/// front keeps. Only zeros have a twin that compares equal, so other values are returned as
/// they are.
float
firstEqual(const float* v, int64_t n, float x)
{
    if (x != 0.0f) return x;
    for (int64_t i = 0; i < n; ++i) {
        if (v[i] == 0.0f) return v[i];
    }
    return x;
}

} // namespace

ValueScan
scanValuesReference(const float* v, int64_t n)
{
    ValueScan scan;
    for (int64_t i = 0; i < n; ++i) {
        if (isInfOrNan(v[i])) scan.nonFinite = true;
        if (v[i] != v[i]) continue;
        if (!scan.any) {
            scan.lo = scan.hi = v[i];
            scan.any = true;
            continue;
        }
        if (v[i] < scan.lo) scan.lo = v[i];
        if (v[i] > scan.hi) scan.hi = v[i];
    }
    return scan;
}

ValueScan
scanValues(const float* v, int64_t n)
{
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool nonFinite = false;
    int64_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        // minps and maxps keep their second operand when the first is a NaN: NaNs are
        // skipped as the comparisons of the plain loop skip them.
        __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
        const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponentBits));
        __m128i bad = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128 x = _mm_loadu_ps(v + i);
            vlo = _mm_min_ps(x, vlo);
            vhi = _mm_max_ps(x, vhi);
            bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent));
        }
        float los[4], his[4];
        _mm_storeu_ps(los, vlo);
        _mm_storeu_ps(his, vhi);
        for (int k = 0; k < 4; ++k) {
            lo = los[k] < lo ? los[k] : lo;
            hi = his[k] > hi ? his[k] : hi;
        }
        nonFinite = _mm_movemask_epi8(bad) != 0;
    }
#endif
    for (; i < n; ++i) {
        if (isInfOrNan(v[i])) nonFinite = true;
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    ValueScan scan;
    scan.nonFinite = nonFinite;
    // Every value a NaN leaves the starting infinities crossed; an infinity alone does not.
    scan.any = lo <= hi;
    if (scan.any) {
        scan.lo = firstEqual(v, n, lo);
        scan.hi = firstEqual(v, n, hi);
    }
    return scan;
}

int32_t
quantiseOne(float x)
{
    const float q = std::roundf(x);
    if (q >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (q >= -2147483648.0f) return static_cast<int32_t>(q);
    return q < 0.0f ? std::numeric_limits<int32_t>::min() : 0;
}

void
quantiseValues(const float* v, int64_t n, float minimum, float s, int32_t* q)
{
    int64_t i = 0;
#if defined(__SSE2__)
    // Truncate, then step one away from zero when the dropped fraction is at least a half:
    // that is roundf. The fraction x - trunc(x) is exact (below 2^23 the truncation keeps the
    // exponent; from there on every float is an integer and the fraction is 0). Out of the
    // int32 range the conversion gives 0x80000000, which the masks then replace.
    const __m128 vmin = _mm_set1_ps(minimum);
    const __m128 vs = _mm_set1_ps(s);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 top = _mm_set1_ps(2147483648.0f);
    const __m128 bottom = _mm_set1_ps(-2147483648.0f);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i intMax = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
    const __m128i intMin = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(v + i), vmin), vs);
        __m128i t = _mm_cvttps_epi32(x);
        const __m128 fraction = _mm_sub_ps(x, _mm_cvtepi32_ps(t));
        const __m128i away = _mm_castps_si128(_mm_cmpge_ps(_mm_and_ps(fraction, absMask), half));
        // +1 or -1 by the sign of x.
        const __m128i step = _mm_or_si128(_mm_srai_epi32(_mm_castps_si128(x), 31), one);
        t = _mm_add_epi32(t, _mm_and_si128(away, step));
        const __m128i above = _mm_castps_si128(_mm_cmpge_ps(x, top));
        const __m128i below = _mm_castps_si128(_mm_cmplt_ps(x, bottom));
        const __m128i nan = _mm_castps_si128(_mm_cmpunord_ps(x, x));
        t = _mm_or_si128(_mm_andnot_si128(above, t), _mm_and_si128(above, intMax));
        t = _mm_or_si128(_mm_andnot_si128(below, t), _mm_and_si128(below, intMin));
        t = _mm_andnot_si128(nan, t);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), t);
    }
#endif
    for (; i < n; ++i) q[i] = quantiseOne((v[i] - minimum) * s);
}

} // namespace internal
} // namespace CIRUtils
