/*
 * Converts stored voxel values (half, float or double, with one component or three interleaved)
 * into planar float arrays. Halves go through a 65536-entry table built on first use. BlockGrid
 * divides a data window into cubes 2^order voxels on an edge. scatterBlock and fillBlock write one
 * block's values, or a constant, into the window-sized output and clip partial blocks at the far
 * edges. averageFaces turns face samples into voxel-centred values. FirstError keeps the first
 * error reported, and MTItems hands item indices to parallel jobs until the items run out or a
 * body returns false.
 */
#include "plugins/f3dbridge/VoxelDecode.h"

#include <algorithm>
#include <cstring>

namespace f3d {
namespace detail {

namespace {

float
halfBitsToFloat(uint16_t h)
{
    // Rebuilds the binary32 pattern: the sign moves from bit 15 to bit 31, the exponent is
    // rebiased from 15 to 127 (+112), and the 10 mantissa bits move up 13 places. Example: 0x3c00
    // has exponent 15 and mantissa 0, which gives exponent 127 and 1.0f.
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24, exact in float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        // The sign is applied by negation, so a half -0 becomes a float -0.
        return sign != 0 ? -magnitude : magnitude;
    }
    if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinity, or NaN keeping its payload
    } else {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/// All 65536 conversions, built once (256 KiB, a table lookup per value).
const float*
halfTable()
{
    // The function-local static is initialised once, and C++ makes concurrent first callers wait,
    // so every caller shares one filled table.
    static const float* table = [] {
        static float values[65536];
        for (uint32_t i = 0; i < 65536; ++i) values[i] = halfBitsToFloat(static_cast<uint16_t>(i));
        return values;
    }();
    return table;
}

/// Element types as stored: half values are their 16-bit patterns.
template <class T>
struct Source;
template <>
struct Source<uint16_t>
{
    const float* table = halfTable();
    float operator()(uint16_t v) const { return table[v]; }
};
template <>
struct Source<float>
{
    float operator()(float v) const { return v; }
};
template <>
struct Source<double>
{
    float operator()(double v) const { return static_cast<float>(v); }
};

// Writes count voxels into out from index outStart. When C == 3 the source is x,y,z interleaved
// and out holds three planar arrays; otherwise only out[0] is written, and floats are copied
// bytewise.
template <class T, int C>
void
convertRun(const T* src, int64_t count, float* const* out, int64_t outStart)
{
    const Source<T> convert;
    if (C == 1) {
        float* dst = out[0] + outStart;
        if (std::is_same<T, float>::value) {
            std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
            return;
        }
        for (int64_t i = 0; i < count; ++i) dst[i] = convert(src[i]);
        return;
    }
    float* x = out[0] + outStart;
    float* y = out[1] + outStart;
    float* z = out[2] + outStart;
    for (int64_t i = 0; i < count; ++i) {
        x[i] = convert(src[3 * i]);
        y[i] = convert(src[3 * i + 1]);
        z[i] = convert(src[3 * i + 2]);
    }
}

/// Calls f with a typed null pointer and the component count as template arguments.
template <class F>
void
dispatch(ValueType type, int components, F&& f)
{
    // Any component count other than 3 is treated as one; a type outside these cases calls
    // nothing.
    switch (type) {
    case ValueType::kHalf:
        if (components == 3) f(static_cast<const uint16_t*>(nullptr), std::integral_constant<int, 3>());
        else f(static_cast<const uint16_t*>(nullptr), std::integral_constant<int, 1>());
        break;
    case ValueType::kFloat:
        if (components == 3) f(static_cast<const float*>(nullptr), std::integral_constant<int, 3>());
        else f(static_cast<const float*>(nullptr), std::integral_constant<int, 1>());
        break;
    case ValueType::kDouble:
        if (components == 3) f(static_cast<const double*>(nullptr), std::integral_constant<int, 3>());
        else f(static_cast<const double*>(nullptr), std::integral_constant<int, 1>());
        break;
    }
}

/// The box of block `block` inside the data window: first voxel and voxels per axis.
void
blockBox(const BlockGrid& grid, int64_t block, int64_t first[3], int64_t extent[3])
{
    // Blocks are numbered with x fastest. Example: res {3, 2, 2} and block 7 give index {1, 0, 1};
    // with edge 8, first is {8, 0, 8}, and on an axis of size 20 the third block (first 16) is
    // clipped to extent 4.
    const int64_t index[3] = {block % grid.res[0], (block / grid.res[0]) % grid.res[1],
                              block / (grid.res[0] * grid.res[1])};
    for (int a = 0; a < 3; ++a) {
        first[a] = index[a] * grid.edge;
        extent[a] = std::min(grid.edge, grid.size[a] - first[a]);
    }
}

template <class T, class A>
void
averageRun(const T* faces, int64_t stride, int64_t count, float* out)
{
    const Source<T> convert;
    for (int64_t i = 0; i < count; ++i) {
        // Each output voxel is the mean of the two faces that bound it, stride apart in the face
        // array, summed in the accumulator type A.
        const A a = static_cast<A>(convert(faces[i])) + static_cast<A>(convert(faces[i + stride]));
        out[i] = static_cast<float>(a * A(0.5));
    }
}

template <>
void
averageRun<double, double>(const double* faces, int64_t stride, int64_t count, float* out)
{
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>((faces[i] + faces[i + stride]) * 0.5);
}

template <class T, class A>
void
averageFacesT(const T* faces, int axis, const int64_t size[3], int64_t k0, int64_t k1, float* out)
{
    // The face array has one extra sample along axis. Example: with axis 0 and size {4, …}, fx = 5
    // and stride 1, so voxel i averages faces i and i + 1; for axis 2 the stride is a whole slice,
    // fx·fy. Only slices k0 to k1 - 1 are written.
    const int64_t fx = size[0] + (axis == 0 ? 1 : 0);
    const int64_t fy = size[1] + (axis == 1 ? 1 : 0);
    const int64_t stride = axis == 0 ? 1 : axis == 1 ? fx : fx * fy;
    for (int64_t k = k0; k < k1; ++k) {
        for (int64_t j = 0; j < size[1]; ++j) {
            averageRun<T, A>(faces + (k * fy + j) * fx, stride, size[0], out + (k * size[1] + j) * size[0]);
        }
    }
}

} // namespace

float
halfToFloat(uint16_t bits)
{
    return halfTable()[bits];
}

void
convertVoxels(const void* src, ValueType type, int components, int64_t count, float* const* out,
              int64_t outStart)
{
    // A non-positive count returns before dispatch, so no negative size reaches memcpy.
    if (count <= 0) return;
    dispatch(type, components, [&](auto typed, auto c) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
        convertRun<T, decltype(c)::value>(static_cast<const T*>(src), count, out, outStart);
    });
}

float
valueAsFloat(const void* src, ValueType type, int64_t index)
{
    switch (type) {
    case ValueType::kHalf: {
        uint16_t v;
        // index counts scalar elements; memcpy reads them without needing src to be aligned.
        std::memcpy(&v, static_cast<const uint8_t*>(src) + 2 * index, 2);
        return halfToFloat(v);
    }
    case ValueType::kFloat: {
        float v;
        std::memcpy(&v, static_cast<const uint8_t*>(src) + 4 * index, 4);
        return v;
    }
    case ValueType::kDouble: {
        double v;
        std::memcpy(&v, static_cast<const uint8_t*>(src) + 8 * index, 8);
        return static_cast<float>(v);
    }
    }
    return 0;
}

BlockGrid::BlockGrid(const int64_t dataWindowSize[3], int blockOrder) : order(blockOrder)
{
    // res is the ceiling of size / edge. Example: size 20 with order 3 gives edge 8 and (20 + 7)
    // >> 3 = 3 blocks, and the last block holds 4 voxels.
    edge = int64_t{1} << blockOrder;
    voxelsPerBlock = edge * edge * edge;
    count = 1;
    for (int a = 0; a < 3; ++a) {
        size[a] = dataWindowSize[a];
        res[a] = (size[a] + edge - 1) >> blockOrder;
        count *= res[a];
    }
}

void
scatterBlock(const BlockGrid& grid, int64_t block, const void* src, ValueType type, int components,
             float* const* out)
{
    int64_t first[3], extent[3];
    blockBox(grid, block, first, extent);
    dispatch(type, components, [&](auto typed, auto c) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
        constexpr int kComponents = decltype(c)::value;
        const T* values = static_cast<const T*>(src);
        for (int64_t k = 0; k < extent[2]; ++k) {
            for (int64_t j = 0; j < extent[1]; ++j) {
                // A source block is stored as a full edge³ cube, x fastest with components
                // interleaved, even when it is clipped. Only the extent part of each row is read,
                // and to is where that row starts in the planar output.
                const int64_t from = (k * grid.edge + j) * grid.edge;
                const int64_t to = ((first[2] + k) * grid.size[1] + first[1] + j) * grid.size[0] + first[0];
                convertRun<T, kComponents>(values + from * kComponents, extent[0], out, to);
            }
        }
    });
}

void
fillBlock(const BlockGrid& grid, int64_t block, const float* value, int components, float* const* out)
{
    int64_t first[3], extent[3];
    blockBox(grid, block, first, extent);
    // value must hold one entry per component, and each component's planar array gets its own
    // constant.
    for (int c = 0; c < components; ++c) {
        for (int64_t k = 0; k < extent[2]; ++k) {
            for (int64_t j = 0; j < extent[1]; ++j) {
                float* row =
                    out[c] + ((first[2] + k) * grid.size[1] + first[1] + j) * grid.size[0] + first[0];
                std::fill(row, row + extent[0], value[c]);
            }
        }
    }
}

void
averageFaces(const void* faces, ValueType type, int axis, const int64_t size[3], int64_t k0, int64_t k1,
             float* out)
{
    // Half and float faces are summed in float, doubles in double.
    switch (type) {
    case ValueType::kHalf:
        averageFacesT<uint16_t, float>(static_cast<const uint16_t*>(faces), axis, size, k0, k1, out);
        break;
    case ValueType::kFloat:
        averageFacesT<float, float>(static_cast<const float*>(faces), axis, size, k0, k1, out);
        break;
    case ValueType::kDouble:
        averageFacesT<double, double>(static_cast<const double*>(faces), axis, size, k0, k1, out);
        break;
    }
}

void
FirstError::record(ErrorCode code, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Only the first error is kept; later calls return without changing it.
    if (mFailed.load(std::memory_order_relaxed)) return;
    mError.code = code;
    mError.message = message;
    mFailed.store(true, std::memory_order_release);
}

void
FirstError::copyTo(Error& error) const
{
    std::lock_guard<std::mutex> lock(mLock);
    // error stays as it was when nothing has been recorded.
    if (mFailed.load(std::memory_order_relaxed)) error = mError;
}

MTItems::MTItems() : CirParallel(nullptr) {}

MTItems::~MTItems() = default;

int
MTItems::jobCount()
{
    // Threads are set up on first use, and a non-positive numThreads still counts as one job.
    if (CirParallel::jobs == nullptr) initThreads(-1);
    return numThreads > 0 ? numThreads : 1;
}

bool
MTItems::run(int64_t count, const Body& body)
{
    // jobCount is called here for its setup. The counter and stop flag are reset on each run, and
    // mBody points at body only for the length of the call.
    jobCount();
    mBody = &body;
    mCount = count;
    mNext.store(0, std::memory_order_relaxed);
    mStop.store(false, std::memory_order_relaxed);
    if (count > 0) runJobs(0);
    mBody = nullptr;
    return !mStop.load(std::memory_order_acquire);
}

void
MTItems::process(CIRUtils::Job& job)
{
    for (;;) {
        if (mStop.load(std::memory_order_relaxed)) return;
        // Each job claims the next index atomically, so each item goes to one job. Once a body
        // returns false, jobs stop claiming new items, but items already started still finish.
        const int64_t item = mNext.fetch_add(1, std::memory_order_relaxed);
        if (item >= mCount) return;
        if (!(*mBody)(item, job.index)) {
            mStop.store(true, std::memory_order_release);
            return;
        }
    }
}

const char*
MTItems::getName()
{
    return "MTItems";
}

} // namespace detail
} // namespace f3d
