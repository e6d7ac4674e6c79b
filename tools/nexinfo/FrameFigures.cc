/*
 * Gathers the figures of one loaded frame. computeFigures walks each channel the frame holds and
 * gets its voxels as a dense float array, copying sparse stores into a scratch vector. It scans
 * them in parallel row jobs for range, mean, non-zero count and the box of non-zero voxels. These
 * boxes merge into a frame-wide active box, which the frame's placement maps to world space. Each
 * particle group's decoded channels get per-component statistics, in world space as well for
 * positions. On request, each decoded channel is hashed or written raw into a directory, and a
 * channel whose stored source yields no data is listed as undecodable.
 */
#include "tools/nexinfo/FrameFigures.h"

#include "core/channels/ChannelNames.h"
#include "core/particles/ParticleChannels.h"
#include "tools/common/Sha256.h"
#include "tools/nexinfo/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace nexinfo {

namespace {

/// True when the file holds what channel ch is decoded from, so that no data means a
/// damaged record rather than a channel the file only names.
bool
hasStoredSource(const CirrexFrameData& frame, int ch)
{
    // findRecord fills these, but only its result is used.
    const int32_t* payload = nullptr;
    int32_t words = 0;
    auto stored = [&](int c) { return frame.findRecord(c, &payload, &words); };
    if (stored(ch)) return true;
    // Color components have no record of their own; they are decoded from the packed color record.
    if (ch >= kChannelColorR && ch <= kChannelColorB) return stored(kChannelPackedColor);
    // Speed is derived, so all three velocity records must be there.
    if (ch == kChannelSpeed) return stored(kChannelVelocityX) && stored(kChannelVelocityY) && stored(kChannelVelocityZ);
    return false;
}

bool
writeRaw(const std::string& path, const void* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // Success needs the whole write and a successful close; the file is closed even after a short
    // write.
    return std::fclose(f) == 0 && ok;
}

/// What one job finds in its rows of a channel.
struct ScanPart
{
    // These start inverted so the first value sets both; lo > hi at the end means no value was
    // compared, as with only NaNs, which fmin and fmax skip.
    double lo = HUGE_VAL, hi = -HUGE_VAL, sum = 0;
    int64_t nonZero = 0;
    VoxelBox box;
};

/// Range, mean, non-zero count and box of n = nx * ny * nz voxels, row by row (a row is the
/// nx voxels of one y and z).
void
scanChannel(const float* values, const int32_t res[3], ChannelFigures& out)
{
    const int64_t nx = res[0], ny = res[1];
    // A row is indexed y + ny * z, since x runs fastest in the array.
    const int64_t rows = ny * res[2];
    RangeJobs jobs;
    // plan's result sizes parts, one per job number passed by run, so jobs never write to the same
    // part.
    std::vector<ScanPart> parts(static_cast<size_t>(jobs.plan(rows, nx)));
    jobs.run([&](int job, int64_t start, int64_t end) {
        ScanPart& p = parts[static_cast<size_t>(job)];
        for (int64_t row = start; row < end; ++row) {
            const float* v = values + row * nx;
            int64_t first = -1, last = -1, count = 0;
            // Row totals stay in locals and are folded into the part once per row.
            double sum = 0, lo = p.lo, hi = p.hi;
            for (int64_t x = 0; x < nx; ++x) {
                const float f = v[x];
                lo = std::fmin(lo, f);
                hi = std::fmax(hi, f);
                sum += f;
                if (f != 0.0f) {
                    if (first < 0) first = x;
                    last = x;
                    ++count;
                }
            }
            p.lo = lo;
            p.hi = hi;
            p.sum += sum;
            // A row with no non-zero voxel adds nothing to the count or the box.
            if (count == 0) continue;
            p.nonZero += count;
            VoxelBox rowBox;
            rowBox.empty = false;
            rowBox.lo[0] = static_cast<int32_t>(first);
            rowBox.hi[0] = static_cast<int32_t>(last);
            // For example, with ny = 9, row 20 is y = 2, z = 2.
            rowBox.lo[1] = rowBox.hi[1] = static_cast<int32_t>(row % ny);
            rowBox.lo[2] = rowBox.hi[2] = static_cast<int32_t>(row / ny);
            p.box.add(rowBox);
        }
    });
    ScanPart all;
    // The parts are merged only after run has returned.
    for (const ScanPart& p : parts) {
        all.lo = std::fmin(all.lo, p.lo);
        all.hi = std::fmax(all.hi, p.hi);
        all.sum += p.sum;
        all.nonZero += p.nonZero;
        all.box.add(p.box);
    }
    const int64_t n = rows * nx;
    // Only NaN: no range.
    out.min = all.lo <= all.hi ? all.lo : NAN;
    out.max = all.lo <= all.hi ? all.hi : NAN;
    // The mean is over all n voxels, zeros included; one NaN makes the sum, and so the mean, NaN.
    out.mean = all.sum / static_cast<double>(n);
    out.nonZero = all.nonZero;
    out.active = all.box;
}

/// Component statistics of a particle channel's decoded values.
void
particleStatistics(const CIRUtils::ByteArray& data, int ch, int count, const Placement& placement,
                   ParticleChannelFigures& out)
{
    const int type = particleChannelType(ch);
    const int words = particleChannelWords(ch);
    // Ids past the table, channels with no words per particle, and empty groups give no figures.
    if (ch >= kNumParticleChannelIds || words <= 0 || count <= 0) return;
    // Only whole records the data holds are read: 100 particles of 3 words in 1000 bytes give 83.
    const int64_t n = std::min<int64_t>(count, data.count / (4 * words));
    if (n <= 0) return;
    int components = 0;
    if (type == kParticleTypeFloat) {
        components = particleChannelComponents(ch);
    } else if (type == kParticleTypeInt32 || type == kParticleTypeInt32Alt || type == kParticleTypeInt64) {
        components = 1;
        out.integer = true;
    }
    // Other types, and float channels of more than three components, leave components at zero.
    if (components < 1 || components > 3) return;
    out.components = components;
    // World positions need an invertible placement.
    const bool world = ch == kParticlePosition && components == 3 && placement.invertible;
    out.world = world;
    double sum[3] = {}, worldSum[3] = {};
    for (int c = 0; c < 3; ++c) {
        out.min[c] = out.worldMin[c] = HUGE_VAL;
        out.max[c] = out.worldMax[c] = -HUGE_VAL;
    }
    for (int64_t i = 0; i < n; ++i) {
        // Records lie words * 4 bytes apart.
        const char* p = data.data + i * words * 4;
        double v[3] = {};
        for (int c = 0; c < components; ++c) {
            if (type == kParticleTypeFloat) {
                float f;
                std::memcpy(&f, p + 4 * c, 4);
                v[c] = f;
            } else {
                int64_t k;
                if (type == kParticleTypeInt64) {
                    // An integer channel holds its one value at the start of each record.
                    std::memcpy(&k, p, 8);
                } else {
                    int32_t k32;
                    std::memcpy(&k32, p, 4);
                    k = k32;
                }
                // The first particle sets the integer range.
                out.intMin = i == 0 ? k : std::min(out.intMin, k);
                out.intMax = i == 0 ? k : std::max(out.intMax, k);
                v[c] = static_cast<double>(k);
            }
            out.min[c] = std::fmin(out.min[c], v[c]);
            out.max[c] = std::fmax(out.max[c], v[c]);
            sum[c] += v[c];
        }
        if (world) {
            double w[3];
            placement.world(v, w);
            for (int c = 0; c < 3; ++c) {
                out.worldMin[c] = std::fmin(out.worldMin[c], w[c]);
                out.worldMax[c] = std::fmax(out.worldMax[c], w[c]);
                worldSum[c] += w[c];
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        // n > 0 here; without world positions, worldSum stays zero and so does worldMean.
        out.mean[c] = sum[c] / static_cast<double>(n);
        out.worldMean[c] = worldSum[c] / static_cast<double>(n);
    }
}

} // namespace

void
VoxelBox::add(const VoxelBox& other)
{
    // An empty box adds nothing, and an empty receiver takes the other box whole.
    if (other.empty) return;
    if (empty) {
        *this = other;
        return;
    }
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], other.lo[a]);
        hi[a] = std::max(hi[a], other.hi[a]);
    }
}

std::string
channelName(int ch)
{
    if (const char* n = CacheIO::nativeChannelName(ch)) return n;
    if (ch == kChannelSpeed) return "Speed";
    return "Channel" + std::to_string(ch);
}

std::string
shortChannelName(int ch)
{
    std::string name = channelName(ch);
    const size_t suffix = name.rfind("_cir");
    // Only a trailing _cir is cut: Smoke_cir gives Smoke, while a name with _cir elsewhere keeps
    // it.
    if (suffix != std::string::npos && suffix + 4 == name.size()) name.resize(suffix);
    return name;
}

const float*
channelVoxels(CirrexFrameData& frame, int ch, std::vector<float>& scratch)
{
    const int64_t n = frame.voxelCount();
    // A frame without voxels yields no data for any channel.
    if (n <= 0) return nullptr;
    if (const float* values = frame.getChannelData(ch)) return values;
    // Channels read from VDB grids are not dense arrays: copied whole.
    const ChannelSlot* slot = frame.getChannel(ch);
    if (slot == nullptr || !slot->loaded || slot->store == nullptr || !slot->store->sparse) return nullptr;
    scratch.resize(static_cast<size_t>(n));
    // scratch owns the copy, so the pointer holds only while scratch lives and is not resized.
    slot->store->copyTo(scratch.data(), n);
    return scratch.data();
}

FrameFigures
computeFigures(CirrexFrameData& frame, const FigureOptions& options)
{
    FrameFigures f;
    f.placement = placementOf(frame.transform);
    const int32_t* res = frame.resolution;
    // Without an inverse, voxel size and the world boxes stay unset.
    if (f.placement.invertible) {
        for (int a = 0; a < 3; ++a) f.voxelSize[a] = f.placement.voxelSize(a);
        // Voxel centers sit at integer indices, so the grid spans from -0.5 to res - 0.5 on each
        // axis.
        const double lo[3] = {-0.5, -0.5, -0.5};
        const double hi[3] = {res[0] - 0.5, res[1] - 0.5, res[2] - 0.5};
        f.grid = f.placement.worldBox(lo, hi);
    }
    const bool raw = !options.rawDir.empty();
    const int64_t n = frame.voxelCount();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        if (!frame.hasChannel(ch)) continue;
        ChannelFigures c;
        c.id = ch;
        c.name = channelName(ch);
        std::vector<float> scratch;
        const float* values = channelVoxels(frame, ch, scratch);
        if (values != nullptr && n > 0) {
            c.decoded = true;
            scanChannel(values, res, c);
            f.active.add(c.active);
            // The hash covers the n floats' bytes in memory order.
            if (options.hash) c.hash = nextools::sha256Hex(values, static_cast<size_t>(n) * 4);
            if (raw) {
                // The |= keeps any earlier failure, so one failed file marks the whole run.
                f.rawFailed |= !writeRaw(options.rawDir + "/channel_" + std::to_string(ch) + ".f32", values,
                                         static_cast<size_t>(n) * 4);
            }
        } else if (hasStoredSource(frame, ch)) {
            f.undecodable.push_back("channel " + std::to_string(ch));
        }
        f.channels.push_back(c);
    }
    // The index box widens by half a voxel on each side, as the grid box does.
    if (!f.active.empty && f.placement.invertible) {
        const double lo[3] = {f.active.lo[0] - 0.5, f.active.lo[1] - 0.5, f.active.lo[2] - 0.5};
        const double hi[3] = {f.active.hi[0] + 0.5, f.active.hi[1] + 0.5, f.active.hi[2] + 0.5};
        f.activeWorld = f.placement.worldBox(lo, hi);
    }

    for (int g = 0; g < frame.groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame.groups[g];
        GroupFigures gf;
        gf.name = group.name.c_str();
        gf.count = group.count;
        gf.flags = group.flags;
        gf.channelMask = group.channelMask;
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            if (!group.channelHasData(ch)) continue;
            ParticleChannelFigures pc;
            pc.id = ch;
            // A channel without a name gets the empty string.
            pc.name = particleChannelName(ch) ? particleChannelName(ch) : "";
            pc.method = group.channels[ch].method;
            pc.storedBytes = group.channels[ch].compressed.count;
            const CIRUtils::ByteArray* data = group.decodedData(ch, false);
            // A null result from decodedData counts as a decode failure; the channel is still
            // listed, with decoded false.
            if (data == nullptr) {
                f.undecodable.push_back("particle channel " + std::to_string(ch) + " of group " + gf.name);
            } else {
                pc.decoded = true;
                pc.decodedBytes = data->count;
                particleStatistics(*data, ch, group.count, f.placement, pc);
                if (options.hash) pc.hash = nextools::sha256Hex(data->data, static_cast<size_t>(data->count));
                if (raw) {
                    f.rawFailed |= !writeRaw(options.rawDir + "/group" + std::to_string(g) + "_" +
                                                 std::to_string(ch) + ".bin",
                                             data->data, static_cast<size_t>(data->count));
                }
            }
            gf.channels.push_back(pc);
        }
        f.groups.push_back(gf);
    }
    return f;
}

} // namespace nexinfo
