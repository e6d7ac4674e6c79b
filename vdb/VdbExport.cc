#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include "core/channels/ChannelNames.h"
#include "core/frame/IOError.h"
#include "core/load/FrameLoader.h"
#include "core/load/SaveTail.h"
#include "core/platform/FileReplacement.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/util/FailureReason.h"

#include "vdb/OpenVdbHeaders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

/// Channels written, in file order (Fuel after the wavelet channels).
const int kExportChannels[] = {kChannelTemperature,     kChannelSmoke,           kChannelVelocityX,
                               kChannelVelocityY,       kChannelVelocityZ,       kChannelColorR,
                               kChannelColorG,          kChannelColorB,          kChannelWaveletEnergy,
                               kChannelWaveletU,        kChannelWaveletV,        kChannelWaveletW,
                               kChannelFuel,            kChannelAdvectionOriginX, kChannelAdvectionOriginY,
                               kChannelAdvectionOriginZ};

/// One grid to write: a channel, or the three velocity channels as one vector grid.
struct ExportVoxelData
{
    int channels[3] = {-1, -1, -1};
    int components = 1;
    float scale = 1.0f;
    std::string name;
    openvdb::GridBase::Ptr grid;
};

/// Where the voxels of one entry come from while its grid is built.
struct VoxelSource
{
    const ChannelStore* stores[3] = {nullptr, nullptr, nullptr};
    const float* dense[3] = {nullptr, nullptr, nullptr};
    float scale = 1.0f;

    float scalar(int c, int64_t i) const { return (dense[c] != nullptr ? dense[c][i] : stores[c]->voxel(i)) * scale; }
    void get(int64_t i, float& v) const { v = scalar(0, i); }
    void get(int64_t i, openvdb::Vec3f& v) const { v = openvdb::Vec3f(scalar(0, i), scalar(1, i), scalar(2, i)); }
};

/// The leaves of grids already written, for the next grids of the same frame: a dense frame
/// has as many leaves in every grid, and taking them over saves allocating, clearing and
/// freeing hundreds of thousands of leaves per frame. A leaf taken from here keeps its
/// allocated values; its origin and active voxels are set afresh.
template <class LeafT>
class LeafPool
{
public:
    LeafPool() = default;
    ~LeafPool()
    {
        for (LeafT* leaf : mLeaves) delete leaf;
    }
    LeafPool(const LeafPool&) = delete;
    LeafPool& operator=(const LeafPool&) = delete;

    /// Takes the leaves out of tree (left with its internal nodes only).
    template <class TreeT>
    void recycle(TreeT& tree)
    {
        tree.stealNodes(mLeaves);
    }
    /// A leaf to reuse, or null when none is left.
    LeafT* take()
    {
        if (mLeaves.empty()) return nullptr;
        LeafT* leaf = mLeaves.back();
        mLeaves.pop_back();
        return leaf;
    }
    /// Gives back a leaf that was not used. Throws std::bad_alloc when the list cannot grow
    /// (the leaf is then still the caller's).
    void giveBack(LeafT* leaf) { mLeaves.push_back(leaf); }
    /// Takes over leaves (a pool's release); they stay the caller's if the list cannot grow.
    void adopt(std::vector<LeafT*>& leaves)
    {
        if (mLeaves.empty()) {
            mLeaves.swap(leaves);
            return;
        }
        mLeaves.insert(mLeaves.end(), leaves.begin(), leaves.end());
        leaves.clear();
    }
    /// Every leaf, for another pool; this one is left empty.
    std::vector<LeafT*> release() { return std::move(mLeaves); }
    void clear()
    {
        for (LeafT* leaf : mLeaves) delete leaf;
        mLeaves.clear();
    }

private:
    std::vector<LeafT*> mLeaves;
};

using FloatLeaf = openvdb::FloatTree::LeafNodeType;
using FloatLeafPool = LeafPool<FloatLeaf>;

/// The leaves a frame's export no longer needs while its file is still being written, for
/// the next frame's export (see VdbFileWrite): a sequence then allocates its leaves once.
/// The export that left them frees them when its file is done and no export took them.
class SpareLeaves
{
public:
    static SpareLeaves& instance()
    {
        static SpareLeaves* spare = new SpareLeaves; // outlives every static destructor
        return *spare;
    }
    void leave(std::vector<FloatLeaf*> leaves, const void* owner)
    {
        std::vector<FloatLeaf*> old;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            old.swap(mLeaves);
            mLeaves.swap(leaves);
            mOwner = owner;
        }
        for (FloatLeaf* leaf : old) delete leaf;
    }
    std::vector<FloatLeaf*> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOwner = nullptr;
        return std::move(mLeaves);
    }
    /// Frees what owner left, unless it was taken.
    void forget(const void* owner)
    {
        std::vector<FloatLeaf*> old;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mOwner != owner) return;
            old.swap(mLeaves);
            mOwner = nullptr;
        }
        for (FloatLeaf* leaf : old) delete leaf;
    }

private:
    std::mutex mMutex;
    std::vector<FloatLeaf*> mLeaves;
    const void* mOwner = nullptr;
};

/// Fills count leaves side by side along x, all wholly inside the box: value (x, y, z) of
/// leaf k is src[8 k + x + nx y + nxy z] * scale. Source rows run along x, leaf rows along
/// z: each 4 x 4 block of (z, x) is transposed in registers, and the source is read four
/// rows at a time from start to end, which the processor's prefetching follows (a leaf at a
/// time reads 64 rows at once).
template <class LeafT>
void
fillWholeLeafRow(LeafT* const* leaves, int64_t count, const float* src, int64_t nx, int64_t nxy, float scale)
{
    static_assert(LeafT::DIM == 8, "8^3 leaves");
    const int64_t n = count * 8;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale);
    for (int64_t y = 0; y < 8; ++y) {
        for (int64_t zb = 0; zb < 8; zb += 4) {
            const float* rows = src + nx * y + nxy * zb;
            const int64_t at = (y << 3) + zb;
            for (int64_t x = 0; x < n; x += 4) {
                __m128 r0 = _mm_mul_ps(_mm_loadu_ps(rows + x), s);
                __m128 r1 = _mm_mul_ps(_mm_loadu_ps(rows + nxy + x), s);
                __m128 r2 = _mm_mul_ps(_mm_loadu_ps(rows + 2 * nxy + x), s);
                __m128 r3 = _mm_mul_ps(_mm_loadu_ps(rows + 3 * nxy + x), s);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                float* dst = leaves[x >> 3]->buffer().data() + at + ((x & 7) << 6);
                _mm_storeu_ps(dst, r0);
                _mm_storeu_ps(dst + 64, r1);
                _mm_storeu_ps(dst + 128, r2);
                _mm_storeu_ps(dst + 192, r3);
            }
        }
    }
#else
    for (int64_t z = 0; z < 8; ++z) {
        for (int64_t y = 0; y < 8; ++y) {
            const float* row = src + nx * y + nxy * z;
            for (int64_t x = 0; x < n; ++x) {
                leaves[x >> 3]->buffer().data()[((x & 7) << 6) + (y << 3) + z] = row[x] * scale;
            }
        }
    }
#endif
}

/// Builds the leaves of one grid, a row of leaves (one leaf-row of y and z, every x) per
/// work item. Every leaf is allocated without being filled first and then written straight
/// from the decoded voxels: inside the box every value is written once; only the leaves
/// that stick out of the box are cleared first. Sparse: a voxel exactly 0 stays inactive
/// and a leaf without an active voxel is not kept.
template <class TreeT>
class MTChannel2Grid : public CIRUtils::CirParallel
{
public:
    using LeafT = typename TreeT::LeafNodeType;
    using ValueT = typename TreeT::ValueType;
    static constexpr int64_t D = LeafT::DIM;

    /// pool: leaves to reuse (may be null); unused leaves go back to it. spareOneCore: one
    /// thread fewer than the default (at least one), for a writer working at the same time.
    MTChannel2Grid(const int32_t resolution[3], const VoxelSource& source, bool sparse, LeafPool<LeafT>* pool,
                   bool spareOneCore)
        : CIRUtils::CirParallel(nullptr), mSource(source), mSparse(sparse), mSpareOneCore(spareOneCore), mPool(pool)
    {
        for (int a = 0; a < 3; ++a) {
            mRes[a] = resolution[a];
            mLeaves[a] = (mRes[a] + D - 1) / D;
        }
    }
    ~MTChannel2Grid() override
    {
        for (LeafT* leaf : mBuilt) {
            if (leaf != nullptr) drop(leaf);
        }
    }

    /// Builds the leaves and adds them to tree. False when memory ran out.
    bool run(TreeT& tree)
    {
        const int64_t count = mLeaves[0] * mLeaves[1] * mLeaves[2];
        const int64_t rows = mLeaves[1] * mLeaves[2];
        mBuilt.assign(static_cast<size_t>(count), nullptr);
        mKeep.assign(static_cast<size_t>(count), 1);
        // The leaves are allocated here, on one thread, and only filled in parallel: the
        // converter keeps one heap for all threads (for its peak memory), and leaves
        // allocated by several threads at once would queue on that heap's lock.
        const ValueT zero = openvdb::zeroVal<ValueT>();
        try {
            for (int64_t i = 0; i < count; ++i) {
                const int64_t lx = i % mLeaves[0], ly = (i / mLeaves[0]) % mLeaves[1], lz = i / (mLeaves[0] * mLeaves[1]);
                const openvdb::Coord origin(static_cast<int>(lx * D), static_cast<int>(ly * D),
                                            static_cast<int>(lz * D));
                LeafT* leaf = mPool != nullptr ? mPool->take() : nullptr;
                if (leaf != nullptr) {
                    leaf->setOrigin(origin);
                    leaf->setValuesOff();
                    leaf->setTransientData(0);
                } else {
                    leaf = new LeafT(openvdb::PartialCreate(), origin, zero, false);
                }
                mBuilt[static_cast<size_t>(i)] = leaf;
                leaf->buffer().allocate();
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        initThreads(mSpareOneCore ? std::max(1, getDefaultNumThreads() - 1) : -1);
        splitRange(rows);
        runJobs(0);
        if (mFailed.load()) return false;
        // Adding is serial (the tree is not safe for parallel inserts); a leaf belongs to
        // the tree as soon as it is added.
        for (size_t i = 0; i < mBuilt.size(); ++i) {
            LeafT*& leaf = mBuilt[i];
            if (mKeep[i]) {
                tree.addLeaf(leaf);
            } else {
                drop(leaf);
            }
            leaf = nullptr;
        }
        return true;
    }

    void process(CIRUtils::Job& job) override
    {
        try {
            for (int64_t row = job.start; row < job.end && !mFailed.load(std::memory_order_relaxed); ++row) {
                const int64_t ly = row % mLeaves[1], lz = row / mLeaves[1];
                int64_t lx = 0;
                if constexpr (std::is_same<ValueT, float>::value) {
                    // The common case: a dense channel, a row of leaves inside the box but
                    // for the last one along x.
                    const float* dense = mSource.dense[0];
                    const int64_t oy = ly * D, oz = lz * D;
                    if (!mSparse && dense != nullptr && mRes[1] - oy >= D && mRes[2] - oz >= D) {
                        const int64_t whole = mRes[0] / D;
                        LeafT* const* leaves = &mBuilt[static_cast<size_t>(row * mLeaves[0])];
                        fillWholeLeafRow(leaves, whole, dense + mRes[0] * oy + mRes[0] * mRes[1] * oz, mRes[0],
                                         mRes[0] * mRes[1], mSource.scale);
                        for (; lx < whole; ++lx) {
                            leaves[lx]->getValueMask().setOn();
                            mKeep[static_cast<size_t>(row * mLeaves[0] + lx)] = 1;
                        }
                    }
                }
                for (; lx < mLeaves[0]; ++lx) {
                    const size_t i = static_cast<size_t>(row * mLeaves[0] + lx);
                    mKeep[i] = fillLeaf(*mBuilt[i], lx * D, ly * D, lz * D) ? 1 : 0;
                }
            }
        } catch (...) {
            mFailed = true;
        }
    }
    const char* getName() override { return "MTChannel2Grid"; }

private:
    /// Fills the leaf at (ox, oy, oz), allocated and with no active voxel. False when it is
    /// to be dropped (sparse output, nothing but zeros).
    bool fillLeaf(LeafT& leaf, int64_t ox, int64_t oy, int64_t oz) const
    {
        const ValueT zero = openvdb::zeroVal<ValueT>();
        ValueT* values = leaf.buffer().data();
        auto& mask = leaf.getValueMask();
        const int64_t ex = std::min<int64_t>(D, mRes[0] - ox);
        const int64_t ey = std::min<int64_t>(D, mRes[1] - oy);
        const int64_t ez = std::min<int64_t>(D, mRes[2] - oz);
        const bool whole = ex == D && ey == D && ez == D;
        if (!whole) std::fill(values, values + LeafT::SIZE, zero);
        if (whole && !mSparse) mask.setOn();
        const int64_t nx = mRes[0], nxy = mRes[0] * mRes[1];
        bool any = false;
        // Source rows run along x; in a leaf x is the slowest axis.
        for (int64_t z = 0; z < ez; ++z) {
            for (int64_t y = 0; y < ey; ++y) {
                const int64_t row = ox + nx * (oy + y) + nxy * (oz + z);
                const openvdb::Index base = static_cast<openvdb::Index>((y << LeafT::LOG2DIM) + z);
                for (int64_t x = 0; x < ex; ++x) {
                    const openvdb::Index n = base + static_cast<openvdb::Index>(x << (2 * LeafT::LOG2DIM));
                    ValueT v;
                    mSource.get(row + x, v);
                    if (mSparse) {
                        // -0 counts as 0 and is stored as the background.
                        if (v == zero) {
                            values[n] = zero;
                            continue;
                        }
                        any = true;
                        mask.setOn(n);
                    } else if (!whole) {
                        mask.setOn(n);
                    }
                    values[n] = v;
                }
            }
        }
        return !(mSparse && !any);
    }

    int64_t mRes[3];
    int64_t mLeaves[3];
    VoxelSource mSource;
    /// A leaf not added to the tree: back to the pool, or freed.
    void drop(LeafT* leaf)
    {
        if (mPool == nullptr) {
            delete leaf;
            return;
        }
        try {
            mPool->giveBack(leaf);
        } catch (const std::bad_alloc&) {
            delete leaf;
        }
    }

    bool mSparse;
    bool mSpareOneCore;
    LeafPool<LeafT>* mPool;
    std::vector<LeafT*> mBuilt;
    std::vector<unsigned char> mKeep; ///< per leaf: added to the tree (else dropped)
    std::atomic<bool> mFailed{false};
};

/// The read-only view of one particle channel that the VDB library reads points from:
/// element i is data[i] times scale.
template <class V, class S>
class PointAttributeReader
{
public:
    using PosType = V;
    using value_type = V;

    PointAttributeReader(const V* data, size_t count, S scale) : mData(data), mCount(count), mScale(scale) {}

    size_t size() const { return mCount; }
    void getPos(size_t n, V& xyz) const { xyz = mData[n] * mScale; }
    void get(V& value, size_t n) const { value = mData[n] * mScale; }
    void get(V& value, size_t n, openvdb::Index m) const { value = mData[n * mStride + m] * mScale; }

private:
    const V* mData;
    size_t mCount;
    S mScale;
    int32_t mStride = 1;
};

template <class V, class S>
void
addPointAttribute(openvdb::points::PointDataGrid& grid, const openvdb::tools::PointIndexGrid& indexGrid,
                  const char* name, const void* data, size_t count, S scale)
{
    using AttributeT = openvdb::points::TypedAttributeArray<V, openvdb::points::NullCodec>;
    openvdb::points::appendAttribute(grid.tree(), name, AttributeT::attributeType(), /*stride=*/1,
                                     /*constantStride=*/true, /*defaultValue=*/nullptr, /*hidden=*/false,
                                     /*transient=*/false);
    const PointAttributeReader<V, S> reader(static_cast<const V*>(data), count, scale);
    openvdb::points::populateAttribute(grid.tree(), indexGrid.tree(), name, reader);
}

/// Refuses a particle channel the file holds but that cannot be had: the group's grid would
/// silently lack it.
int
particleChannelFailure(CirrexFrameData::PGroup& group, int ch, bool shortData)
{
    const char* name = particleChannelName(ch);
    if (shortData) {
        nex::setFailureReasonf("particle channel %s of group %s holds fewer values than the group has particles",
                               name, group.getGroupName());
    } else if (group.channelHasData(ch)) {
        // A damaged channel is emptied when it fails; one that is still there lacked memory.
        nex::setFailureReasonf("not enough memory to decode particle channel %s of group %s", name,
                               group.getGroupName());
    } else {
        nex::setFailureReasonf("damaged particle channel %s of group %s", name, group.getGroupName());
    }
    return CacheIO::IO_BROKEN;
}

/// One particle group as a point data grid; grid stays null when the group has no positions.
/// IO_BROKEN (the reason set) when a channel it holds cannot be decoded. Without build, only
/// decodes and checks every channel the grid would read (the decoded data stays with the
/// group for the build) and tells in made whether there will be a grid.
int
pointGridFor(CirrexFrameData::PGroup& group, const openvdb::math::Transform::Ptr& transform, float meanVoxelSize,
             bool build, bool& made, openvdb::GridBase::Ptr& result)
{
    result.reset();
    made = false;
    const bool storedPositions = group.channelHasData(kParticlePosition);
    const int32_t count = group.getParticleCount();
    if (count <= 0 || !group.hasChannel(kParticlePosition)) return CacheIO::IO_OK;
    const CIRUtils::ByteArray* positions = group.decodedData(kParticlePosition, true);
    if (positions == nullptr) {
        return storedPositions ? particleChannelFailure(group, kParticlePosition, false) : CacheIO::IO_OK;
    }
    // Decoded data shorter than the count cannot be read for every particle.
    if (positions->count < static_cast<int64_t>(count) * 12) {
        return particleChannelFailure(group, kParticlePosition, true);
    }
    const size_t n = static_cast<size_t>(count);

    openvdb::tools::PointIndexGrid::Ptr indexGrid;
    openvdb::points::PointDataGrid::Ptr grid;
    if (build) {
        const auto unit = openvdb::math::Transform::createLinearTransform(1.0);
        const PointAttributeReader<openvdb::Vec3f, float> positionReader(
            reinterpret_cast<const openvdb::Vec3f*>(positions->data), n, 1.0f);
        indexGrid = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(positionReader, *unit);
        grid = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
            *indexGrid, positionReader, *unit);
    }

    for (int ch = 1; ch < kNumParticleChannelIds; ++ch) {
        if (!group.hasChannel(ch)) continue;
        // A velocity sampled from the grid is no stored channel: not written, as before.
        const bool stored = group.channelHasData(ch);
        const CIRUtils::ByteArray* data = group.decodedData(ch, true);
        if (data == nullptr) {
            if (stored) return particleChannelFailure(group, ch, false);
            continue;
        }
        if (data->count == 0) continue;
        const int c = group.getChannelComponents(ch);
        const int e = group.getChannelType(ch);
        const int64_t needed = static_cast<int64_t>(count) * group.getChannelByteSize(ch);
        if (data->count < needed) return particleChannelFailure(group, ch, true);
        if (!build) continue;
        const char* name = particleChannelName(ch);
        if (e == kParticleTypeFloat && c == 1) {
            addPointAttribute<float>(*grid, *indexGrid, name, data->data, n, 1.0f);
        } else if (e == kParticleTypeFloat && c == 3) {
            addPointAttribute<openvdb::Vec3f>(*grid, *indexGrid, name, data->data, n,
                                              ch == kParticleVelocity ? meanVoxelSize : 1.0f);
        } else if ((e == kParticleTypeInt32Alt || e == kParticleTypeInt32) && c == 1) {
            addPointAttribute<int32_t>(*grid, *indexGrid, name, data->data, n, int32_t(1));
        } else if (e == kParticleTypeInt64 && c == 1) {
            addPointAttribute<int64_t>(*grid, *indexGrid, name, data->data, n, int64_t(1));
        }
    }
    made = true;
    if (!build) return CacheIO::IO_OK;
    grid->setName(group.getGroupName());
    grid->setTransform(transform);
    result = grid;
    return CacheIO::IO_OK;
}

/// Refuses a grid channel the frame holds a record of that cannot be decoded.
int
gridChannelFailure(int ch, CIRUtils::DecodeStatus why)
{
    const char* name = CacheIO::nativeChannelName(ch);
    if (why == CIRUtils::DecodeStatus::OUT_OF_MEMORY) {
        nex::setFailureReasonf("not enough memory to decode channel %s", name);
    } else if (why == CIRUtils::DecodeStatus::OUTPUT_TOO_SMALL) {
        nex::setFailureReasonf("damaged channel stream in channel %s: more values than the grid holds", name);
    } else {
        nex::setFailureReasonf("damaged channel stream in channel %s", name);
    }
    return CacheIO::IO_BROKEN;
}

/// A C++ stream buffer over the stdio stream of a file replacement: the VDB library writes
/// and seeks through a C++ stream, the replacement checks the stdio stream when it commits.
/// The VDB library writes a leaf in several small pieces: they are gathered in a buffer of
/// our own, so that each costs a copy rather than a call into stdio.
class StdioStreamBuffer : public std::streambuf
{
public:
    explicit StdioStreamBuffer(FILE* file) : mFile(file), mBuffer(kSize) { setp(mBuffer.data(), mBuffer.data() + kSize); }

    /// The system's error number of the first write or seek that failed (0: none did).
    int error() const { return mError; }

protected:
    int_type overflow(int_type c) override
    {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        if (!drain()) return 0;
        if (n < kSize) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        const size_t written = std::fwrite(s, 1, static_cast<size_t>(n), mFile);
        return written == static_cast<size_t>(n) ? n : failed(static_cast<std::streamsize>(written));
    }
    int sync() override { return drain() && std::fflush(mFile) == 0 ? 0 : failed(-1); }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        if (!drain()) return pos_type(off_type(-1));
        const int whence = dir == std::ios_base::beg ? SEEK_SET : (dir == std::ios_base::cur ? SEEK_CUR : SEEK_END);
        // Asked where it stands (tellp), the stream seeks by 0 from here: no call into stdio's seek.
        if (dir == std::ios_base::cur && offset == 0) {
            const off_t at = ftello(mFile);
            return at < 0 ? failed(pos_type(off_type(-1))) : pos_type(at);
        }
        if (fseeko(mFile, offset, whence) != 0) return failed(pos_type(off_type(-1)));
        return pos_type(ftello(mFile));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override
    {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }

private:
    static constexpr std::streamsize kSize = 1 << 16;

    /// Hands what the buffer holds to stdio; false when that failed.
    bool drain()
    {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        if (n > 0 && std::fwrite(pbase(), 1, n, mFile) != n) {
            failed(0);
            setp(mBuffer.data(), mBuffer.data() + kSize);
            return false;
        }
        setp(mBuffer.data(), mBuffer.data() + kSize);
        return true;
    }
    template <class T>
    T failed(T result)
    {
        if (mError == 0) mError = errno != 0 ? errno : EIO;
        return result;
    }

    FILE* mFile;
    std::vector<char> mBuffer;
    int mError = 0;
};

/// A seekable output stream buffer in memory, in blocks of 1 MB: a grid of any size takes
/// about its own size (a growing array would copy itself and hold up to twice as much),
/// and the blocks go back to the system's heap as soon as the bytes are in the file.
class MemoryStreamBuffer : public std::streambuf
{
public:
    static constexpr size_t kBlock = size_t(1) << 20;

    /// Overwrites n bytes at position at (within the size).
    void patch(size_t at, const char* s, size_t n) { copy(at, s, n); }
    /// Reads n bytes at position at (within the size).
    void read(size_t at, char* s, size_t n) const
    {
        while (n > 0) {
            const size_t in = at % kBlock, piece = std::min(n, kBlock - in);
            std::memcpy(s, mBlocks[at / kBlock].get() + in, piece);
            s += piece;
            at += piece;
            n -= piece;
        }
    }
    /// Writes bytes from position from to the end to os.
    void writeTo(std::ostream& os, size_t from) const
    {
        for (size_t at = from; at < mSize && os;) {
            const size_t in = at % kBlock, piece = std::min(mSize - at, kBlock - in);
            os.write(mBlocks[at / kBlock].get() + in, static_cast<std::streamsize>(piece));
            at += piece;
        }
    }
    /// Empties the buffer and frees its blocks.
    void clear()
    {
        mBlocks.clear();
        mSize = 0;
        mAt = 0;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const size_t end = mAt + static_cast<size_t>(n);
        while (mBlocks.size() * kBlock < end) mBlocks.emplace_back(new char[kBlock]);
        copy(mAt, s, static_cast<size_t>(n));
        mAt = end;
        mSize = std::max(mSize, end);
        return n;
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const off_type from = dir == std::ios_base::beg ? 0
                              : dir == std::ios_base::cur ? static_cast<off_type>(mAt)
                                                          : static_cast<off_type>(mSize);
        const off_type to = from + offset;
        if (to < 0 || to > static_cast<off_type>(mSize)) return pos_type(off_type(-1));
        mAt = static_cast<size_t>(to);
        return pos_type(to);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override
    {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }

private:
    void copy(size_t at, const char* s, size_t n)
    {
        while (n > 0) {
            const size_t in = at % kBlock, piece = std::min(n, kBlock - in);
            std::memcpy(mBlocks[at / kBlock].get() + in, s, piece);
            s += piece;
            at += piece;
            n -= piece;
        }
    }

    std::vector<std::unique_ptr<char[]>> mBlocks;
    size_t mSize = 0; ///< bytes written (the furthest position reached)
    size_t mAt = 0;
};

/// One grid serialised on its own: its descriptor and grid as the file writer writes them,
/// from byte start of memory on. The descriptor's three stream positions (grid, blocks,
/// end) at byte positions are positions in memory; moved by the distance between start and
/// where the grid lands in the file, they are those of the grid written there directly:
/// nothing else in a grid depends on where it stands in the file.
struct GridBlob
{
    MemoryStreamBuffer memory;
    size_t start = 0;
    size_t positions = 0;
};

/// Serialises grids on their own (GridBlob), several at once on different threads, each
/// with a serialiser of its own. The file's header is written into the memory before the
/// grid, so that the stream is set up exactly as the file's is when a grid is written.
class GridSerializer : public openvdb::io::Archive
{
public:
    /// The grid under the descriptor name, into blob (whose memory is reused).
    void serialize(const openvdb::GridBase::ConstPtr& grid, const std::string& name, GridBlob& blob)
    {
        blob.memory.clear();
        std::ostream os(&blob.memory);
        auto metadata = std::make_shared<openvdb::io::StreamMetadata>();
        openvdb::io::setStreamMetadataPtr(os, metadata, /*transfer=*/false);
        openvdb::io::setDataCompression(os, compression());
        openvdb::io::setWriteGridStatsMetadata(os, isGridStatsMetadataEnabled());
        writeHeader(os, /*seekable=*/true);
        blob.start = static_cast<size_t>(os.tellp());
        openvdb::io::GridDescriptor descriptor(name, grid->type(), grid->saveFloatAsHalf());
        writeGrid(descriptor, grid, os, /*seekable=*/true);
        if (!os) throw std::runtime_error("cannot serialise grid " + name);
        // The positions follow the descriptor's header (its names and type).
        std::ostringstream header;
        descriptor.writeHeader(header);
        blob.positions = blob.start + static_cast<size_t>(header.tellp());
    }
};

/// Writes a VDB file one grid at a time, byte for byte as io::Archive writes a whole list
/// (header, file metadata, grid count, then each grid behind its descriptor), so that each
/// grid can be freed as soon as it is written and the next one built while one is written.
/// Seekable: each descriptor's offsets are filled in once its grid is written. The stream is
/// ours, so that its failures can be seen: io::File checks its own stream only when it opens
/// it.
class GridStreamWriter : public openvdb::io::Archive
{
public:
    /// Header, file metadata and grid count. names: the names of the grids to come, in
    /// order; as in a list write, a name that occurs more than once gets a number in the
    /// descriptor.
    void begin(std::ostream& os, const openvdb::MetaMap& metadata, const std::vector<std::string>& names)
    {
        // The stream keeps the address of this pointer (not of what it points to) for as
        // long as grids are written: a member, not a local.
        mStreamMetadata = openvdb::io::getStreamMetadataPtr(os);
        if (!mStreamMetadata) {
            mStreamMetadata = std::make_shared<openvdb::io::StreamMetadata>();
            openvdb::io::setStreamMetadataPtr(os, mStreamMetadata, /*transfer=*/false);
        }
        openvdb::io::setDataCompression(os, compression());
        openvdb::io::setWriteGridStatsMetadata(os, isGridStatsMetadataEnabled());
        writeHeader(os, /*seekable=*/true);
        metadata.writeMeta(os);
        mAnnounced = static_cast<int32_t>(names.size());
        mCountPos = os.tellp();
        os.write(reinterpret_cast<const char*>(&mAnnounced), sizeof(int32_t));
        for (const std::string& name : names) ++mNameCount[name];
    }

    /// The descriptor name of the next grid, called for the grids in file order.
    std::string nextName(const openvdb::GridBase& grid)
    {
        const std::string base = grid.getName();
        std::string name = base;
        if (name.empty() || mNameCount[name] > 1) name = openvdb::io::GridDescriptor::addSuffix(name, 0);
        for (int n = 1; mUniqueNames.count(name) != 0; ++n) {
            name = openvdb::io::GridDescriptor::addSuffix(base, n);
        }
        mUniqueNames.insert(name);
        return name;
    }

    /// Writes the next grid. Every grid has a tree of its own, so none is written as an
    /// instance of another.
    void write(std::ostream& os, const openvdb::GridBase::ConstPtr& grid)
    {
        openvdb::io::GridDescriptor descriptor(nextName(*grid), grid->type(), grid->saveFloatAsHalf());
        writeGrid(descriptor, grid, os, /*seekable=*/true);
        // Some compression choices are made per grid: back to the file's for the next one.
        openvdb::io::setDataCompression(os, compression());
        ++mWritten;
    }

    /// Writes a grid serialised on its own (see GridBlob) at the end of the file, its
    /// descriptor's stream positions moved to where it lands.
    void append(std::ostream& os, GridBlob& blob)
    {
        const int64_t shift = static_cast<int64_t>(os.tellp()) - static_cast<int64_t>(blob.start);
        for (size_t k = 0; k < 3; ++k) {
            int64_t position;
            const size_t at = blob.positions + k * sizeof(int64_t);
            blob.memory.read(at, reinterpret_cast<char*>(&position), sizeof(position));
            position += shift;
            blob.memory.patch(at, reinterpret_cast<const char*>(&position), sizeof(position));
        }
        blob.memory.writeTo(os, blob.start);
        blob.memory.clear();
        ++mWritten;
    }

    /// Corrects the grid count when another number of grids came than begin announced.
    void finish(std::ostream& os)
    {
        if (mWritten == mAnnounced) return;
        os.seekp(mCountPos);
        os.write(reinterpret_cast<const char*>(&mWritten), sizeof(int32_t));
        os.seekp(0, std::ios_base::end);
    }

private:
    openvdb::io::StreamMetadata::Ptr mStreamMetadata;
    std::map<std::string, int> mNameCount;
    std::set<std::string> mUniqueNames;
    std::streampos mCountPos = 0;
    int32_t mAnnounced = 0;
    int32_t mWritten = 0;
};

/// One grid on its way to the file: its place in the file and its descriptor name.
struct PendingGrid
{
    openvdb::GridBase::Ptr grid;
    uint64_t place = 0;
    std::string name;
};

/// Carries finished grids from the thread that builds them to the threads that write them,
/// and written grids back to the builder, whose next grids take over their leaves (freeing
/// them is no work for the writers, the slower side). Each writer serialises a grid in
/// memory, then waits for its turn to put it into the file: grids are serialised side by
/// side but land in the file in the order they came. At most one finished grid waits while
/// the writers work: memory holds the grids being written, the one waiting and the one being
/// built (and the leaves of the written ones), never the whole frame. Once the builder has
/// closed, the writers free what they wrote themselves: the builder may have gone on to the
/// next frame.
class GridHandOff
{
public:
    /// pool: where the builder puts the leaves of written float grids.
    explicit GridHandOff(FloatLeafPool& pool) : mPool(pool) {}

    /// Builder: waits for room and hands grid over (to land in the file after the grids
    /// before it, under the descriptor name), freeing written grids meanwhile. False when
    /// writing has stopped.
    bool put(openvdb::GridBase::Ptr grid, std::string name)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        waitFreeing(lock, [this] { return !mWaiting.grid || mStopped; });
        if (mStopped) return false;
        mWaiting.grid = std::move(grid);
        mWaiting.place = mNextPlace++;
        mWaiting.name = std::move(name);
        mReady.notify_one();
        return true;
    }
    /// Builder: takes back the grids written so far.
    void reclaimWritten()
    {
        std::vector<openvdb::GridBase::Ptr> written;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            written.swap(mWritten);
        }
        reclaim(written);
    }
    /// Builder: no more grids. What waits is still written unless drop (the frame failed:
    /// what is being written then no longer goes into the file). Returns the grids written
    /// so far, for the builder to free or take apart.
    std::vector<openvdb::GridBase::Ptr> close(bool drop)
    {
        openvdb::GridBase::Ptr dropped;
        std::vector<openvdb::GridBase::Ptr> written;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
            if (drop) {
                mDropped = true;
                dropped = std::move(mWaiting.grid);
                mWaiting.grid.reset();
            }
            written.swap(mWritten);
        }
        mReady.notify_all();
        mTurn.notify_all();
        return written;
    }
    /// Writer: the next grid; an empty one once the builder closed and nothing waits, or
    /// writing stopped.
    PendingGrid take()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mReady.wait(lock, [this] { return mWaiting.grid || mClosed || mStopped; });
        PendingGrid next;
        if (mStopped) return next;
        next = std::move(mWaiting);
        mWaiting.grid.reset();
        mRoom.notify_one();
        return next;
    }
    /// Writer: waits until the grids before place are in the file. False when writing
    /// stopped or the frame was dropped meanwhile.
    bool awaitTurn(uint64_t place)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mTurn.wait(lock, [&] { return mPlaced == place || mStopped || mDropped; });
        return !mStopped && !mDropped;
    }
    /// Writer: the grid of the current turn is in the file; it goes back to the builder
    /// (or is freed here once the builder closed).
    void placed(openvdb::GridBase::Ptr grid)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mPlaced;
        mTurn.notify_all();
        if (mClosed) {
            lock.unlock();
            grid.reset();
            return;
        }
        mWritten.push_back(std::move(grid));
        mRoom.notify_one();
    }
    /// Writer: writing ends (a failure); the builder's next put refuses, the other writers
    /// stop, and error, if any, is kept (the first one).
    void stop(std::exception_ptr error)
    {
        PendingGrid dropped;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            if (error && !mError) mError = error;
            dropped = std::move(mWaiting);
            mWaiting.grid.reset();
        }
        mRoom.notify_one();
        mReady.notify_all();
        mTurn.notify_all();
    }
    /// The writers that will leave (see leave).
    void setWriters(int count)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWriters = count;
    }
    /// Writer, done: true for the last one to leave, which ends the file unless the builder
    /// gave up on the frame (dropped); error: what a writer threw.
    bool leave(bool& dropped, std::exception_ptr& error)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dropped = mDropped;
        error = mError;
        return --mWriters == 0;
    }

    /// Builder: the leaves of written float grids into the pool, the rest freed.
    void reclaim(std::vector<openvdb::GridBase::Ptr>& written)
    {
        for (openvdb::GridBase::Ptr& grid : written) {
            auto floats = openvdb::GridBase::grid<openvdb::FloatGrid>(grid);
            // Only a grid no one else holds gives its leaves away.
            if (floats && floats.use_count() == 2) {
                try {
                    mPool.recycle(floats->tree());
                } catch (const std::bad_alloc&) {
                    // No room to list them: the leaves stay in their tree and are freed.
                }
            }
        }
        written.clear();
    }

private:
    /// Waits for done, freeing written grids (outside the lock) whenever some come.
    template <class Done>
    void waitFreeing(std::unique_lock<std::mutex>& lock, Done done)
    {
        while (true) {
            mRoom.wait(lock, [&] { return done() || !mWritten.empty(); });
            if (mWritten.empty()) return;
            std::vector<openvdb::GridBase::Ptr> written;
            written.swap(mWritten);
            lock.unlock();
            reclaim(written);
            lock.lock();
        }
    }

    FloatLeafPool& mPool;
    std::mutex mMutex;
    std::condition_variable mReady; ///< a grid waits, the builder closed, or writing stopped
    std::condition_variable mRoom;  ///< nothing waits, a grid was written, or writing stopped
    std::condition_variable mTurn;  ///< a grid went into the file, or writing stopped
    PendingGrid mWaiting;
    uint64_t mNextPlace = 0;
    uint64_t mPlaced = 0;
    std::vector<openvdb::GridBase::Ptr> mWritten;
    int mWriters = 0;
    std::exception_ptr mError;
    bool mClosed = false;
    bool mDropped = false;
    bool mStopped = false;
};

/// One VDB file being written: the file beside the destination, the stream over it, and the
/// threads that write the grids as they come and then end the file and move it into place.
/// The builder delivers grids, closes, and either waits with finish or hands the whole
/// object over as the tail of its save (the threads then go on alone). Destroyed before it
/// was closed (a failed frame), it drops what waits, waits for the grids being written and
/// leaves the destination as it was.
class VdbFileWrite : public CacheIO::SaveTail
{
public:
    explicit VdbFileWrite(const char* path) : mPath(path), mReplacement(path), mHandOff(mPool) {}
    ~VdbFileWrite() override
    {
        if (!mThreads.empty()) {
            std::vector<openvdb::GridBase::Ptr> written = mHandOff.close(/*drop=*/true);
            join();
        }
        SpareLeaves::instance().forget(this);
    }
    VdbFileWrite(const VdbFileWrite&) = delete;
    VdbFileWrite& operator=(const VdbFileWrite&) = delete;

    /// Creates the file, writes its header, metadata and grid count, and starts the writer
    /// threads. False with the failure reason set when the file cannot be made; throws what
    /// the VDB library throws.
    bool begin(const openvdb::MetaMap& metadata, const std::vector<std::string>& names)
    {
        FILE* file = mReplacement.open();
        if (file == nullptr) {
            nex::setFailureReason(mReplacement.error());
            return false;
        }
        mBuffer.reset(new StdioStreamBuffer(file));
        mStream.reset(new std::ostream(mBuffer.get()));
        mWriter.begin(*mStream, metadata, names);
        // The previous frame's leaves, when it left some.
        std::vector<FloatLeaf*> spare = SpareLeaves::instance().take();
        try {
            mPool.adopt(spare);
        } catch (const std::bad_alloc&) {
            for (FloatLeaf* leaf : spare) delete leaf;
        }
        // Two writers: a grid is serialised (compressed) by one thread, and the other
        // serialises the next one meanwhile; one when the run is held to one thread.
        const int writers = ZUtils::defaultNumThreads() > 1 ? 2 : 1;
        mHandOff.setWriters(writers);
        try {
            for (int w = 0; w < writers; ++w) mThreads.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // Fewer threads to be had: those that run do the work; without any, the builder
            // writes each grid itself.
            mHandOff.setWriters(static_cast<int>(mThreads.size()));
        }
        return true;
    }

    FloatLeafPool& pool() { return mPool; }
    /// True when grids are written by threads of their own, while the next are built.
    bool concurrent() const { return !mThreads.empty(); }
    /// Builder: takes back the grids written so far (their leaves for the next grids).
    void reclaimWritten() { mHandOff.reclaimWritten(); }
    /// Builder: passes a finished grid on (or writes it, without a thread). False when
    /// writing has stopped: the stream failed or a writer threw.
    bool deliver(openvdb::GridBase::Ptr grid)
    {
        if (!mThreads.empty()) {
            std::string name = mWriter.nextName(*grid);
            return mHandOff.put(std::move(grid), std::move(name));
        }
        try {
            mWriter.write(*mStream, grid);
        } catch (...) {
            mError = std::current_exception();
            return false;
        }
        return static_cast<bool>(*mStream);
    }
    /// Builder: every grid was delivered. The writers write what waits, end the file and
    /// move it into place on their own; finish waits for that. The pool's leaves are left
    /// for the next frame when one follows, else freed while the writers still work.
    void close()
    {
        std::vector<openvdb::GridBase::Ptr> written = mHandOff.close(/*drop=*/false);
        if (CacheIO::anotherSaveFollows()) {
            mHandOff.reclaim(written);
            SpareLeaves::instance().leave(mPool.release(), this);
        } else {
            written.clear();
            mPool.clear();
        }
        if (mThreads.empty()) {
            end();
            mEnded = true;
        }
    }
    bool ended() const override { return mEnded; }
    /// Waits for the file to be written and in place: IO_OK, or IO_WRITE_FAILED with the
    /// failure reason set on this thread.
    int finish() override
    {
        join();
        SpareLeaves::instance().forget(this);
        if (mResult != CacheIO::IO_OK) nex::setFailureReason(mReason);
        return mResult;
    }

private:
    void join()
    {
        for (std::thread& thread : mThreads) {
            if (thread.joinable()) thread.join();
        }
    }

    void run()
    {
        GridSerializer serializer;
        GridBlob blob;
        try {
            while (true) {
                PendingGrid next = mHandOff.take();
                if (!next.grid) break;
                serializer.serialize(next.grid, next.name, blob);
                if (!mHandOff.awaitTurn(next.place)) break;
                mWriter.append(*mStream, blob);
                const bool good = static_cast<bool>(*mStream);
                mHandOff.placed(std::move(next.grid));
                // A full disk: no use building the rest.
                if (!good) {
                    mHandOff.stop(nullptr);
                    break;
                }
            }
        } catch (...) {
            mHandOff.stop(std::current_exception());
        }
        bool dropped = false;
        std::exception_ptr error;
        if (!mHandOff.leave(dropped, error)) return;
        // The last writer out. A failure is the file's result at once (the builder's next
        // delivery is refused); a frame the builder gave up on has nothing to end.
        mError = error;
        if (mError || !*mStream || !dropped) end();
        mEnded = true;
    }

    /// Ends the file and moves it into place; mResult and mReason say how that went.
    void end()
    {
        mResult = CacheIO::IO_WRITE_FAILED;
        const std::string& path = mPath;
        try {
            if (mError) std::rethrow_exception(mError);
            mWriter.finish(*mStream);
            mStream->flush();
            // A write or seek the file did not take (a full disk, a file-size limit) leaves
            // the stream failed; what stdio still buffers is checked when the replacement
            // commits.
            if (!*mStream) {
                mReason = "cannot write " + mReplacement.target() + ": " + std::strerror(mBuffer->error());
                return;
            }
            if (!mReplacement.commit()) {
                mReason = mReplacement.error();
                return;
            }
            mResult = CacheIO::IO_OK;
        } catch (const std::bad_alloc&) {
            mReason = "cannot write " + path + ": not enough memory";
        } catch (const std::exception& e) {
            mReason = "cannot write " + path + ": " + e.what();
        } catch (...) {
            mReason = "cannot write " + path;
        }
    }

    // Declared in this order so that the file outlives its stream, and the writer (whose
    // metadata the stream points to) outlives the stream as well.
    std::string mPath;
    nex::platform::FileReplacement mReplacement;
    GridStreamWriter mWriter;
    std::unique_ptr<StdioStreamBuffer> mBuffer;
    std::unique_ptr<std::ostream> mStream;
    FloatLeafPool mPool;
    GridHandOff mHandOff;
    std::exception_ptr mError; ///< what the writing threw; set by the last writer, read after the join
    int mResult = CacheIO::IO_WRITE_FAILED;
    std::string mReason;
    std::vector<std::thread> mThreads;
    std::atomic<bool> mEnded{false}; ///< the last writer has left (the file is ended or dropped)
};

bool
exportsChannel(int ch)
{
    for (int c : kExportChannels) {
        if (c == ch) return true;
    }
    return false;
}

std::string
exportedIdentifiers()
{
    std::vector<int> ids(std::begin(kExportChannels), std::end(kExportChannels));
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

bool
groupSelected(const VdbExportOptions& options, const char* name)
{
    for (const std::string& g : options.groups) {
        if (name != nullptr && g == name) return true;
    }
    return false;
}

/// True when the three velocity channels are all to be written and all present: only then
/// is velocity one vector grid.
bool
wholeVelocity(CirrexFrameData& frame, const VdbExportOptions& options)
{
    if (options.selected && (options.channelMask & kVelocityChannelBits) != kVelocityChannelBits) return false;
    for (int ch = kChannelVelocityX; ch <= kChannelVelocityZ; ++ch) {
        // Decoded now (the vector grid needs all three at once); a component that fails to
        // decode is reported when its turn comes.
        if (!frame.hasChannel(ch)) return false;
        const ChannelSlot* slot = frame.getChannel(ch);
        if (!slot->loaded || slot->store == nullptr) return false;
    }
    return true;
}

/// A decoded channel may be dropped after its grid is built only when its stored record can
/// give it back and no one else holds the frame.
bool
canDecodeAgain(CirrexFrameData& frame, int ch)
{
    if (frame.refCount > 1) return false;
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (frame.findRecord(ch, &payload, &words)) return true;
    return ch >= kChannelColorR && ch <= kChannelColorB && frame.findRecord(kChannelPackedColor, &payload, &words);
}

/// True when the export's getChannel(ch) will give channel ch decoded, unless decoding it
/// fails (and with it the frame): it is decoded already, or the frame stores a record of it
/// (a colour channel: of its own or of the packed colour). Nothing is decoded here.
bool
channelAvailable(CirrexFrameData& frame, int ch)
{
    const ChannelSlot& slot = frame.channelSlots[ch];
    if (slot.loaded) return slot.store != nullptr;
    const int32_t* payload = nullptr;
    int32_t words = 0;
    const bool colour = ch >= kChannelColorR && ch <= kChannelColorB;
    if (colour && frame.channelSlots[kChannelPackedColor].loaded) return true;
    if (frame.comprData == nullptr) return false;
    return frame.findRecord(ch, &payload, &words) ||
           (colour && frame.findRecord(kChannelPackedColor, &payload, &words));
}

/// The frame tag of a file that holds only some channels: the flag bit, the written
/// channels, and the packed-colour bit when all three colour channels were written.
uint32_t
writtenTag(uint32_t tag, uint32_t written)
{
    uint32_t result = (tag & 0x80000000u) | written;
    const uint32_t colour = (1u << kChannelColorR) | (1u << kChannelColorG) | (1u << kChannelColorB);
    if ((written & colour) == colour) result |= tag & (1u << kChannelPackedColor);
    return result;
}

template <class GridT>
bool
buildGrid(CirrexFrameData& frame, const VdbExportOptions& options, const VoxelSource& source, ExportVoxelData& entry,
          LeafPool<typename GridT::TreeType::LeafNodeType>* pool, bool spareOneCore)
{
    auto grid = GridT::create(openvdb::zeroVal<typename GridT::ValueType>());
    grid->setName(entry.name);
    {
        MTChannel2Grid<typename GridT::TreeType> job(frame.resolution, source, options.sparse, pool, spareOneCore);
        if (!job.run(grid->tree())) return false;
    }
    if (options.sparse) grid->tree().prune();
    if (options.half) grid->setSaveFloatAsHalf(true);
    entry.grid = grid;
    return true;
}

/// The grid of one entry from its decoded slots, a float grid from the leaves of pool first;
/// spareOneCore: built with one thread fewer, for the writer. False when memory ran out.
bool
buildEntryGrid(CirrexFrameData& frame, const VdbExportOptions& options, ChannelSlot* const slots[3],
               ExportVoxelData& entry, FloatLeafPool& pool, bool spareOneCore)
{
    VoxelSource source;
    source.scale = entry.scale;
    // A sparse store (a grid of an imported VDB file) read voxel by voxel walks its tree
    // once per voxel; its block copy walks each leaf and tile once, in parallel. Without
    // memory for the copy the voxels are still read one by one.
    CIRUtils::FloatArray copies[3];
    const int64_t n = frame.voxelCount();
    for (int c = 0; c < entry.components; ++c) {
        source.stores[c] = slots[c]->store;
        source.dense[c] = slots[c]->dense();
        const ChannelStore* store = source.stores[c];
        if (source.dense[c] == nullptr && store != nullptr && store->sparse && n > 0 && store->covers(n) &&
            copies[c].setSize(n, nullptr, true)) {
            store->copyTo(copies[c].data, n);
            source.dense[c] = copies[c].data;
        }
    }
    if (entry.components == 3) {
        return buildGrid<openvdb::Vec3SGrid>(frame, options, source, entry, nullptr, spareOneCore);
    }
    return buildGrid<openvdb::FloatGrid>(frame, options, source, entry, &pool, spareOneCore);
}

int
exportFrameVDB(const char* path, CirrexFrameData& frame, uint32_t tagWord)
{
    return exportFrameVDBWith(path, frame, static_cast<int>(tagWord), vdbExportOptions());
}

} // namespace

bool
frameVoxelToWorld(const float transform[12], double matrix[16], float* meanVoxelSize)
{
    // M: rows m0, m1, m2 (voxel = world . M + t). R = M^-1 from the float values in double.
    double m[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = transform[3 * r + c];
    }
    const double det = (m[1][0] * m[0][2] - m[1][2] * m[0][0]) * m[2][1] +
                       (m[1][2] * m[0][1] - m[1][1] * m[0][2]) * m[2][0] +
                       (m[1][1] * m[0][0] - m[1][0] * m[0][1]) * m[2][2];
    float R[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Adjugate: cofactor of element (c, r).
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            const double cof = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
            R[r][c] = static_cast<float>(cof / det);
        }
    }
    // o = -(t . R), in float.
    float o[3];
    for (int c = 0; c < 3; ++c) {
        o[c] = -(transform[9] * R[0][c] + transform[10] * R[1][c] + transform[11] * R[2][c]);
    }
    for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) matrix[4 * r + c] = R[r][c];
    }
    for (int c = 0; c < 3; ++c) matrix[12 + c] = o[c];
    if (meanVoxelSize != nullptr) {
        float len[3];
        for (int r = 0; r < 3; ++r) len[r] = std::sqrt(R[r][0] * R[r][0] + R[r][1] * R[r][1] + R[r][2] * R[r][2]);
        *meanVoxelSize = (len[0] + len[1] + len[2]) * 0.33333334f;
    }
    for (int i = 0; i < 16; ++i) {
        if (!std::isfinite(matrix[i])) return false;
    }
    return det != 0.0;
}

int
exportFrameVDBCommon(const char* path, CirrexFrameData& frame, int frameTag)
{
    return exportFrameVDBWith(path, frame, frameTag, VdbExportOptions());
}

int
exportFrameVDBWith(const char* path, CirrexFrameData& frame, int frameTag, const VdbExportOptions& options)
{
    if (path == nullptr || *path == '\0') {
        nex::setFailureReason("no destination file name");
        return CacheIO::IO_WRITE_FAILED;
    }
    try {
        // Transform of every grid.
        double T[16];
        float s = 1.0f;
        // A singular transform has no voxel-to-world form: no file is better than a file of
        // infinite positions.
        if (!frameVoxelToWorld(frame.transform, T, &s)) {
            nex::setFailureReasonf("cannot write %s: the frame's transform cannot be inverted", path);
            return CacheIO::IO_WRITE_FAILED;
        }
        const openvdb::Mat4d matrix(T);
        const auto transform = openvdb::math::Transform::createLinearTransform(matrix);

        // Particle channels are decoded and checked first: a damaged one ends the frame
        // before any grid is built. Their grids are built last, while the writer is busy with
        // the channel grids.
        std::vector<int> pointGroups;
        for (int g = 0; g < frame.groups.count; ++g) {
            if (options.selected && !groupSelected(options, frame.groups[g].getGroupName())) continue;
            openvdb::GridBase::Ptr none;
            bool made = false;
            const int result = pointGridFor(frame.groups[g], transform, s, /*build=*/false, made, none);
            if (result != CacheIO::IO_OK) return result;
            if (made) pointGroups.push_back(g);
        }

        // The grids to write, in file order; which of them the frame has is known before any
        // is built, since the file states its grid count and metadata before the grids.
        const bool haveVoxels = frame.voxelCount() > 0;
        const bool vectorVelocity = options.vectorVelocity && wholeVelocity(frame, options);
        std::vector<ExportVoxelData> entries;
        std::vector<std::string> names;
        uint32_t written = 0;
        for (int ch : kExportChannels) {
            if (options.selected && (options.channelMask & (1u << ch)) == 0) continue;
            const bool velocity = ch >= kChannelVelocityX && ch <= kChannelVelocityZ;
            ExportVoxelData entry;
            entry.scale = velocity ? s : 1.0f;
            if (velocity && vectorVelocity) {
                // Written in the place of the first component.
                if (ch != kChannelVelocityX) continue;
                entry.components = 3;
                for (int c = 0; c < 3; ++c) entry.channels[c] = kChannelVelocityX + c;
                entry.name = "vel";
            } else {
                entry.channels[0] = ch;
                entry.name = CacheIO::nativeChannelName(ch);
            }
            bool present = haveVoxels;
            for (int c = 0; c < entry.components; ++c) present = present && channelAvailable(frame, entry.channels[c]);
            if (present) {
                names.push_back(entry.name);
                for (int c = 0; c < entry.components; ++c) written |= 1u << entry.channels[c];
            }
            entries.push_back(entry);
        }
        for (int g : pointGroups) names.push_back(frame.groups[g].getGroupName());

        openvdb::MetaMap metadata;
        metadata.insertMeta("CirrexVDBVer", openvdb::Int32Metadata(0));
        metadata.insertMeta("CirrexFrameTag",
                            openvdb::Int32Metadata(options.selected ? static_cast<int>(writtenTag(
                                                                          static_cast<uint32_t>(frameTag), written))
                                                                    : frameTag));
        if (options.sparse) {
            // Sparse grids no longer show the frame's box: kept for readers of our own files.
            metadata.insertMeta("CirrexResolution", openvdb::Vec3IMetadata(openvdb::Vec3i(
                                                        frame.resolution[0], frame.resolution[1], frame.resolution[2])));
            metadata.insertMeta("CirrexIndexOrigin", openvdb::Vec3IMetadata(openvdb::Vec3i(0, 0, 0)));
        }

        // Written beside the destination and moved into place once complete: a failed write
        // leaves the old file as it was and no temporary file behind.
        std::unique_ptr<VdbFileWrite> file(new VdbFileWrite(path));
        if (!file->begin(metadata, names)) return CacheIO::IO_WRITE_FAILED;
        // Channel grids one after the other, each built in parallel here while the writer
        // threads write the ones before: only one channel's decoded voxels are held beside
        // the grids, and each is released once its grid is built when it can be decoded
        // again. A channel the frame holds but cannot decode fails the frame: a file without
        // it would look complete.
        bool writing = true;
        for (ExportVoxelData& entry : entries) {
            if (!writing) break;
            file->reclaimWritten();
            ChannelSlot* slots[3] = {nullptr, nullptr, nullptr};
            bool present = true;
            for (int c = 0; c < entry.components; ++c) {
                const int id = entry.channels[c];
                ChannelSlot* slot = frame.getChannel(id);
                if (!slot->loaded || slot->store == nullptr) {
                    const CIRUtils::DecodeStatus failure = frame.decodeFailure(id);
                    if (failure != CIRUtils::DecodeStatus::OK) return gridChannelFailure(id, failure);
                    present = false;
                }
                slots[c] = slot;
            }
            if (!present || !haveVoxels) continue;
            // The writer keeps a core to itself: it is the slower side, and building with
            // every core would only slow it down.
            if (!buildEntryGrid(frame, options, slots, entry, file->pool(), file->concurrent())) {
                throw std::bad_alloc();
            }
            entry.grid->setTransform(transform);
            for (int c = 0; c < entry.components; ++c) {
                if (canDecodeAgain(frame, entry.channels[c])) slots[c]->releaseVoxels();
            }
            writing = file->deliver(std::move(entry.grid));
        }
        // Particle grids last, from the channels decoded above.
        for (int g : pointGroups) {
            if (!writing) break;
            openvdb::GridBase::Ptr grid;
            bool made = false;
            const int result = pointGridFor(frame.groups[g], transform, s, /*build=*/true, made, grid);
            if (result != CacheIO::IO_OK) return result;
            if (grid) writing = file->deliver(std::move(grid));
        }
        file->close();
        // A frame loop that takes the rest builds its next frame while this file is ended.
        std::unique_ptr<CacheIO::SaveTail> tail(std::move(file));
        if (CacheIO::handOverSaveTail(tail)) return CacheIO::IO_OK;
        return tail->finish();
    } catch (const std::bad_alloc&) {
        nex::setFailureReasonf("cannot write %s: not enough memory", path);
        return CacheIO::IO_WRITE_FAILED;
    } catch (const std::exception& e) {
        nex::setFailureReasonf("cannot write %s: %s", path, e.what());
        return CacheIO::IO_WRITE_FAILED;
    } catch (...) {
        nex::setFailureReasonf("cannot write %s", path);
        return CacheIO::IO_WRITE_FAILED;
    }
}

bool
parseVdbChannelList(const char* text, VdbExportOptions& options, std::string& message)
{
    options.selected = true;
    options.channelMask = 0;
    options.groups.clear();
    const std::string list = text != nullptr ? text : "";
    size_t begin = 0;
    while (true) {
        const size_t comma = list.find(',', begin);
        const std::string token = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (token.empty()) {
            message = "-channels expects a comma-separated list of channel identifiers, channel names or particle "
                      "group names";
            return false;
        }
        const bool number = token.find_first_not_of("0123456789") == std::string::npos;
        if (number) {
            const long id = token.size() <= 3 ? std::strtol(token.c_str(), nullptr, 10) : -1;
            if (id >= 0 && id < 32 && exportsChannel(static_cast<int>(id))) {
                options.channelMask |= 1u << id;
            } else {
                message = "-channels: channel " + token + " is not written to VDB files (identifiers: " +
                          exportedIdentifiers() + ")";
                return false;
            }
        } else {
            int named = -1;
            for (int ch : kExportChannels) {
                if (token == CacheIO::nativeChannelName(ch)) named = ch;
            }
            if (named >= 0) {
                options.channelMask |= 1u << named;
            } else {
                options.groups.push_back(token);
            }
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return true;
}

namespace {
VdbExportOptions gOptions;
} // namespace

void
setVdbExportOptions(const VdbExportOptions& options)
{
    gOptions = options;
}

const VdbExportOptions&
vdbExportOptions()
{
    return gOptions;
}

void
installVdbFormats()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
    installVdbImport();
    CacheIO::setForeignExporter("vdb", &exportFrameVDB);
}
