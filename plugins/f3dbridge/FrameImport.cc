#include "plugins/f3dbridge/FrameImport.h"

#include "core/channels/ImportScale.h"
#include "core/channels/MappingMatch.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/VoxelMap.h"
#include "core/frame/IOError.h"
#include "plugins/f3dbridge/F3dFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace f3d {

namespace {

/// One layer chosen for the frame, with the mappings that read it.
struct Selected
{
    size_t index = 0; ///< in File::layers()
    std::vector<const CacheIO::GridMapping*> mappings;
};

/// One channel filled from a selected layer.
struct Target
{
    int channel = 0;
    int component = 0; ///< index into the layer's components
    float scale = 1.0f;
};

bool
windowEmpty(const LayerInfo& layer)
{
    return layer.voxelCount() == 0;
}

/// The voxel size of a layer along each axis: the world length of one voxel step.
void
voxelSizeOf(const LayerInfo& layer, double out[3])
{
    for (int a = 0; a < 3; ++a) {
        const double* r = layer.voxelToWorld[a];
        out[a] = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    }
}

/// Copies a layer's array (over its data window) into a frame channel of size res whose
/// voxel (0, 0, 0) is layer voxel origin, multiplying by scale.
void
placeInto(const float* src, const LayerInfo& layer, const int32_t origin[3], const int32_t res[3], float scale,
          float* dst)
{
    const int64_t nx = layer.dataWindowSize(0), ny = layer.dataWindowSize(1), nz = layer.dataWindowSize(2);
    const int64_t dx = static_cast<int64_t>(layer.dataWindow.min[0]) - origin[0];
    const int64_t dy = static_cast<int64_t>(layer.dataWindow.min[1]) - origin[1];
    const int64_t dz = static_cast<int64_t>(layer.dataWindow.min[2]) - origin[2];
    for (int64_t k = 0; k < nz; ++k) {
        for (int64_t j = 0; j < ny; ++j) {
            const float* s = src + nx * (j + ny * k);
            float* d = dst + dx + res[0] * ((j + dy) + static_cast<int64_t>(res[1]) * (k + dz));
            if (scale == 1.0f) {
                std::memcpy(d, s, static_cast<size_t>(nx) * sizeof(float));
            } else {
                for (int64_t i = 0; i < nx; ++i) d[i] = s[i] * scale;
            }
        }
    }
}

void
scaleInPlace(float* values, int64_t n, float scale)
{
    if (scale == 1.0f) return;
    for (int64_t i = 0; i < n; ++i) values[i] *= scale;
}

/// Asks for huge pages under a fresh channel array: a large frame is otherwise faulted in
/// 4 KiB at a time while the layer is read into it, which costs more than the read itself.
void
adviseHugePages(float* values, int64_t n)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(values) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(values + n)) & ~(kHuge - 1);
    if (values == nullptr || end <= begin) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice only
}

/// A float buffer that may fail to allocate without throwing.
struct Buffer
{
    std::unique_ptr<float[]> data;
    bool allocate(int64_t n)
    {
        data.reset(new (std::nothrow) float[static_cast<size_t>(n)]);
        return data != nullptr;
    }
};

} // namespace

uint64_t
importMemoryLimit()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

int
importFrame(const char* path, CirrexFrameData& frame, bool headerOnly, const CacheIO::GridMapping* mappings,
            int count, std::string* message, std::string* warning)
{
    std::string warn;
    auto fail = [&](int result, const std::string& text) {
        if (message != nullptr) *message = text;
        if (warning != nullptr) *warning = warn;
        return result;
    };

    for (int a = 0; a < 3; ++a) frame.resolution[a] = 0;
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(frame.transform, identity, sizeof(identity));

    const std::string where = path != nullptr ? path : "";
    if (path == nullptr || *path == '\0') return fail(CacheIO::IO_NOT_FOUND, "no Field3D file name given");

    // The slot table has 32 entries: mappings of other channels select nothing.
    std::vector<const CacheIO::GridMapping*> usable;
    for (int i = 0; i < count && mappings != nullptr; ++i) {
        if (mappings[i].channel >= 0 && mappings[i].channel < kNumChannels) usable.push_back(&mappings[i]);
    }

    Error error;
    std::unique_ptr<File> file = File::open(where, error);
    if (!file) return fail(importResultFor(error.code), error.message);
    const std::vector<LayerInfo>& layers = file->layers();

    // Selection, layer by layer in file order. The first layer of a name is the one read;
    // later layers of the same name (in other partitions) are named in the warning.
    std::vector<Selected> selected;
    std::set<std::string> seenNames;
    std::vector<std::string> ignored;
    for (size_t li = 0; li < layers.size(); ++li) {
        const LayerInfo& layer = layers[li];
        Selected s;
        s.index = li;
        for (const CacheIO::GridMapping* m : usable) {
            if (CacheIO::mappingSelects(m->name.c_str(), layer.name.c_str())) s.mappings.push_back(m);
        }
        if (s.mappings.empty()) continue;
        if (!seenNames.insert(layer.name).second) {
            ignored.push_back("'" + layer.name + "' of partition '" + layer.partitionGroup + "'");
            continue;
        }
        if (windowEmpty(layer)) continue; // holds no voxels, as a grid without active voxels
        if (layer.problemCode != ErrorCode::kNone) {
            return fail(importResultFor(layer.problemCode), where + ": layer '" + layer.name + "' of partition '" +
                                                                layer.partitionGroup + "' " + layer.problem);
        }
        if (!layer.placeable) {
            const ErrorCode code =
                layer.placementCode == ErrorCode::kNone ? ErrorCode::kNotPlaceable : layer.placementCode;
            return fail(importResultFor(code), where + ": layer '" + layer.name + "' of partition '" +
                                                   layer.partitionGroup + "' " + layer.placementProblem);
        }
        selected.push_back(std::move(s));
    }
    if (!ignored.empty()) {
        warn = where + ": layers of the same name in later partitions are ignored:";
        for (const std::string& n : ignored) warn += " " + n;
    }
    if (selected.empty()) return fail(CacheIO::IO_NOT_FOUND, where + ": no layer with data is named by the mappings");

    // Layout: the per-axis minimum voxel size, and the union of the data windows.
    double vs[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    for (const Selected& s : selected) {
        const LayerInfo& layer = layers[s.index];
        double size[3];
        voxelSizeOf(layer, size);
        for (int a = 0; a < 3; ++a) {
            vs[a] = std::min(vs[a], size[a]);
            lo[a] = std::min<int64_t>(lo[a], layer.dataWindow.min[a]);
            hi[a] = std::max<int64_t>(hi[a], layer.dataWindow.max[a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        if (!(vs[a] > 0.0) || !std::isfinite(vs[a])) {
            return fail(CacheIO::IO_NOT_FOUND, where + ": a selected layer has a voxel size that is not positive");
        }
        if (hi[a] - lo[a] + 1 > INT32_MAX) {
            return fail(CacheIO::IO_NOT_FOUND, where + ": the selected layers span more voxels along an axis "
                                                       "than a frame can address");
        }
    }
    int32_t res[3], origin[3];
    for (int a = 0; a < 3; ++a) {
        res[a] = static_cast<int32_t>(hi[a] - lo[a] + 1);
        origin[a] = static_cast<int32_t>(lo[a]);
    }

    // Transform: frame voxel (i, j, k) is layer voxel origin + (i, j, k), whose centre the
    // layer's voxel-to-world matrix gives (it includes Field3D's half-voxel offset).
    const LayerInfo& first = layers[selected.front().index];
    double L[3][3], o[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) L[r][c] = first.voxelToWorld[r][c];
    }
    for (int c = 0; c < 3; ++c) {
        o[c] = origin[0] * L[0][c] + origin[1] * L[1][c] + origin[2] * L[2][c] + first.voxelToWorld[3][c];
    }
    if (!storeInvertedMap(frame, L, o)) {
        return fail(CacheIO::IO_NOT_FOUND, where + ": layer '" + first.name + "' has a mapping that cannot be inverted");
    }

    // Memory: every channel the frame gets, plus the largest layer read beside them.
    int64_t frameVoxels = 1;
    bool fitsInt64 = true;
    for (int a = 0; a < 3; ++a) {
        fitsInt64 = fitsInt64 && !__builtin_mul_overflow(frameVoxels, static_cast<int64_t>(res[a]), &frameVoxels);
    }
    fitsInt64 = fitsInt64 && frameVoxels <= INT64_MAX / 16;
    std::set<int> channels;
    uint64_t layerBytes = 0;
    for (const Selected& s : selected) {
        const LayerInfo& layer = layers[s.index];
        for (const CacheIO::GridMapping* m : s.mappings) channels.insert(m->channel);
        const uint64_t b = static_cast<uint64_t>(layer.voxelCount()) * sizeof(float) * layer.components;
        layerBytes = std::max(layerBytes, b);
    }
    const uint64_t limit = importMemoryLimit();
    if (!fitsInt64) {
        return fail(CacheIO::IO_VDB_MEMORY, where + ": the selected layers cover more voxels than a frame can hold");
    }
    const long double need =
        static_cast<long double>(frameVoxels) * sizeof(float) * channels.size() + static_cast<long double>(layerBytes);
    if (!headerOnly && limit != 0 && need > static_cast<long double>(limit)) {
        return fail(CacheIO::IO_VDB_MEMORY,
                    where + ": the frame needs " + std::to_string(static_cast<unsigned long long>(need)) +
                        " bytes, more than this machine's memory (" + std::to_string(limit) + " bytes)");
    }
    for (int a = 0; a < 3; ++a) frame.resolution[a] = res[a];

    if (headerOnly) {
        // Nothing is read: the frame says which channels a full read would give.
        for (const CacheIO::GridMapping* m : usable) frame.frameTag |= 1u << m->channel;
        if (warning != nullptr) *warning = warn;
        return CacheIO::IO_OK;
    }

    for (const Selected& s : selected) {
        const LayerInfo& layer = layers[s.index];
        const bool vector = layer.components == 3;
        // The channels this layer fills; a later mapping to the same channel replaces an
        // earlier one.
        std::vector<Target> targets;
        for (const CacheIO::GridMapping* m : s.mappings) {
            const int component = CacheIO::mappingComponent(m->name.c_str());
            if (component < 1 || component > 3) continue;
            Target t;
            t.channel = m->channel;
            t.component = vector ? component - 1 : 0;
            t.scale = CacheIO::importScaleForName(layer.name.c_str(), vector ? component : 0, m->scale, vs);
            targets.erase(std::remove_if(targets.begin(), targets.end(),
                                         [&](const Target& o) { return o.channel == t.channel; }),
                          targets.end());
            targets.push_back(t);
        }
        if (targets.empty()) continue;

        for (const Target& t : targets) {
            if (!frame.channelSlots[t.channel].makeDense(res)) {
                return fail(CacheIO::IO_VDB_MEMORY, where + ": out of memory for the voxels of channel " +
                                                        std::to_string(t.channel));
            }
            adviseHugePages(frame.channelSlots[t.channel].dense(), frameVoxels);
        }
        // Where each component is read to: straight into the first channel that takes it when
        // the layer covers the whole frame, else into a buffer placed afterwards.
        const bool wholeFrame = layer.voxelCount() == frameVoxels;
        const int64_t n = layer.voxelCount();
        float* out[3] = {nullptr, nullptr, nullptr};
        const Target* direct[3] = {nullptr, nullptr, nullptr};
        Buffer buffers[3];
        for (int c = 0; c < layer.components; ++c) {
            if (wholeFrame) {
                for (const Target& t : targets) {
                    if (t.component == c) {
                        direct[c] = &t;
                        out[c] = frame.channelSlots[t.channel].dense();
                        break;
                    }
                }
            }
            if (out[c] == nullptr) {
                if (!buffers[c].allocate(n)) {
                    return fail(CacheIO::IO_VDB_MEMORY,
                                where + ": out of memory for the voxels of layer '" + layer.name + "'");
                }
                out[c] = buffers[c].data.get();
            }
        }
        if (!file->readLayer(s.index, out, error)) {
            for (const Target& t : targets) frame.channelSlots[t.channel].release();
            return fail(importResultFor(error.code), error.message);
        }
        for (const Target& t : targets) {
            ChannelSlot& slot = frame.channelSlots[t.channel];
            if (direct[t.component] == &t) {
                scaleInPlace(slot.dense(), n, t.scale);
            } else {
                placeInto(out[t.component], layer, origin, res, t.scale, slot.dense());
            }
            slot.loaded = true;
        }
        for (int k = 0; k < kNumChannels; ++k) {
            if (frame.channelSlots[k].loaded) frame.frameTag |= 1u << k;
        }
    }
    if (warning != nullptr) *warning = warn;
    return CacheIO::IO_OK;
}

bool
listChannels(const char* path, CacheIO::AvailableChannelList& out, std::string* message)
{
    Error error;
    std::unique_ptr<File> file = File::open(path != nullptr ? path : "", error);
    if (!file) {
        if (message != nullptr) *message = error.message;
        return false;
    }
    std::set<std::string> seen;
    for (const LayerInfo& layer : file->layers()) {
        if (!seen.insert(layer.name).second) continue;
        if (layer.problemCode != ErrorCode::kNone) continue;
        if (layer.components == 3) {
            for (const char* suffix : {"(x)", "(y)", "(z)"}) {
                CacheIO::AvailableChannels entry;
                entry.name = (layer.name + suffix).c_str();
                entry.isVectorComponent = 1;
                out.append(entry);
            }
        } else {
            CacheIO::AvailableChannels entry;
            entry.name = layer.name.c_str();
            entry.isVectorComponent = 0;
            out.append(entry);
        }
    }
    return true;
}

} // namespace f3d
