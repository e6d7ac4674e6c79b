#include "vdb/VdbImport.h"

#include "core/channels/Discovery.h"
#include "core/channels/ImportEntries.h"
#include "core/channels/ImportScale.h"
#include "core/frame/VoxelMap.h"
#include "core/channels/MappingMatch.h"
#include "core/load/FrameLoader.h"
#include "core/frame/IOError.h"
#include "core/frame/PGroup.h"
#include "core/particles/ParticleChannels.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/util/FailureReason.h"
#include "core/util/Report.h"

#include "vdb/OpenVdbHeaders.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

using openvdb::Coord;
using openvdb::CoordBBox;
using PointDataGrid = openvdb::points::PointDataGrid;

// ---------------------------------------------------------------------------------------
// Cheap structural checks

/// Reads little-endian values from a file and keeps track of the position, refusing to
/// read past the end.
class FileProbe
{
public:
    explicit FileProbe(FILE* file) : mFile(file)
    {
        if (fseeko(file, 0, SEEK_END) == 0) mSize = ftello(file);
        fseeko(file, 0, SEEK_SET);
    }

    int64_t size() const { return mSize; }
    int64_t position() const { return mPos; }

    bool bytes(void* out, int64_t n)
    {
        if (n < 0 || n > mSize - mPos) return false;
        if (n > 0 && std::fread(out, 1, static_cast<size_t>(n), mFile) != static_cast<size_t>(n)) return false;
        mPos += n;
        return true;
    }
    template <class T>
    bool value(T& out)
    {
        return bytes(&out, sizeof(T));
    }
    bool skip(int64_t n)
    {
        if (n < 0 || n > mSize - mPos) return false;
        mPos += n;
        return fseeko(mFile, mPos, SEEK_SET) == 0;
    }
    bool seek(int64_t to)
    {
        if (to < 0 || to > mSize) return false;
        mPos = to;
        return fseeko(mFile, mPos, SEEK_SET) == 0;
    }
    /// A string as the VDB library stores it: a 32-bit length and the bytes.
    bool skipString()
    {
        uint32_t n = 0;
        return value(n) && skip(n);
    }
    /// Reads such a string into out, or skips it when out is null.
    bool string(std::string* out)
    {
        if (out == nullptr) return skipString();
        uint32_t n = 0;
        if (!value(n) || n > mSize - mPos) return false;
        out->resize(n);
        return bytes(&(*out)[0], n);
    }

private:
    FILE* mFile;
    int64_t mSize = 0;
    int64_t mPos = 0;
};

constexpr int64_t kVdbMagic = 0x56444220;

/// What the structure check learns about a file's grids on the way: enough to decide whether
/// its grids can be read side by side, and which to start first.
struct GridOutline
{
    bool hasOffsets = true;   ///< grids can be read one by one (else the file is a stream)
    bool hasInstances = false; ///< a grid shares the tree of another
    /// Bytes of each grid in the file, by its name as the library's name iterator gives it.
    std::map<std::string, int64_t> bytes;
};

int checkStructure(const char* path, std::string& why, GridOutline* outline);

} // namespace

int
checkVdbFileStructure(const char* path, std::string& why)
{
    return checkStructure(path, why, nullptr);
}

namespace {

int
checkStructure(const char* path, std::string& why, GridOutline* outline)
{
    FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        why = "cannot open the file";
        return CacheIO::IO_NOT_FOUND;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
    FileProbe in(file);

    // The header, in the order the library reads it.
    int64_t magic = 0;
    if (!in.value(magic) || magic != kVdbMagic) {
        why = "not a VDB file";
        return CacheIO::IO_NOT_FOUND;
    }
    uint32_t version = 0;
    if (!in.value(version)) {
        why = "the file ends inside its header";
        return CacheIO::IO_VDB_ERROR;
    }
    if (version < 211) {
        // Old files kept the version as three numbers.
        uint32_t minor = 0, patch = 0;
        if (!in.value(minor) || !in.value(patch)) {
            why = "the file ends inside its header";
            return CacheIO::IO_VDB_ERROR;
        }
        version = 100 * version + 10 * minor + patch;
    }
    bool hasOffsets = true;
    uint32_t library[2];
    char flag = 0;
    if ((version >= 211 && !in.value(library)) || (version >= 212 && !in.value(flag))) {
        why = "the file ends inside its header";
        return CacheIO::IO_VDB_ERROR;
    }
    if (version >= 212) hasOffsets = flag != 0;
    if (version >= 220 && version < 222 && !in.skip(1)) {
        why = "the file ends inside its header";
        return CacheIO::IO_VDB_ERROR;
    }
    if (!in.skip(version >= 218 ? 36 : 16)) {
        why = "the file ends inside its header";
        return CacheIO::IO_VDB_ERROR;
    }

    // File metadata: a count, then name, type name, byte count and bytes of each entry.
    uint32_t metaCount = 0;
    if (!in.value(metaCount)) {
        why = "the file ends before its metadata";
        return CacheIO::IO_VDB_ERROR;
    }
    for (uint32_t i = 0; i < metaCount; ++i) {
        uint32_t n = 0;
        if (!in.skipString() || !in.skipString() || !in.value(n) || !in.skip(n)) {
            why = "damaged file metadata (an entry runs past the end of the file)";
            return CacheIO::IO_VDB_ERROR;
        }
    }
    // Files written as streams have no grid offsets; the library reads their grids in order.
    if (outline != nullptr) outline->hasOffsets = hasOffsets;
    if (!hasOffsets) return CacheIO::IO_OK;

    int32_t gridCount = 0;
    if (!in.value(gridCount) || gridCount < 0) {
        why = "damaged grid count";
        return CacheIO::IO_VDB_ERROR;
    }
    for (int32_t g = 0; g < gridCount; ++g) {
        std::string uniqueName;
        uint32_t parentLength = 0;
        if (!in.string(outline != nullptr ? &uniqueName : nullptr) || !in.skipString() ||
            (version >= 216 && !(in.value(parentLength) && in.skip(parentLength)))) {
            why = "damaged grid descriptor (a name runs past the end of the file)";
            return CacheIO::IO_VDB_ERROR;
        }
        int64_t offsets[3];
        if (!in.value(offsets)) {
            why = "the file ends inside a grid descriptor";
            return CacheIO::IO_VDB_ERROR;
        }
        const int64_t here = in.position();
        if (offsets[0] < here || offsets[1] < offsets[0] || offsets[2] < offsets[1] || offsets[2] > in.size()) {
            why = "damaged grid descriptor (its offsets lie outside the file)";
            return CacheIO::IO_VDB_ERROR;
        }
        if (!in.seek(offsets[2])) {
            why = "damaged grid descriptor";
            return CacheIO::IO_VDB_ERROR;
        }
        if (outline != nullptr) {
            if (parentLength != 0) outline->hasInstances = true;
            outline->bytes[openvdb::io::GridDescriptor::nameAsString(uniqueName)] = offsets[2] - offsets[0];
        }
    }
    return CacheIO::IO_OK;
}

// ---------------------------------------------------------------------------------------
// Sparse channel stores over VDB grids

/// Serialises the writes of every view of one grid: a test-and-set lock whose wait doubles
/// after each failed try and gives the thread away once it grows long.
class GridWriteLock
{
public:
    void lock()
    {
        int pause = 1;
        while (mFlag.test_and_set(std::memory_order_acquire)) {
            if (pause > 16) {
                std::this_thread::yield();
            } else {
                for (int i = 0; i < pause; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                pause *= 2;
            }
        }
    }
    void unlock() { mFlag.clear(std::memory_order_release); }

private:
    std::atomic_flag mFlag = ATOMIC_FLAG_INIT;
};

template <class T>
float
toFloat(const T& v, int)
{
    return static_cast<float>(v);
}
template <class T>
float
toFloat(const openvdb::math::Vec3<T>& v, int component)
{
    return static_cast<float>(v[component - 1]);
}

/// A float as an integer of type T: truncated toward zero, saturated at the type's range,
/// NaN as 0.
template <class T>
T
fromFloat(float value)
{
    if (std::isnan(value)) return T(0);
    const double v = std::trunc(static_cast<double>(value));
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

template <class T>
void
storeFloat(T& out, float value, int)
{
    if constexpr (std::is_integral<T>::value) {
        out = fromFloat<T>(value);
    } else {
        out = static_cast<T>(value);
    }
}
template <class T>
void
storeFloat(openvdb::math::Vec3<T>& out, float value, int component)
{
    out[component - 1] = static_cast<T>(value);
}

/// Frame index of a voxel-space coordinate, clamped to what a coordinate can hold.
int32_t
clampIndex(double v)
{
    if (!(v > -2147483648.0)) return INT_MIN;
    if (v >= 2147483647.0) return INT_MAX;
    return static_cast<int32_t>(v);
}

/// One channel of a frame read from (and written to) a VDB grid in place. Frame voxel
/// (i, j, k) is the grid's index frameBox.min + (i, j, k).
template <class GridT>
class GridChannelView final : public SparseChannelAccessor
{
public:
    using ValueT = typename GridT::ValueType;

    GridChannelView(typename GridT::Ptr grid, std::shared_ptr<GridWriteLock> lock, const CoordBBox& gridBox,
                    const CoordBBox& frameBox, int component, float scale)
        : mGrid(std::move(grid)), mLock(std::move(lock)), mGridBox(gridBox), mFrameBox(frameBox),
          mComponent(component), mScale(scale)
    {
        const Coord extent = frameBox.dim();
        mNx = extent.x();
        mNy = extent.y();
        mNxy = mNx * mNy;
    }
    ~GridChannelView() override { release(); }

    float get(int64_t i) const override
    {
        if (!mGrid) return 0.0f;
        return toFloat(mGrid->tree().getValue(coordOf(i)), mComponent) * mScale;
    }

    void set(int64_t i, float value) override
    {
        if (!mGrid) return;
        const Coord c = coordOf(i);
        mLock->lock();
        if (!mAccessor) mAccessor.reset(new typename GridT::Accessor(mGrid->getAccessor()));
        ValueT v = mAccessor->getValue(c);
        storeFloat(v, value, mComponent);
        mAccessor->setValueOn(c, v);
        mLock->unlock();
    }

    float sample(float x, float y, float z) const override
    {
        if (!mGrid) return 0.0f;
        const double p[3] = {x, y, z};
        int32_t base[3];
        double w[3];
        for (int a = 0; a < 3; ++a) {
            const double f = std::floor(p[a]);
            base[a] = clampIndex(static_cast<double>(mFrameBox.min()[a]) + f);
            w[a] = std::isfinite(p[a]) ? p[a] - f : 0.0;
        }
        const auto& tree = mGrid->tree();
        double sum = 0.0;
        for (int corner = 0; corner < 8; ++corner) {
            double weight = 1.0;
            int32_t c[3];
            for (int a = 0; a < 3; ++a) {
                const bool up = ((corner >> a) & 1) != 0;
                weight *= up ? w[a] : 1.0 - w[a];
                c[a] = up && base[a] < INT_MAX ? base[a] + 1 : base[a];
            }
            if (weight == 0.0) continue;
            sum += weight * toFloat(tree.getValue(Coord(c[0], c[1], c[2])), mComponent);
        }
        return static_cast<float>(sum) * mScale;
    }

    void release() override
    {
        mAccessor.reset();
        mGrid.reset();
    }

    void copyTo(float* out, int64_t count) const override
    {
        if (count <= 0) return;
        if (!mGrid) {
            std::fill(out, out + count, 0.0f);
            return;
        }
        const auto& tree = mGrid->tree();
        const float background = toFloat(tree.background(), mComponent) * mScale;
        std::fill(out, out + count, background);
        // Tiles, active or not, at every level above the leaves: what getValue gives there.
        auto tile = tree.cbeginValueAll();
        tile.setMaxDepth(GridT::TreeType::RootNodeType::LEVEL - 1);
        for (; tile; ++tile) {
            const float v = toFloat(*tile, mComponent) * mScale;
            if (v == background) continue;
            CoordBBox box;
            tile.getBoundingBox(box);
            fillBox(out, count, box, v);
        }
        // Leaves, side by side: each writes only its own voxels.
        std::vector<const typename GridT::TreeType::LeafNodeType*> leaves;
        leaves.reserve(tree.leafCount());
        for (auto leaf = tree.cbeginLeaf(); leaf; ++leaf) {
            if (mFrameBox.hasOverlap(leaf->getNodeBoundingBox())) leaves.push_back(leaf.getLeaf());
        }
        LeafCopyJob job(*this, leaves, out, count);
        job.initThreads(-1);
        job.splitRange(static_cast<int64_t>(leaves.size()));
        job.runJobs(0);
    }

    void copyRange(float* out, int64_t first, int64_t count) const override
    {
        if (count <= 0) return;
        if (!mGrid || first < 0) {
            std::fill(out, out + count, 0.0f);
            return;
        }
        const int64_t last = first + count - 1;
        // The slices the range touches, in the grid's index space.
        const int64_t zFirst = mFrameBox.min().z() + first / mNxy;
        const int64_t zLast = mFrameBox.min().z() + last / mNxy;
        const auto& tree = mGrid->tree();
        const int64_t dim = LeafT::DIM;
        const auto blockStart = [](int64_t v) {
            constexpr int64_t d = LeafT::DIM;
            return v - (((v % d) + d) % d);
        };
        // Leaf-sized blocks: one without a leaf holds a single value, a tile's or the
        // background, which is what getValue gives anywhere in it.
        struct Block
        {
            int64_t bx, by;
            const LeafT* leaf;
            const ValueT* data; ///< the leaf's values, or null without a leaf
        };
        const int64_t bxFirst = blockStart(mFrameBox.min().x()), byFirst = blockStart(mFrameBox.min().y());
        const int64_t blocksX = (mFrameBox.max().x() - bxFirst) / dim + 1;
        const int64_t blocksXY = blocksX * ((mFrameBox.max().y() - byFirst) / dim + 1);
        // The leaves come cold from memory, each a block of its own, and were most of the
        // copy's time: each leaf is looked up well before it is copied, and its values
        // fetched a few blocks before, so that the loads of several leaves overlap.
        constexpr int64_t kFetch = 6, kLookUp = 12, kRing = kLookUp + 1;
        Block ahead[kRing];
        for (int64_t bz = blockStart(zFirst); bz <= zLast; bz += dim) {
            const auto lookUp = [&](int64_t k) {
                if (k >= blocksXY) return;
                Block& block = ahead[k % kRing];
                block.bx = bxFirst + (k % blocksX) * dim;
                block.by = byFirst + (k / blocksX) * dim;
                block.leaf = tree.probeConstLeaf(
                    Coord(static_cast<int32_t>(block.bx), static_cast<int32_t>(block.by), static_cast<int32_t>(bz)));
                if (block.leaf != nullptr) __builtin_prefetch(&block.leaf->buffer());
            };
            const auto fetch = [&](int64_t k) {
                if (k >= blocksXY) return;
                Block& block = ahead[k % kRing];
                block.data = block.leaf != nullptr ? block.leaf->buffer().data() : nullptr;
                if (block.data == nullptr) return;
                const char* bytes = reinterpret_cast<const char*>(block.data);
                for (size_t at = 0; at < LeafT::SIZE * sizeof(ValueT); at += 64) __builtin_prefetch(bytes + at);
            };
            for (int64_t k = 0; k < kLookUp; ++k) lookUp(k);
            for (int64_t k = 0; k < kFetch; ++k) fetch(k);
            for (int64_t k = 0; k < blocksXY; ++k) {
                lookUp(k + kLookUp);
                fetch(k + kFetch);
                const Block block = ahead[k % kRing];
                const int64_t bx = block.bx, by = block.by;
                const Coord origin(static_cast<int32_t>(bx), static_cast<int32_t>(by), static_cast<int32_t>(bz));
                const int32_t z0 = static_cast<int32_t>(std::max(bz, zFirst));
                const int32_t z1 = static_cast<int32_t>(std::min(bz + dim - 1, zLast));
                const int32_t y0 = static_cast<int32_t>(std::max<int64_t>(by, mFrameBox.min().y()));
                const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(by + dim - 1, mFrameBox.max().y()));
                const int32_t x0 = static_cast<int32_t>(std::max<int64_t>(bx, mFrameBox.min().x()));
                const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(bx + dim - 1, mFrameBox.max().x()));
                const ValueT* data = block.data;
                const float uniform = data == nullptr ? toFloat(tree.getValue(origin), mComponent) * mScale : 0.0f;
                if (data == nullptr) {
                    for (int32_t z = z0; z <= z1; ++z) {
                        for (int32_t y = y0; y <= y1; ++y) {
                            // The row's voxels inside [first, last].
                            const int64_t row = frameIndex(Coord(x0, y, z));
                            const int64_t a = std::max(row, first);
                            const int64_t b = std::min(row + (x1 - x0), last);
                            if (a <= b) std::fill(out + (a - first), out + (b - first + 1), uniform);
                        }
                    }
                    continue;
                }
                // Row by row of the output: each row's few voxels are gathered from the
                // leaf (which stores z fastest and sits in the cache after its first row),
                // and written side by side. Writing a leaf's z-lines instead scattered
                // every value a slice apart.
                for (int32_t z = z0; z <= z1; ++z) {
                    for (int32_t y = y0; y <= y1; ++y) {
                        const int64_t row = frameIndex(Coord(x0, y, z));
                        const int64_t a = std::max(row, first);
                        const int64_t b = std::min(row + (x1 - x0), last);
                        if (a > b) continue;
                        const ValueT* column =
                            data + ((y & (LeafT::DIM - 1)) << LeafT::LOG2DIM) + (z & (LeafT::DIM - 1));
                        float* to = out + (a - first);
                        for (int64_t x = x0 + (a - row), xEnd = x0 + (b - row); x <= xEnd; ++x) {
                            *to++ = toFloat(column[(x & (LeafT::DIM - 1)) << (2 * LeafT::LOG2DIM)], mComponent) * mScale;
                        }
                    }
                }
            }
        }
    }

private:
    using LeafT = typename GridT::TreeType::LeafNodeType;

    /// Copies leaves into a dense channel.
    class LeafCopyJob : public CIRUtils::CirParallel
    {
    public:
        LeafCopyJob(const GridChannelView& view, const std::vector<const LeafT*>& leaves, float* out, int64_t count)
            : CIRUtils::CirParallel(nullptr), mView(view), mLeaves(leaves), mOut(out), mCount(count)
        {
        }
        const char* getName() override { return "MTGridViewCopy"; }
        void process(CIRUtils::Job& job) override
        {
            for (int64_t l = job.start; l < job.end; ++l) mView.copyLeaf(*mLeaves[static_cast<size_t>(l)], mOut, mCount);
        }

    private:
        const GridChannelView& mView;
        const std::vector<const LeafT*>& mLeaves;
        float* mOut;
        int64_t mCount;
    };

    int64_t frameIndex(const Coord& c) const
    {
        return (static_cast<int64_t>(c.x()) - mFrameBox.min().x()) +
               mNx * ((static_cast<int64_t>(c.y()) - mFrameBox.min().y()) +
                      mNy * (static_cast<int64_t>(c.z()) - mFrameBox.min().z()));
    }

    void fillBox(float* out, int64_t count, CoordBBox box, float v) const
    {
        box.intersect(mFrameBox);
        if (box.empty()) return;
        for (int z = box.min().z(); z <= box.max().z(); ++z) {
            for (int y = box.min().y(); y <= box.max().y(); ++y) {
                const int64_t row = frameIndex(Coord(box.min().x(), y, z));
                const int64_t len = static_cast<int64_t>(box.max().x()) - box.min().x() + 1;
                if (row < 0 || row + len > count) continue;
                std::fill(out + row, out + row + len, v);
            }
        }
    }

    void copyLeaf(const LeafT& leaf, float* out, int64_t count) const
    {
        CoordBBox box = leaf.getNodeBoundingBox();
        box.intersect(mFrameBox);
        if (box.empty()) return;
        for (int z = box.min().z(); z <= box.max().z(); ++z) {
            for (int y = box.min().y(); y <= box.max().y(); ++y) {
                const int64_t row = frameIndex(Coord(box.min().x(), y, z));
                const int64_t len = static_cast<int64_t>(box.max().x()) - box.min().x() + 1;
                if (row < 0 || row + len > count) continue;
                for (int64_t x = 0; x < len; ++x) {
                    const openvdb::Index offset = LeafT::coordToOffset(Coord(box.min().x() + static_cast<int>(x), y, z));
                    out[row + x] = toFloat(leaf.getValue(offset), mComponent) * mScale;
                }
            }
        }
    }

    Coord coordOf(int64_t i) const
    {
        return Coord(static_cast<int32_t>(mFrameBox.min().x() + i % mNx),
                     static_cast<int32_t>(mFrameBox.min().y() + (i / mNx) % mNy),
                     static_cast<int32_t>(mFrameBox.min().z() + i / mNxy));
    }

    typename GridT::Ptr mGrid;
    std::shared_ptr<GridWriteLock> mLock;
    CoordBBox mGridBox;
    CoordBBox mFrameBox;
    int64_t mNx = 1, mNy = 1, mNxy = 1;
    int mComponent = 1;
    float mScale = 1.0f;
    std::unique_ptr<typename GridT::Accessor> mAccessor;
};

/// Value kinds of the grids a channel can read.
enum ValueKind : int32_t {
    kKindNone = 0,
    kKindFloat = 1,
    kKindDouble = 2,
    kKindInt32 = 3,
    kKindInt64 = 4,
    kKindVec3f = 5,
    kKindVec3d = 6,
};

int32_t
valueKindOf(const openvdb::GridBase& grid)
{
    if (grid.isType<openvdb::FloatGrid>()) return kKindFloat;
    if (grid.isType<openvdb::DoubleGrid>()) return kKindDouble;
    if (grid.isType<openvdb::Int32Grid>()) return kKindInt32;
    if (grid.isType<openvdb::Int64Grid>()) return kKindInt64;
    if (grid.isType<openvdb::Vec3SGrid>()) return kKindVec3f;
    if (grid.isType<openvdb::Vec3DGrid>()) return kKindVec3d;
    return kKindNone;
}

template <class GridT>
SparseChannelAccessor*
makeView(const openvdb::GridBase::Ptr& grid, std::shared_ptr<GridWriteLock> lock, const CoordBBox& gridBox,
         const CoordBBox& frameBox, int component, float scale)
{
    return new GridChannelView<GridT>(openvdb::gridPtrCast<GridT>(grid), std::move(lock), gridBox, frameBox,
                                      component, scale);
}

SparseChannelAccessor*
makeViewOfKind(int32_t kind, const openvdb::GridBase::Ptr& grid, std::shared_ptr<GridWriteLock> lock,
               const CoordBBox& gridBox, const CoordBBox& frameBox, int component, float scale)
{
    switch (kind) {
    case kKindFloat: return makeView<openvdb::FloatGrid>(grid, lock, gridBox, frameBox, component, scale);
    case kKindDouble: return makeView<openvdb::DoubleGrid>(grid, lock, gridBox, frameBox, component, scale);
    case kKindInt32: return makeView<openvdb::Int32Grid>(grid, lock, gridBox, frameBox, component, scale);
    case kKindInt64: return makeView<openvdb::Int64Grid>(grid, lock, gridBox, frameBox, component, scale);
    case kKindVec3f: return makeView<openvdb::Vec3SGrid>(grid, lock, gridBox, frameBox, component, scale);
    case kKindVec3d: return makeView<openvdb::Vec3DGrid>(grid, lock, gridBox, frameBox, component, scale);
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Grid selection and layout

struct SelectedGrid
{
    openvdb::GridBase::Ptr grid;
    std::string name;
    CoordBBox box; ///< active voxels; empty for a written channel that is zero everywhere
};

template <class T>
const T*
fileMeta(const openvdb::MetaMap& meta, const char* name)
{
    auto m = meta.getMetadata<openvdb::TypedMetadata<T>>(name);
    return m ? &m->value() : nullptr;
}

/// The frame's box as our own sparse files keep it in their metadata: resolution and the
/// index of the first voxel. Null when the items are missing or describe no box a frame can
/// have (a side not positive or wider than a frame can address, a voxel count a frame cannot
/// hold, an end beyond the index range of a grid).
bool
writtenFrameBox(const openvdb::MetaMap& meta, CoordBBox& box)
{
    const openvdb::Vec3i* resolution = fileMeta<openvdb::Vec3i>(meta, "CirrexResolution");
    const openvdb::Vec3i* origin = fileMeta<openvdb::Vec3i>(meta, "CirrexIndexOrigin");
    if (resolution == nullptr || origin == nullptr) return false;
    int32_t size[3];
    Coord lo, hi;
    for (int a = 0; a < 3; ++a) {
        if ((*resolution)[a] <= 0) return false;
        const int64_t last = static_cast<int64_t>((*origin)[a]) + (*resolution)[a] - 1;
        if (last > INT32_MAX) return false;
        size[a] = (*resolution)[a];
        lo[a] = (*origin)[a];
        hi[a] = static_cast<int32_t>(last);
    }
    // The same bound the frame puts on every resolution it allocates for.
    const int64_t nxy = static_cast<int64_t>(size[0]) * size[1];
    if (nxy > INT64_MAX / 16 / size[2]) return false;
    box = CoordBBox(lo, hi);
    return true;
}

void
installSparseStore(CirrexFrameData& frame, int channel, SparseChannelAccessor* view, int32_t kind)
{
    ChannelSlot& slot = frame.channelSlots[channel];
    slot.release();
    auto* store = new ChannelStore;
    store->sparse = true;
    store->sparseGrid = view;
    store->valueKind = kind;
    for (int a = 0; a < 3; ++a) store->size[a] = frame.resolution[a];
    slot.store = store;
    slot.loaded = true;
}

// ---------------------------------------------------------------------------------------
// Point data grids

struct ReadPointGridLeafInfo
{
    const openvdb::points::PointDataTree::LeafNodeType* leaf = nullptr;
    int64_t start = 0;
    int64_t count = 0;
};

/// The attributes read, in the order the reader visits them.
struct PointAttributeRule
{
    const char* name;
    int channel;
    int32_t mask;
    bool vector;
    double factor; ///< 0: 1 / vs.x
};

const PointAttributeRule kPointAttributes[] = {
    {"P", kParticlePosition, 0x1, true, 1.0},   {"v", kParticleVelocity, 0x2, true, 1.0},
    {"Cd", kParticleColor, 0x10, true, 1.0},                 {"pscale", kParticleSize, 0x4, false, 0.0},
    {"age", kParticleAge, 0x8, false, 1.0},                {"id", kParticleId, 0x400, false, 1.0},
    {"viscosity", 17, 0x20000, false, 1.0},
};
constexpr int kPointAttributeCount = 7;

/// Reads the attributes of a point data grid leaf by leaf into a group's channels.
class MTPointLeafReader : public CIRUtils::CirParallel
{
public:
    MTPointLeafReader() : CIRUtils::CirParallel(nullptr) {}
    ~MTPointLeafReader() override = default;

    const char* getName() override { return "MTPointLeafReader"; }

    void process(CIRUtils::Job& job) override
    {
        for (int a = 0; a < kPointAttributeCount; ++a) {
            if (destinations[a] == nullptr) continue;
            bool ok = false;
            try {
                ok = readAttribute(a, job.start, job.end);
            } catch (...) {
                ok = false;
            }
            if (!ok) {
                success[static_cast<size_t>(job.index)] = 0;
                return;
            }
        }
    }

    const PointDataGrid* grid = nullptr;
    size_t attributeIndex[kPointAttributeCount] = {};
    void* destinations[kPointAttributeCount] = {};
    const float* frameTransform = nullptr;
    double vs[3] = {1, 1, 1};
    std::vector<ReadPointGridLeafInfo> leaves;
    std::vector<char> success;

private:
    /// The values of an array that stores one plain value per point (no codec), or null. Such
    /// values, the common case, are read straight from memory: a handle reads each value
    /// through a call of its own.
    template <class T>
    static const T* plainValues(const openvdb::points::AttributeArray& array, int64_t count)
    {
        using Plain = openvdb::points::TypedAttributeArray<T, openvdb::points::NullCodec>;
        if (array.isUniform() || !array.isType<Plain>() || static_cast<int64_t>(array.size()) < count) return nullptr;
        array.loadData(); // nothing to do for a file read whole, as ours are
        return reinterpret_cast<const T*>(array.constDataAsByteArray());
    }

    template <class T, class F>
    bool readEach(int64_t first, int64_t last, size_t index, F&& write)
    {
        for (int64_t l = first; l < last; ++l) {
            const ReadPointGridLeafInfo& info = leaves[static_cast<size_t>(l)];
            const openvdb::points::AttributeArray& array = info.leaf->constAttributeArray(index);
            if (const T* values = plainValues<T>(array, info.count)) {
                for (int64_t n = 0; n < info.count; ++n) write(info, n, values[n]);
                continue;
            }
            openvdb::points::AttributeHandle<T> handle(array);
            if (!handle.isUniform() && static_cast<int64_t>(handle.size()) < info.count) return false;
            for (int64_t n = 0; n < info.count; ++n) write(info, n, handle.get(static_cast<openvdb::Index>(n)));
        }
        return true;
    }

    template <class T>
    bool readScalar(int64_t first, int64_t last, size_t index, double factor, float* out)
    {
        return readEach<T>(first, last, index, [&](const ReadPointGridLeafInfo& info, int64_t n, const T& v) {
            out[info.start + n] = static_cast<float>(static_cast<double>(v) * factor);
        });
    }
    template <class T>
    bool readVector(int64_t first, int64_t last, size_t index, float* out)
    {
        return readEach<openvdb::math::Vec3<T>>(
            first, last, index, [&](const ReadPointGridLeafInfo& info, int64_t n, const openvdb::math::Vec3<T>& v) {
                float* p = out + 3 * (info.start + n);
                for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(v[c]);
            });
    }
    template <class T>
    bool readId(int64_t first, int64_t last, size_t index, int64_t* out)
    {
        return readEach<T>(first, last, index, [&](const ReadPointGridLeafInfo& info, int64_t n, const T& v) {
            out[info.start + n] = static_cast<int64_t>(v);
        });
    }
    template <class T>
    bool readPositions(int64_t first, int64_t last, size_t index, float* out)
    {
        const openvdb::math::Transform& xform = grid->transform();
        // A linear map is applied as its matrix, as the map itself does, without a call per
        // point.
        const bool linear = xform.isLinear();
        const openvdb::Mat4d A = linear ? xform.baseMap()->getAffineMap()->getMat4() : openvdb::Mat4d::identity();
        const float* M = frameTransform;
        for (int64_t l = first; l < last; ++l) {
            const ReadPointGridLeafInfo& info = leaves[static_cast<size_t>(l)];
            const auto& leaf = *info.leaf;
            const openvdb::points::AttributeArray& array = leaf.constAttributeArray(index);
            const openvdb::math::Vec3<T>* plain = plainValues<openvdb::math::Vec3<T>>(array, info.count);
            openvdb::points::AttributeHandle<openvdb::math::Vec3<T>> handle(array);
            if (!handle.isUniform() && static_cast<int64_t>(handle.size()) < info.count) return false;
            // Points are stored voxel after voxel; a voxel's value is the end of its points.
            openvdb::Index begin = 0;
            for (openvdb::Index offset = 0; offset < leaf.SIZE; ++offset) {
                const openvdb::Index end = leaf.getValue(offset);
                if (end <= begin) continue;
                const Coord ijk = leaf.offsetToGlobalCoord(offset);
                for (openvdb::Index n = begin; n < end && static_cast<int64_t>(n) < info.count; ++n) {
                    const openvdb::math::Vec3<T> o = plain != nullptr ? plain[n] : handle.get(n);
                    const openvdb::Vec3d p(ijk.x() + static_cast<double>(o[0]), ijk.y() + static_cast<double>(o[1]),
                                           ijk.z() + static_cast<double>(o[2]));
                    const openvdb::Vec3d w = linear ? A.transform(p) : xform.indexToWorld(p);
                    float* v = out + 3 * (info.start + static_cast<int64_t>(n));
                    for (int c = 0; c < 3; ++c) {
                        v[c] = static_cast<float>(w[0] * M[c] + w[1] * M[3 + c] + w[2] * M[6 + c] + M[9 + c]);
                    }
                }
                begin = end;
            }
        }
        return true;
    }

    bool readAttribute(int a, int64_t first, int64_t last)
    {
        if (first >= last) return true;
        const PointAttributeRule& rule = kPointAttributes[a];
        const size_t index = attributeIndex[a];
        const std::string& type =
            leaves[static_cast<size_t>(first)].leaf->constAttributeArray(index).type().first;
        if (rule.channel == kParticlePosition) {
            auto* out = static_cast<float*>(destinations[a]);
            if (type == "vec3s") return readPositions<float>(first, last, index, out);
            if (type == "vec3d") return readPositions<double>(first, last, index, out);
            if (type == "vec3h") return readPositions<openvdb::math::half>(first, last, index, out);
            return false;
        }
        if (rule.channel == kParticleId) {
            auto* out = static_cast<int64_t*>(destinations[a]);
            if (type == "int32") return readId<int32_t>(first, last, index, out);
            if (type == "int64") return readId<int64_t>(first, last, index, out);
            return false;
        }
        auto* out = static_cast<float*>(destinations[a]);
        if (rule.vector) {
            if (type == "vec3s") return readVector<float>(first, last, index, out);
            if (type == "vec3d") return readVector<double>(first, last, index, out);
            if (type == "vec3h") return readVector<openvdb::math::half>(first, last, index, out);
            return false;
        }
        const double factor = rule.factor != 0.0 ? rule.factor : 1.0 / vs[0];
        if (type == "float") return readScalar<float>(first, last, index, factor, out);
        if (type == "double") return readScalar<double>(first, last, index, factor, out);
        if (type == "half") return readScalar<openvdb::math::half>(first, last, index, factor, out);
        return false;
    }
};

int
importFrameVDBPointGrids(CirrexFrameData* frame, bool headerOnly, const std::vector<PointDataGrid::Ptr>& grids,
                         const double vs[3])
{
    if (frame == nullptr) return CacheIO::IO_NO_FRAME_OBJECT;
    const int G = static_cast<int>(grids.size());
    if (!frame->groups.setSize(0, nullptr, true) || !frame->groups.setSize(G, nullptr, true)) throw std::bad_alloc();
    for (int g = 0; g < G; ++g) {
        const PointDataGrid& grid = *grids[static_cast<size_t>(g)];
        CirrexFrameData::PGroup& group = frame->groups[g];
        group.frame = frame;
        group.name = grid.getName().c_str();
        group.flags = 0x60000;
        group.channelMask = 0;
        group.count = 0;

        MTPointLeafReader reader;
        reader.grid = &grid;
        reader.frameTransform = frame->transform;
        for (int a = 0; a < 3; ++a) reader.vs[a] = vs[a];
        bool present[kPointAttributeCount] = {};
        auto first = grid.tree().cbeginLeaf();
        if (first) {
            const auto& descriptor = first->attributeSet().descriptor();
            for (int a = 0; a < kPointAttributeCount; ++a) {
                const size_t index = descriptor.find(kPointAttributes[a].name);
                present[a] = index != openvdb::points::AttributeSet::INVALID_POS;
                reader.attributeIndex[a] = index;
                if (present[a]) group.channelMask |= kPointAttributes[a].mask;
            }
        }
        int64_t total = 0;
        for (auto leaf = grid.tree().cbeginLeaf(); leaf; ++leaf) {
            ReadPointGridLeafInfo info;
            info.leaf = leaf.getLeaf();
            info.start = total;
            info.count = static_cast<int64_t>(leaf->getLastValue());
            total += info.count;
            reader.leaves.push_back(info);
        }
        if (total > INT32_MAX) {
            nex::setFailureReasonf("point grid %s holds %lld points, more than a particle group can hold",
                                   grid.getName().c_str(), static_cast<long long>(total));
            return CacheIO::IO_VDB_ERROR;
        }
        group.count = static_cast<int32_t>(total);
        if (headerOnly || reader.leaves.empty()) continue;

        // Leaves of a damaged file may lack an attribute that the first leaf has.
        for (const ReadPointGridLeafInfo& info : reader.leaves) {
            for (int a = 0; a < kPointAttributeCount; ++a) {
                if (present[a] && reader.attributeIndex[a] >= info.leaf->attributeSet().size()) {
                    nex::setFailureReasonf("point grid %s: a leaf lacks attribute %s", grid.getName().c_str(),
                                           kPointAttributes[a].name);
                    return CacheIO::IO_VDB_ERROR;
                }
            }
        }
        for (int a = 0; a < kPointAttributeCount; ++a) {
            if (!present[a]) continue;
            reader.destinations[a] = group.allocChannel(kPointAttributes[a].channel);
            if (reader.destinations[a] == nullptr) throw std::bad_alloc();
        }
        reader.initThreads(-1);
        reader.success.assign(static_cast<size_t>(reader.numThreads > 0 ? reader.numThreads : 1), 1);
        reader.splitRange(static_cast<int64_t>(reader.leaves.size()));
        reader.runJobs(0);
        for (char ok : reader.success) {
            if (!ok) {
                nex::setFailureReasonf("point grid %s holds an attribute of a type that cannot be read",
                                       grid.getName().c_str());
                return CacheIO::IO_VDB_ERROR;
            }
        }
    }
    return CacheIO::IO_OK;
}

/// Reads the grids of an open file into the places of their names, each job through a file
/// of its own: the library reads a grid on one thread only.
class GridReadJob : public CIRUtils::CirParallel
{
public:
    GridReadJob(const char* path, const std::vector<std::string>& names, const std::vector<size_t>& order,
                openvdb::GridPtrVec& grids)
        : CIRUtils::CirParallel(nullptr), mPath(path), mNames(names), mOrder(order), mGrids(grids),
          mFailures(names.size())
    {
    }
    const char* getName() override { return "MTVdbGridRead"; }
    void process(CIRUtils::Job&) override
    {
        std::unique_ptr<openvdb::io::File> file;
        for (size_t k = mNext++; k < mOrder.size(); k = mNext++) {
            const size_t g = mOrder[k];
            // A grid after one that failed would not be reported: not read.
            if (g > mFirstFailed.load()) continue;
            try {
                if (!file) {
                    file.reset(new openvdb::io::File(mPath));
                    file->open(/*delayLoad=*/false);
                }
                mGrids[g] = file->readGrid(mNames[g]);
            } catch (...) {
                mFailures[g] = std::current_exception();
                size_t failed = mFirstFailed.load();
                while (g < failed && !mFirstFailed.compare_exchange_weak(failed, g)) {
                }
            }
        }
    }
    /// Rethrows the failure of the first grid (in the library's order) that failed, as the
    /// library reading them in turn would have.
    void rethrow() const
    {
        const size_t failed = mFirstFailed.load();
        if (failed < mFailures.size()) std::rethrow_exception(mFailures[failed]);
    }

private:
    const char* mPath;
    const std::vector<std::string>& mNames;
    const std::vector<size_t>& mOrder;
    openvdb::GridPtrVec& mGrids;
    std::vector<std::exception_ptr> mFailures;
    std::atomic<size_t> mNext{0};
    std::atomic<size_t> mFirstFailed{SIZE_MAX};
};

/// Every grid of the open file, as file.getGrids() gives them (same grids, same order). Grids
/// are read side by side, largest first, where the file allows it: a frame of several large
/// grids then takes about the time of its largest instead of their sum. A file written as a
/// stream, one whose grids share trees or one with names that cannot tell its grids apart is
/// read by the library in one go.
openvdb::GridPtrVecPtr
readAllGrids(const char* path, openvdb::io::File& file, const GridOutline& outline)
{
    std::vector<std::string> names;
    for (auto name = file.beginName(); name != file.endName(); ++name) names.push_back(name.gridName());
    // Grids are looked up by these names: a grid literally named as another's numbered
    // duplicate ("density[1]") would make one of them unreachable.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const bool ambiguous = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    if (!outline.hasOffsets || outline.hasInstances || ambiguous || names.size() < 2 ||
        ZUtils::defaultNumThreads() < 2) {
        return file.getGrids();
    }
    const auto bytes = [&](size_t g) {
        auto it = outline.bytes.find(names[g]);
        return it != outline.bytes.end() ? it->second : 0;
    };
    std::vector<size_t> order(names.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes(a) > bytes(b); });

    openvdb::GridPtrVecPtr grids(new openvdb::GridPtrVec(names.size()));
    GridReadJob job(path, names, order, *grids);
    job.initThreads(static_cast<int>(std::min<size_t>(names.size(), static_cast<size_t>(ZUtils::defaultNumThreads()))));
    job.splitRange(job.numThreads);
    job.runJobs(0);
    job.rethrow();
    return grids;
}

/// The body of importFrameVDB once the file is known to be sound; may throw.
int
importGrids(const char* path, const GridOutline& outline, CirrexFrameData& frame, int* isOwnFile, bool headerOnly,
            const std::vector<const CacheIO::GridMapping*>& mappings)
{
    openvdb::io::File file(path);
    try {
        file.open(/*delayLoad=*/false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        nex::setFailureReasonf("cannot read %s: %s", path, e.what());
        return CacheIO::IO_NOT_FOUND;
    }
    openvdb::MetaMap::Ptr meta = file.getMetadata();
    openvdb::GridPtrVecPtr grids = readAllGrids(path, file, outline);
    file.close();
    if (!meta) meta.reset(new openvdb::MetaMap);

    // Own files.
    const bool own = fileMeta<int32_t>(*meta, "CirrexVDBVer") != nullptr;
    // The channels our file says it holds: only with its tag can an empty grid be told apart
    // from one that is not wanted.
    uint32_t writtenChannels = 0;
    if (own) {
        if (const int32_t* tag = fileMeta<int32_t>(*meta, "CirrexFrameTag")) {
            frame.frameTag = static_cast<uint32_t>(*tag);
            frame.flags = (frame.flags & ~uint32_t(kFlagTagBit31)) | (frame.frameTag >> 31);
            writtenChannels = frame.frameTag & 0x7fffffffu;
        }
    }
    if (isOwnFile != nullptr) *isOwnFile = own ? 1 : 0;
    // A mapping reads a written channel when the tag lists it (a colour channel may be listed
    // through the packed-colour bit).
    auto written = [&](int channel) {
        if ((writtenChannels & (1u << channel)) != 0) return true;
        return channel >= kChannelColorR && channel <= kChannelColorB &&
               (writtenChannels & (1u << kChannelPackedColor)) != 0;
    };

    // Grid selection.
    std::vector<SelectedGrid> selected;
    std::vector<PointDataGrid::Ptr> pointGrids;
    for (const openvdb::GridBase::Ptr& grid : *grids) {
        if (!grid) continue;
        const std::string name = grid->getName();
        for (const CacheIO::GridMapping* m : mappings) {
            if (!CacheIO::mappingSelects(m->name.c_str(), name.c_str())) continue;
            const CoordBBox box = grid->evalActiveVoxelBoundingBox();
            // Our sparse files write a channel that is zero everywhere as a grid without
            // active voxels: it is still a channel of the frame. Elsewhere an empty grid
            // holds nothing to read.
            if (box.empty() && !(valueKindOf(*grid) != kKindNone && written(m->channel))) continue;
            selected.push_back({grid, name, box});
            break;
        }
        if (grid->isType<PointDataGrid>()) {
            auto points = openvdb::gridPtrCast<PointDataGrid>(grid);
            auto leaf = points->tree().cbeginLeaf();
            // A grid without leaves has no descriptor to look "P" up in: it still gives an
            // (empty) group.
            if (!leaf || leaf->attributeSet().descriptor().find("P") != openvdb::points::AttributeSet::INVALID_POS) {
                pointGrids.push_back(points);
            }
        }
    }
    if (selected.empty() && pointGrids.empty()) {
        nex::setFailureReasonf("%s holds no grid that the channel mapping selects", path);
        return CacheIO::IO_NOT_FOUND;
    }

    // Layout.
    double vs[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    CoordBBox U;
    std::vector<openvdb::GridBase::Ptr> layoutGrids;
    if (!selected.empty()) {
        for (const SelectedGrid& s : selected) layoutGrids.push_back(s.grid);
    } else {
        for (const PointDataGrid::Ptr& g : pointGrids) layoutGrids.push_back(g);
    }
    for (size_t i = 0; i < layoutGrids.size(); ++i) {
        const openvdb::Vec3d size = layoutGrids[i]->voxelSize();
        for (int a = 0; a < 3; ++a) vs[a] = std::min(vs[a], size[a]);
        const CoordBBox box = selected.empty() ? layoutGrids[i]->evalActiveVoxelBoundingBox() : selected[i].box;
        if (!box.empty()) U.expand(box);
    }
    for (int a = 0; a < 3; ++a) {
        if (!(vs[a] > 0.0)) {
            nex::setFailureReasonf("%s has a voxel size that is not positive", path);
            return CacheIO::IO_NOT_FOUND;
        }
    }
    // Our sparse files keep the frame's box, which the active voxels no longer show: the
    // frame comes back with the box it was written with. Metadata that cannot be that box
    // (the active voxels stick out of it, or it is no box a frame can have) is ignored.
    if (own && writtenChannels != 0 && !selected.empty()) {
        CoordBBox box;
        if (writtenFrameBox(*meta, box) && (U.empty() || box.isInside(U))) {
            U = box;
        } else if ((*meta)["CirrexResolution"]) {
            report("%s: the frame box in its metadata does not fit its grids; the box of the active voxels is used\n",
                   path);
        }
    }
    // Point grids without points have no box: the frame is one voxel at the origin.
    if (U.empty()) U = CoordBBox(Coord(0), Coord(0));
    int64_t side[3];
    for (int a = 0; a < 3; ++a) {
        side[a] = static_cast<int64_t>(U.max()[a]) - U.min()[a] + 1;
        if (side[a] > INT32_MAX) {
            nex::setFailureReasonf("%s: its grids span %lld voxels along an axis, more than a frame can address",
                                   path, static_cast<long long>(side[a]));
            return CacheIO::IO_NOT_FOUND;
        }
    }
    for (int a = 0; a < 3; ++a) frame.resolution[a] = static_cast<int32_t>(side[a]);

    double L[3][3], o[3];
    const int32_t* ffxVersion = fileMeta<int32_t>(*meta, "FFXVDBVersion");
    const openvdb::Vec3i* nmax = fileMeta<openvdb::Vec3i>(*meta, "Nmax");
    if (ffxVersion != nullptr && nmax != nullptr) {
        // That simulator keeps y up as z, rotated by the single-precision value just below
        // pi/2, and centres its domain in x and z.
        const double c = 7.549789954891874e-8, s = 0.9999999999999971;
        const double R[3][3] = {{1, 0, 0}, {0, c, s}, {0, -s, c}};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) L[r][k] = vs[r] * R[r][k];
        }
        const double x0 = U.min().x() - (*nmax)[0] * 0.5;
        const double y0 = U.min().y();
        const bool old = *ffxVersion <= 1;
        const double z0 = (old ? U.max().z() : U.min().z()) - (*nmax)[1] * 0.5;
        for (int k = 0; k < 3; ++k) o[k] = x0 * L[0][k] + y0 * L[1][k] + (old ? -z0 : z0) * L[2][k];
    } else {
        const openvdb::Mat4d A = layoutGrids[0]->transform().baseMap()->getAffineMap()->getMat4();
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) L[r][k] = A(r, k);
        }
        for (int k = 0; k < 3; ++k) {
            o[k] = U.min().x() * L[0][k] + U.min().y() * L[1][k] + U.min().z() * L[2][k] + A(3, k);
        }
    }
    if (!storeInvertedMap(frame, L, o)) {
        // A singular map (a grid scaled to nothing): the identity, moved to the box's origin.
        for (int k = 0; k < 9; ++k) frame.transform[k] = k % 4 == 0 ? 1.0f : 0.0f;
        for (int k = 0; k < 3; ++k) frame.transform[9 + k] = static_cast<float>(-static_cast<double>(static_cast<float>(o[k])));
    }

    // Channels.
    for (const SelectedGrid& s : selected) {
        if (headerOnly) {
            if (!own) {
                for (const CacheIO::GridMapping* m : mappings) frame.frameTag |= 1u << m->channel;
            }
            continue;
        }
        const int32_t kind = valueKindOf(*s.grid);
        if (kind == kKindNone) continue;
        const bool vector = kind == kKindVec3f || kind == kKindVec3d;
        auto lock = std::make_shared<GridWriteLock>();
        for (const CacheIO::GridMapping* m : mappings) {
            const char* S = m->name.c_str();
            if (!CacheIO::mappingSelects(S, s.name.c_str())) continue;
            // An empty grid gives only the channels the file says were written.
            if (s.box.empty() && !written(m->channel)) continue;
            const int component = CacheIO::mappingComponent(S);
            if (component < 1 || component > 3) continue;
            const float scale = CacheIO::importScaleForName(s.name.c_str(), vector ? component : 0, m->scale, vs);
            SparseChannelAccessor* view = makeViewOfKind(kind, s.grid, lock, s.box, U, component, scale);
            installSparseStore(frame, m->channel, view, kind);
        }
        if (!own) {
            for (int k = 0; k < kNumChannels; ++k) {
                if (frame.channelSlots[k].loaded) frame.frameTag |= 1u << k;
            }
        }
    }

    return importFrameVDBPointGrids(&frame, headerOnly, pointGrids, vs);
}

} // namespace

int
importFrameVDB(const char* path, CirrexFrameData* frame, int* isOwnFile, bool headerOnly,
               const CacheIO::GridMapping* mappings, int count, int64_t voxelBudget)
{
    (void)voxelBudget;
    if (isOwnFile != nullptr) *isOwnFile = 0;
    if (frame == nullptr) return CacheIO::IO_NO_FRAME_OBJECT;
    for (int a = 0; a < 3; ++a) frame->resolution[a] = 0;
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(frame->transform, identity, sizeof(identity));

    std::string why;
    GridOutline outline;
    const int sound = checkStructure(path, why, &outline);
    if (sound != CacheIO::IO_OK) {
        nex::setFailureReasonf("cannot read %s: %s", path != nullptr ? path : "", why.c_str());
        return sound;
    }
    // The slot table has 32 entries: mappings of other channels select nothing.
    std::vector<const CacheIO::GridMapping*> usable;
    for (int i = 0; i < count && mappings != nullptr; ++i) {
        if (mappings[i].channel >= 0 && mappings[i].channel < kNumChannels) usable.push_back(&mappings[i]);
    }
    try {
        return importGrids(path, outline, *frame, isOwnFile, headerOnly, usable);
    } catch (const std::bad_alloc&) {
        report("OpenVDB IO Internal: fatal error loading %s, out of memory.\n", path);
        nex::setFailureReasonf("OpenVDB IO Internal: fatal error loading %s, out of memory.", path);
        return CacheIO::IO_VDB_MEMORY;
    } catch (const std::exception& e) {
        const char* what = e.what();
        if (what != nullptr && *what != '\0') {
            report("OpenVDB IO Internal: fatal error loading %s, message '%s'\n", path, what);
            nex::setFailureReasonf("OpenVDB IO Internal: fatal error loading %s, message '%s'", path, what);
        } else {
            report("OpenVDB IO Internal: fatal error loading '%s'\n", path);
            nex::setFailureReasonf("OpenVDB IO Internal: fatal error loading '%s'", path);
        }
        return CacheIO::IO_VDB_ERROR;
    } catch (...) {
        report("OpenVDB IO Internal: fatal error loading '%s'\n", path);
        nex::setFailureReasonf("OpenVDB IO Internal: fatal error loading '%s'", path);
        return CacheIO::IO_VDB_ERROR;
    }
}

int
discoverVDBChannels(const char* path, CacheIO::AvailableChannelList& out)
{
    std::string why;
    if (checkVdbFileStructure(path, why) != CacheIO::IO_OK) return CacheIO::IO_VDB_ERROR;
    try {
        openvdb::io::File file(path);
        file.open(/*delayLoad=*/false);
        openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
        file.close();
        for (const openvdb::GridBase::Ptr& grid : *grids) {
            if (!grid) continue;
            const int32_t kind = valueKindOf(*grid);
            if (kind == kKindNone) continue;
            const std::string name = grid->getName();
            if (kind == kKindVec3f || kind == kKindVec3d) {
                for (const char* suffix : {"(x)", "(y)", "(z)"}) {
                    CacheIO::AvailableChannels entry;
                    entry.name = (name + suffix).c_str();
                    entry.isVectorComponent = 1;
                    out.append(entry);
                }
            } else {
                CacheIO::AvailableChannels entry;
                entry.name = name.c_str();
                entry.isVectorComponent = 0;
                out.append(entry);
            }
        }
        return CacheIO::IO_OK;
    } catch (...) {
        return CacheIO::IO_VDB_ERROR;
    }
}

namespace {

/// The core's reader of ".vdb" sources.
int
readVdbFile(const char* path, CirrexFrameData& frame, const char* mapping, bool headerOnly, int64_t importOption)
{
    return CacheIO::importFrameVDBWithMappings(path, &frame, mapping, headerOnly, importOption, &importFrameVDB);
}

} // namespace

void
installVdbImport()
{
    static std::once_flag once;
    std::call_once(once, [] {
        openvdb::initialize();
        using namespace openvdb::points;
        // Point attribute types that other programs write and the library does not register:
        // plain unsigned 32-bit and half values, and identifiers truncated to 16 bits.
        if (!TypedAttributeArray<uint32_t>::isRegistered()) TypedAttributeArray<uint32_t>::registerType();
        if (!TypedAttributeArray<int64_t>::isRegistered()) TypedAttributeArray<int64_t>::registerType();
        if (!TypedAttributeArray<int32_t, TruncateCodec>::isRegistered()) {
            TypedAttributeArray<int32_t, TruncateCodec>::registerType();
        }
        using Half = openvdb::math::half;
        if (!TypedAttributeArray<Half>::isRegistered()) TypedAttributeArray<Half>::registerType();
        if (!TypedAttributeArray<openvdb::math::Vec3<Half>>::isRegistered()) {
            TypedAttributeArray<openvdb::math::Vec3<Half>>::registerType();
        }
    });
    CacheIO::setForeignImporter("vdb", &readVdbFile);
    CacheIO::setVDBChannelDiscovery(&discoverVDBChannels);
}
