// Differencing of quantised zones and the dequantisation after it. The sums wrap around in
// 32 bits, so they run on unsigned integers. Dequantisation is value = float(q) * r + o in
// single precision, the product rounded before the sum (the codec is compiled without
// contraction into fused multiply-adds).
#include "core/codec/Differencing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CIRUtils {
namespace internal {

/// Undoes the one-dimensional differencing, passes p = d .. last (prefix sums from p).
void
undoDifferences1(uint32_t* u, int64_t n, int d, int last)
{
    for (int p = d; p >= last; --p) {
        if (p >= n) continue;
        uint32_t acc = u[p - 1];
        for (int64_t j = p; j < n; ++j) {
            acc += u[j];
            u[j] = acc;
        }
    }
}

/// Undoes the three-dimensional differencing: for p = d .. 1, along axis 0, 1 and 2, prefix
/// sums from p on every line of the box. Lines of one axis are independent, so rows and
/// slices are added whole.
void
undoDifferences3(uint32_t* u, const int64_t dims[3], int d)
{
    const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
    // A box without values has nothing to sum, however long its other sides (which would
    // otherwise count the lines of an empty box).
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const int64_t slice = d0 * d1;
    for (int p = d; p >= 1; --p) {
        if (p < d0) {
            for (int64_t line = 0; line < d1 * d2; ++line) {
                uint32_t* e = u + line * d0;
                uint32_t acc = e[p - 1];
                for (int64_t k = p; k < d0; ++k) {
                    acc += e[k];
                    e[k] = acc;
                }
            }
        }
        if (p < d1) {
            for (int64_t z = 0; z < d2; ++z) {
                uint32_t* s = u + z * slice;
                for (int64_t k = p; k < d1; ++k) {
                    uint32_t* row = s + k * d0;
                    const uint32_t* prev = row - d0;
                    for (int64_t x = 0; x < d0; ++x) row[x] += prev[x];
                }
            }
        }
        if (p < d2) {
            for (int64_t k = p; k < d2; ++k) {
                uint32_t* s = u + k * slice;
                const uint32_t* prev = s - slice;
                for (int64_t i = 0; i < slice; ++i) s[i] += prev[i];
            }
        }
    }
}

/// The same, one element at a time along each line as the format describes it: the reference
/// for the loops above.
void
undoDifferences3Reference(uint32_t* u, const int64_t dims[3], int d)
{
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0) return;
    const int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (int p = d; p >= 1; --p) {
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            for (int64_t j = 0; j < dims[b]; ++j) {
                for (int64_t i = 0; i < dims[c]; ++i) {
                    uint32_t* line = u + j * stride[b] + i * stride[c];
                    for (int64_t k = p; k < dims[a]; ++k) {
                        line[k * stride[a]] += line[(k - 1) * stride[a]];
                    }
                }
            }
        }
    }
}

/// The encoders' differencing, the exact inverse of the functions above. One-dimensional:
/// d times, q[k] -= q[k-1] from the end down to the pass number.
void
applyDifferences1(uint32_t* u, int64_t n, int d)
{
    for (int r = 0; r < d; ++r) {
        for (int64_t k = n - 1; k >= r + 1; --k) u[k] -= u[k - 1];
    }
}

/// Three-dimensional: for p = 1 .. d, along axis 2, 1 and 0, every line from its end down to
/// p.
void
applyDifferences3(uint32_t* u, const int64_t dims[3], int d)
{
    const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const int64_t slice = d0 * d1;
    for (int p = 1; p <= d; ++p) {
        for (int64_t k = d2 - 1; k >= p; --k) {
            uint32_t* s = u + k * slice;
            const uint32_t* prev = s - slice;
            for (int64_t i = 0; i < slice; ++i) s[i] -= prev[i];
        }
        for (int64_t z = 0; z < d2; ++z) {
            uint32_t* s = u + z * slice;
            for (int64_t k = d1 - 1; k >= p; --k) {
                uint32_t* row = s + k * d0;
                const uint32_t* prev = row - d0;
                for (int64_t x = 0; x < d0; ++x) row[x] -= prev[x];
            }
        }
        for (int64_t line = 0; line < d1 * d2; ++line) {
            uint32_t* e = u + line * d0;
            for (int64_t k = d0 - 1; k >= p; --k) e[k] -= e[k - 1];
        }
    }
}

void
dequantise(const int32_t* q, int64_t n, float r, float o, float* out)
{
    for (int64_t i = 0; i < n; ++i) {
        const float product = static_cast<float>(q[i]) * r;
        out[i] = product + o;
    }
}

/// The last one-dimensional differencing pass (prefix sums from 1, that is running totals
/// from the first value) and the dequantisation in one sweep.
void
sumAndDequantise(const int32_t* q, int64_t n, float r, float o, float* out)
{
    int64_t i = 0;
    uint32_t acc = 0;
#if defined(__SSE2__)
    // Four running totals at a time: two shifted adds give the totals within the group, the
    // last total of the group before is added to all four. Conversion, product and sum are
    // the scalar operations lane by lane (no fused multiply-add), so the values are the same.
    const __m128 vr = _mm_set1_ps(r);
    const __m128 vo = _mm_set1_ps(o);
    __m128i carry = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, carry);
        carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(x), vr);
        _mm_storeu_ps(out + i, _mm_add_ps(product, vo));
    }
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < n; ++i) {
        acc += static_cast<uint32_t>(q[i]);
        const float product = static_cast<float>(static_cast<int32_t>(acc)) * r;
        out[i] = product + o;
    }
}


} // namespace internal
} // namespace CIRUtils
