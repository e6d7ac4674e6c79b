// The voxel work that both containers share: half to float, interleaved values to one float
// array per component, sparse blocks into the data window, MAC faces to cell centres, and the
// parallel loop they run in.
//
// Every routine works on a run of voxels of one value type and component count, chosen once
// per run: no per-voxel dispatch.
#ifndef NEX_PLUGINS_F3DBRIDGE_VOXELDECODE_H
#define NEX_PLUGINS_F3DBRIDGE_VOXELDECODE_H

#include "core/threads/CirParallel.h"
#include "plugins/f3dbridge/F3dFile.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

namespace f3d {
namespace detail {

/// The float of an IEEE binary16 bit pattern, exactly (subnormals, infinities and NaN
/// payloads included).
float halfToFloat(uint16_t bits);

/// Bytes of one component value of this type.
inline size_t
valueBytes(ValueType type)
{
    return type == ValueType::kHalf ? 2 : type == ValueType::kFloat ? 4 : 8;
}

/// Converts count voxels of interleaved components (x, y, z of a voxel together) starting at
/// src into out[c][outStart .. outStart + count).
void convertVoxels(const void* src, ValueType type, int components, int64_t count, float* const* out,
                   int64_t outStart);

/// Component value index of src as a float.
float valueAsFloat(const void* src, ValueType type, int64_t index);

/// The blocks of a sparse layer over its data window.
struct BlockGrid
{
    int64_t size[3] = {0, 0, 0}; ///< data window voxels per axis
    int order = 0;               ///< blocks have 2^order voxels per edge
    int64_t edge = 1;
    int64_t res[3] = {0, 0, 0}; ///< blocks per axis: ceil(size / edge)
    int64_t count = 0;          ///< res.x * res.y * res.z
    int64_t voxelsPerBlock = 1; ///< edge^3

    BlockGrid(const int64_t dataWindowSize[3], int blockOrder);
};

/// Copies the voxels of block `block` that lie inside the data window from a decoded block
/// (edge^3 voxels, x fastest, components interleaved) into out. Padding past the window's
/// edge is skipped.
void scatterBlock(const BlockGrid& grid, int64_t block, const void* src, ValueType type, int components,
                  float* const* out);

/// Sets the voxels of block `block` inside the data window to value[c] in out[c].
void fillBlock(const BlockGrid& grid, int64_t block, const float* value, int components, float* const* out);

/// Cell-centred values of one MAC component: out(i, j, k) is the mean of faces(i, j, k) and
/// the next face along axis, for z slices [k0, k1). faces holds the whole face grid of that
/// component (size + 1 along axis, x fastest); out the whole data window.
void averageFaces(const void* faces, ValueType type, int axis, const int64_t size[3], int64_t k0, int64_t k1,
                  float* out);

/// Voxels per item when a run of voxels is shared out to jobs: about four items per job so
/// that they balance, at least 16K voxels (a pread or a loop start pays off) and at most
/// 256K (a job's buffer stays small).
inline int64_t
pieceSize(int64_t voxels, int jobs)
{
    const int64_t share = voxels / (4 * static_cast<int64_t>(jobs > 0 ? jobs : 1));
    return std::max<int64_t>(int64_t{1} << 14, std::min<int64_t>(int64_t{1} << 18, share));
}

/// An uninitialised array of count T, or null when it cannot be allocated.
template <class T>
std::unique_ptr<T[]>
tryAllocate(int64_t count)
{
    if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T)) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : static_cast<size_t>(count)]);
}

/// The first failure of a set of jobs.
class FirstError
{
public:
    void record(ErrorCode code, const std::string& message);
    bool failed() const { return mFailed.load(std::memory_order_acquire); }
    /// Copies the recorded failure into error (when there is one).
    void copyTo(Error& error) const;

private:
    mutable std::mutex mLock;
    std::atomic<bool> mFailed{false};
    Error mError;
};

/// Runs a body for every item of a range on the jobs of the global thread manager (or on the
/// calling thread when there is none), handing items out one at a time so that uneven items
/// (allocated and empty blocks) balance across jobs.
class MTItems : private CIRUtils::CirParallel
{
public:
    /// body(item, job): job is in [0, jobCount()) and no two calls with the same job run at once,
    /// so per-job buffers need no lock. A false result stops the handing out of items.
    using Body = std::function<bool(int64_t item, int job)>;

    MTItems();
    ~MTItems() override;

    /// Number of jobs (starts them on the first call).
    int jobCount();
    /// Runs body for every item of [0, count); false when a body returned false.
    bool run(int64_t count, const Body& body);

private:
    void process(CIRUtils::Job& job) override;
    const char* getName() override;

    const Body* mBody = nullptr;
    int64_t mCount = 0;
    std::atomic<int64_t> mNext{0};
    std::atomic<bool> mStop{false};
};

} // namespace detail
} // namespace f3d

#endif
