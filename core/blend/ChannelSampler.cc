#include "core/blend/ChannelSampler.h"

#if defined(__x86_64__)
#include <immintrin.h>
// SSE is part of every x86-64 processor; AVX2 is used when the processor has it.
#define NEX_BLEND_X86 1
#endif

namespace nexblend {
namespace {

/// Lanes of floats and 32-bit integers (the compiler's vector extension): the same IEEE
/// arithmetic lane by lane as on single floats.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

/// The weighted corner sum of sample() on lanes: w0 c0 + w1 c1 + ... in the same order.
inline Float4
cornerSum(Float4 fx, Float4 fy, Float4 fz, const Float4 c[8])
{
    const Float4 gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
    Float4 v = gx * gy * gz * c[0];
    v += fx * gy * gz * c[1];
    v += gx * fy * gz * c[2];
    v += fx * fy * gz * c[3];
    v += gx * gy * fz * c[4];
    v += fx * gy * fz * c[5];
    v += gx * fy * fz * c[6];
    v += fx * fy * fz * c[7];
    return v;
}

/// Lanes j = 0..3 of c[j][o] (into a) and c[j][o + 1] (into b): the two voxels along x are
/// neighbours in memory and travel together.
inline void
cornerPairs(const float* const c[4], int64_t o, Float4& a, Float4& b)
{
#ifdef NEX_BLEND_X86
    __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(c[0] + o));
    lo = _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(c[1] + o));
    __m128 hi = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(c[2] + o));
    hi = _mm_loadh_pi(hi, reinterpret_cast<const __m64*>(c[3] + o));
    a = reinterpret_cast<Float4>(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    b = reinterpret_cast<Float4>(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    a = Float4{c[0][o], c[1][o], c[2][o], c[3][o]};
    b = Float4{c[0][o + 1], c[1][o + 1], c[2][o + 1], c[3][o + 1]};
#endif
}

#ifdef NEX_BLEND_X86
typedef float Float8 __attribute__((vector_size(32)));
typedef int32_t Int8 __attribute__((vector_size(32)));

bool
haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

/// Eight voxels at a time. A group of eight that samples eight neighbouring cells of one row
/// of cells inside the grid (the common case of a smooth displacement) reads its corners with
/// eight plain vector loads; any other group, when gather is set, gathers them lane by lane
/// with sample()'s clamping at the grid's faces. Without gather it stops at the first other
/// group. Returns where it stopped.
__attribute__((target("avx2"))) int64_t
sampleRun8(const float* d, const int64_t n[3], const float last[3], bool gather, const float* const S[3],
           int64_t x0, float y0, float z0, float t, float oneMinusT, int64_t begin, int64_t end, float* out)
{
    const int64_t nx = n[0], nxy = n[0] * n[1];
    const Float8 laneF = {0, 1, 2, 3, 4, 5, 6, 7};
    const Int8 laneI = {0, 1, 2, 3, 4, 5, 6, 7};
    const Float8 ay = oneMinusT * (Float8{} + y0), az = oneMinusT * (Float8{} + z0);
    int64_t k = begin;
    for (; k + 8 <= end; k += 8) {
        Float8 sx, sy, sz;
        __builtin_memcpy(&sx, S[0] + k, sizeof(sx));
        __builtin_memcpy(&sy, S[1] + k, sizeof(sy));
        __builtin_memcpy(&sz, S[2] + k, sizeof(sz));
        const Float8 ax = static_cast<float>(x0 + (k - begin)) + laneF;
        const Float8 px = t * sx + oneMinusT * ax, py = t * sy + ay, pz = t * sz + az;
        const Int8 in = (px >= 0.0f) & (px < last[0]) & (py >= 0.0f) & (py < last[1]) & (pz >= 0.0f) &
                        (pz < last[2]);
        Float8 fx, fy, fz;
        Float8 c0, c1, c2, c3, c4, c5, c6, c7;
        bool run = false;
        if (_mm256_movemask_ps(reinterpret_cast<__m256>(in)) == 0xFF) {
            const Int8 ix = __builtin_convertvector(px, Int8), iy = __builtin_convertvector(py, Int8),
                       iz = __builtin_convertvector(pz, Int8);
            const Int8 same = (ix == ix[0] + laneI) & (iy == iy[0]) & (iz == iz[0]);
            run = _mm256_movemask_ps(reinterpret_cast<__m256>(same)) == 0xFF;
            if (run) {
                fx = px - __builtin_convertvector(ix, Float8);
                fy = py - __builtin_convertvector(iy, Float8);
                fz = pz - __builtin_convertvector(iz, Float8);
                const float* c = d + ix[0] + nx * iy[0] + nxy * iz[0];
                __builtin_memcpy(&c0, c, sizeof(c0));
                __builtin_memcpy(&c1, c + 1, sizeof(c1));
                __builtin_memcpy(&c2, c + nx, sizeof(c2));
                __builtin_memcpy(&c3, c + 1 + nx, sizeof(c3));
                __builtin_memcpy(&c4, c + nxy, sizeof(c4));
                __builtin_memcpy(&c5, c + 1 + nxy, sizeof(c5));
                __builtin_memcpy(&c6, c + nx + nxy, sizeof(c6));
                __builtin_memcpy(&c7, c + 1 + nx + nxy, sizeof(c7));
            }
        }
        if (!run) {
            if (!gather) break;
            // sample() lane by lane: each coordinate clamped into the grid (NaN to 0; inside
            // the grid this changes nothing), an axis at its last voxel stepping by 0 there.
            const Float8 zero = {};
            Float8 vx = px >= 0.0f ? px : zero, vy = py >= 0.0f ? py : zero, vz = pz >= 0.0f ? pz : zero;
            vx = vx > last[0] ? Float8{} + last[0] : vx;
            vy = vy > last[1] ? Float8{} + last[1] : vy;
            vz = vz > last[2] ? Float8{} + last[2] : vz;
            const Int8 ix = __builtin_convertvector(vx, Int8), iy = __builtin_convertvector(vy, Int8),
                       iz = __builtin_convertvector(vz, Int8);
            fx = vx - __builtin_convertvector(ix, Float8);
            fy = vy - __builtin_convertvector(iy, Float8);
            fz = vz - __builtin_convertvector(iz, Float8);
            // Every index fits 32 bits: the caller made sure.
            const int32_t rowStep = static_cast<int32_t>(nx), planeStep = static_cast<int32_t>(nxy);
            const Int8 stepX = (ix + 1 < static_cast<int32_t>(n[0])) & 1;
            const Int8 stepY = (iy + 1 < static_cast<int32_t>(n[1])) & rowStep;
            const Int8 stepZ = (iz + 1 < static_cast<int32_t>(n[2])) & planeStep;
            const Int8 i0 = ix + rowStep * iy + planeStep * iz;
#define NEX_GATHER8(i) reinterpret_cast<Float8>(_mm256_i32gather_ps(d, reinterpret_cast<__m256i>(i), 4))
            c0 = NEX_GATHER8(i0);
            c1 = NEX_GATHER8(i0 + stepX);
            c2 = NEX_GATHER8(i0 + stepY);
            c3 = NEX_GATHER8(i0 + stepX + stepY);
            c4 = NEX_GATHER8(i0 + stepZ);
            c5 = NEX_GATHER8(i0 + stepX + stepZ);
            c6 = NEX_GATHER8(i0 + stepY + stepZ);
            c7 = NEX_GATHER8(i0 + stepX + stepY + stepZ);
#undef NEX_GATHER8
        }
        // cornerSum, written out: a function taking these vectors would not be inlined here.
        const Float8 gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
        Float8 v = gx * gy * gz * c0;
        v += fx * gy * gz * c1;
        v += gx * fy * gz * c2;
        v += fx * fy * gz * c3;
        v += gx * gy * fz * c4;
        v += fx * gy * fz * c5;
        v += gx * fy * fz * c6;
        v += fx * fy * fz * c7;
        __builtin_memcpy(out + k, &v, sizeof(v));
    }
    return k;
}
#endif

} // namespace

void
ChannelSampler::sampleRun(const float* const S[3], int64_t x0, int64_t y0, int64_t z0, float t, float oneMinusT,
                          int64_t begin, int64_t end, float* out) const
{
    const float fy = static_cast<float>(y0), fz = static_cast<float>(z0);
    int64_t k = begin;
    if (mDense != nullptr) {
#ifdef NEX_BLEND_X86
        // Gathers take 32-bit indices: grids of fewer than 2^31 voxels.
        const bool gather = mN[0] * mN[1] * mN[2] < (int64_t{1} << 31);
        while (haveAvx2()) {
            k = sampleRun8(mDense, mN, mLast, gather, S, x0 + (k - begin), fy, fz, t, oneMinusT, k, end, out);
            if (k + 8 > end) break;
            // A group of eight that is not a run of neighbouring cells: four at a time.
            sampleRun4(S, x0, fy, fz, t, oneMinusT, begin, k, k + 8, out);
            k += 8;
        }
#endif
        k = sampleRun4(S, x0, fy, fz, t, oneMinusT, begin, k, end, out);
    }
    for (; k < end; ++k) {
        out[k] = sample(t * S[0][k] + oneMinusT * static_cast<float>(x0 + (k - begin)), t * S[1][k] + oneMinusT * fy,
                        t * S[2][k] + oneMinusT * fz);
    }
}

int64_t
ChannelSampler::sampleRun4(const float* const S[3], int64_t x0, float fy, float fz, float t, float oneMinusT,
                           int64_t begin, int64_t k, int64_t end, float* out) const
{
    const Float4 lane = {0, 1, 2, 3};
    for (; k + 4 <= end; k += 4) {
        Float4 sx, sy, sz;
        __builtin_memcpy(&sx, S[0] + k, sizeof(sx));
        __builtin_memcpy(&sy, S[1] + k, sizeof(sy));
        __builtin_memcpy(&sz, S[2] + k, sizeof(sz));
        const Float4 px = t * sx + oneMinusT * (static_cast<float>(x0 + (k - begin)) + lane);
        const Float4 py = t * sy + oneMinusT * fy, pz = t * sz + oneMinusT * fz;
        const Int4 in = (px >= 0.0f) & (px < mLast[0]) & (py >= 0.0f) & (py < mLast[1]) & (pz >= 0.0f) &
                        (pz < mLast[2]);
        if (!(in[0] & in[1] & in[2] & in[3])) {
            for (int j = 0; j < 4; ++j) out[k + j] = sample(px[j], py[j], pz[j]);
            continue;
        }
        const float* c[4];
        Float4 fx, fyv, fzv;
        for (int j = 0; j < 4; ++j) {
            const int64_t ix = static_cast<int64_t>(px[j]), iy = static_cast<int64_t>(py[j]),
                          iz = static_cast<int64_t>(pz[j]);
            c[j] = mDense + ix + mNx * iy + mNxy * iz;
            fx[j] = px[j] - static_cast<float>(ix);
            fyv[j] = py[j] - static_cast<float>(iy);
            fzv[j] = pz[j] - static_cast<float>(iz);
        }
        // The corners along x of each of the cell's four rows, as lanes.
        Float4 corner[8];
        const int64_t rows[4] = {0, mNx, mNxy, mNx + mNxy};
        if (c[1] == c[0] + 1 && c[2] == c[0] + 2 && c[3] == c[0] + 3) {
            // Four neighbouring cells of one row: plain vector loads.
            for (int r = 0; r < 4; ++r) {
                __builtin_memcpy(&corner[2 * r], c[0] + rows[r], sizeof(Float4));
                __builtin_memcpy(&corner[2 * r + 1], c[0] + rows[r] + 1, sizeof(Float4));
            }
        } else {
            for (int r = 0; r < 4; ++r) cornerPairs(c, rows[r], corner[2 * r], corner[2 * r + 1]);
        }
        const Float4 v = cornerSum(fx, fyv, fzv, corner);
        __builtin_memcpy(out + k, &v, sizeof(v));
    }
    return k;
}

} // namespace nexblend
