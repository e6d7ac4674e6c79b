#include "vdb/VdbExport.h"
#include "vdb/VdbImport.h"

#include "core/channels/ChannelNames.h"
#include "core/frame/IOError.h"
#include "core/load/FrameLoader.h"
#include "core/platform/FileReplacement.h"
#include "core/threads/CirParallel.h"
#include "core/util/FailureReason.h"

#include "vdb/OpenVdbHeaders.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

/// Channels written, in file order (Fuel after the wavelet channels).
const int kExportChannels[] = {kChannelTemperature,     kChannelSmoke,           kChannelVelocityX,
                               kChannelVelocityY,       kChannelVelocityZ,       kChannelColorR,
                               kChannelColorG,          kChannelColorB,          kChannelWaveletEnergy,
                               kChannelWaveletU,        kChannelWaveletV,        kChannelWaveletW,
                               kChannelFuel,            kChannelAdvectionOriginX, kChannelAdvectionOriginY,
                               kChannelAdvectionOriginZ};

/// One grid channel to write.
struct ExportVoxelData
{
    ChannelSlot* channel = nullptr;
    float scale = 1.0f;
    std::string name;
    openvdb::FloatGrid::Ptr grid;
    /// The voxels of a store over a grid, copied whole before the grids are built.
    std::vector<float> gathered;
};

/// Builds one dense float grid per entry, one entry per job. Leaves are filled directly
/// from the voxel array (what setting every voxel through an accessor gives, without the
/// per-voxel tree descent).
class MTChannel2Grid : public CIRUtils::CirParallel
{
public:
    MTChannel2Grid(const int32_t resolution[3], std::vector<ExportVoxelData>& entries)
        : CIRUtils::CirParallel(nullptr), mEntries(entries)
    {
        for (int a = 0; a < 3; ++a) mRes[a] = resolution[a];
    }
    ~MTChannel2Grid() override = default;

    void process(CIRUtils::Job& job) override
    {
        for (int64_t k = job.start; k < job.end; ++k) buildGrid(mEntries[static_cast<size_t>(k)]);
    }
    const char* getName() override { return "MTChannel2Grid"; }

private:
    void buildGrid(ExportVoxelData& entry) const
    {
        using LeafT = openvdb::FloatTree::LeafNodeType;
        constexpr int D = static_cast<int>(LeafT::DIM);
        auto grid = openvdb::FloatGrid::create(0.0f);
        grid->setName(entry.name);
        openvdb::FloatTree& tree = grid->tree();
        const ChannelStore& store = *entry.channel->store;
        const int64_t nx = mRes[0], ny = mRes[1], nz = mRes[2];
        const int64_t nxy = nx * ny;
        const float* dense = store.sparse ? entry.gathered.data() : store.values.data;
        if (dense == nullptr) return;
        const float scale = entry.scale;
        for (int64_t oz = 0; oz < nz; oz += D) {
            for (int64_t oy = 0; oy < ny; oy += D) {
                for (int64_t ox = 0; ox < nx; ox += D) {
                    auto* leaf = new LeafT(openvdb::Coord(static_cast<int>(ox), static_cast<int>(oy),
                                                          static_cast<int>(oz)),
                                           0.0f, false);
                    float* values = leaf->buffer().data();
                    auto& mask = leaf->getValueMask();
                    const int64_t ex = std::min<int64_t>(D, nx - ox);
                    const int64_t ey = std::min<int64_t>(D, ny - oy);
                    const int64_t ez = std::min<int64_t>(D, nz - oz);
                    for (int64_t x = 0; x < ex; ++x) {
                        for (int64_t y = 0; y < ey; ++y) {
                            const int64_t row = (ox + x) + nx * (oy + y);
                            const openvdb::Index base = static_cast<openvdb::Index>((x << 2 * LeafT::LOG2DIM) +
                                                                                    (y << LeafT::LOG2DIM));
                            for (int64_t z = 0; z < ez; ++z) {
                                const int64_t i = row + nxy * (oz + z);
                                const float v = dense[i] * scale;
                                values[base + z] = v;
                                mask.setOn(base + static_cast<openvdb::Index>(z));
                            }
                        }
                    }
                    tree.addLeaf(leaf);
                }
            }
        }
        entry.grid = grid;
    }

    int64_t mRes[3];
    std::vector<ExportVoxelData>& mEntries;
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
/// IO_BROKEN (the reason set) when a channel it holds cannot be decoded.
int
pointGridFor(CirrexFrameData::PGroup& group, const openvdb::math::Transform::Ptr& transform, float meanVoxelSize,
             openvdb::GridBase::Ptr& result)
{
    result.reset();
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

    const auto unit = openvdb::math::Transform::createLinearTransform(1.0);
    const PointAttributeReader<openvdb::Vec3f, float> positionReader(
        reinterpret_cast<const openvdb::Vec3f*>(positions->data), n, 1.0f);
    auto indexGrid = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(positionReader, *unit);
    auto grid = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
        *indexGrid, positionReader, *unit);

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
class StdioStreamBuffer : public std::streambuf
{
public:
    explicit StdioStreamBuffer(FILE* file) : mFile(file) {}

    /// The system's error number of the first write or seek that failed (0: none did).
    int error() const { return mError; }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(c, mFile) == EOF ? failed(traits_type::eof()) : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const size_t written = std::fwrite(s, 1, static_cast<size_t>(n), mFile);
        return written == static_cast<size_t>(n) ? n : failed(static_cast<std::streamsize>(written));
    }
    int sync() override { return std::fflush(mFile) == 0 ? 0 : failed(-1); }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const int whence = dir == std::ios_base::beg ? SEEK_SET : (dir == std::ios_base::cur ? SEEK_CUR : SEEK_END);
        if (fseeko(mFile, offset, whence) != 0) return failed(pos_type(off_type(-1)));
        return pos_type(ftello(mFile));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override
    {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }

private:
    template <class T>
    T failed(T result)
    {
        if (mError == 0) mError = errno != 0 ? errno : EIO;
        return result;
    }

    FILE* mFile;
    int mError = 0;
};

/// Writes grids as io::File does, seekable (the grid offsets are filled in once each grid is
/// written), but to a stream whose failures can be seen: io::File checks its own stream only
/// when it opens it.
class GridArchiveWriter : public openvdb::io::Archive
{
public:
    void writeSeekable(std::ostream& os, const openvdb::GridPtrVec& grids, const openvdb::MetaMap& metadata) const
    {
        Archive::write(os, grids, /*seekable=*/true, metadata);
    }
};

int
exportFrameVDB(const char* path, CirrexFrameData& frame, uint32_t tagWord)
{
    return exportFrameVDBCommon(path, frame, static_cast<int>(tagWord));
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
    if (path == nullptr || *path == '\0') {
        nex::setFailureReason("no destination file name");
        return CacheIO::IO_WRITE_FAILED;
    }
    // Written beside the destination and moved into place once complete: a failed write
    // leaves the old file as it was and no temporary file behind.
    nex::platform::FileReplacement replacement(path);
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

        // Channel grids, built side by side. A channel the frame holds but cannot decode fails
        // the frame: a file without it would look complete.
        std::vector<ExportVoxelData> entries;
        for (int ch : kExportChannels) {
            ChannelSlot* slot = frame.getChannel(ch);
            if (!slot->loaded || slot->store == nullptr) {
                const CIRUtils::DecodeStatus failure = frame.decodeFailure(ch);
                if (failure != CIRUtils::DecodeStatus::OK) return gridChannelFailure(ch, failure);
                continue;
            }
            ExportVoxelData entry;
            entry.channel = slot;
            entry.scale = (ch >= kChannelVelocityX && ch <= kChannelVelocityZ) ? s : 1.0f;
            entry.name = CacheIO::nativeChannelName(ch);
            entries.push_back(std::move(entry));
        }

        // Particle groups, before any grid is built: a damaged channel ends the frame early.
        openvdb::GridPtrVec pointGrids;
        for (int g = 0; g < frame.groups.count; ++g) {
            openvdb::GridBase::Ptr grid;
            const int result = pointGridFor(frame.groups[g], transform, s, grid);
            if (result != CacheIO::IO_OK) return result;
            if (grid) pointGrids.push_back(grid);
        }

        openvdb::GridPtrVec grids;
        if (!entries.empty() && frame.voxelCount() > 0) {
            // Stores over grids are copied whole first, block by block and in parallel
            // (reading them voxel by voxel would walk their trees once per voxel); here,
            // not inside the jobs below, whose threads the copy's own jobs would wait for.
            const int64_t n = frame.voxelCount();
            for (ExportVoxelData& entry : entries) {
                const ChannelStore& store = *entry.channel->store;
                if (!store.sparse) continue;
                entry.gathered.resize(static_cast<size_t>(n));
                store.copyTo(entry.gathered.data(), n);
            }
            MTChannel2Grid job(frame.resolution, entries);
            job.initThreads(static_cast<int>(entries.size()));
            job.splitRange(static_cast<int64_t>(entries.size()));
            job.runJobs(0);
            for (ExportVoxelData& entry : entries) {
                if (!entry.grid) throw std::runtime_error("a grid could not be built");
                entry.grid->setTransform(transform);
                grids.push_back(entry.grid);
            }
        }
        grids.insert(grids.end(), pointGrids.begin(), pointGrids.end());

        openvdb::MetaMap metadata;
        metadata.insertMeta("CirrexVDBVer", openvdb::Int32Metadata(0));
        metadata.insertMeta("CirrexFrameTag", openvdb::Int32Metadata(frameTag));

        FILE* file = replacement.open();
        if (file == nullptr) {
            nex::setFailureReason(replacement.error());
            return CacheIO::IO_WRITE_FAILED;
        }
        StdioStreamBuffer buffer(file);
        std::ostream out(&buffer);
        GridArchiveWriter().writeSeekable(out, grids, metadata);
        out.flush();
        // A write or seek the file did not take (a full disk, a file-size limit) leaves the
        // stream failed; what stdio still buffers is checked when the replacement commits.
        if (!out) {
            nex::setFailureReasonf("cannot write %s: %s", replacement.target().c_str(), std::strerror(buffer.error()));
            return CacheIO::IO_WRITE_FAILED;
        }
        if (!replacement.commit()) {
            nex::setFailureReason(replacement.error());
            return CacheIO::IO_WRITE_FAILED;
        }
        return CacheIO::IO_OK;
    } catch (const std::exception& e) {
        nex::setFailureReasonf("cannot write %s: %s", path, e.what());
        return CacheIO::IO_WRITE_FAILED;
    } catch (...) {
        nex::setFailureReasonf("cannot write %s", path);
        return CacheIO::IO_WRITE_FAILED;
    }
}

void
installVdbFormats()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
    installVdbImport();
    CacheIO::setForeignExporter("vdb", &exportFrameVDB);
}
