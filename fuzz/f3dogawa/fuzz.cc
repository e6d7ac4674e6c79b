// libFuzzer target: reading Field3D files of the Ogawa container.
//
// Inputs that do not begin with the container's magic ("Ogawa") are skipped, so every run
// stays in our own reader (libhdf5 is not hardened against damaged files). The input is
// written to a memory file and opened by path as any file is; every listed layer of at most
// kMaxFuzzVoxels voxels is read.
//
// Beyond surviving, every input must give
//  - a failed open with an error code and a message, or a layer list;
//  - for a layer with a problem, a read that fails with the problem's code;
//  - for a placeable layer, a finite affine voxel-to-world matrix;
//  - for a read that succeeds, every output voxel written: a second read into arrays filled
//    with a different value gives the same bytes.
#include "fuzz/common/MemoryFile.h"
#include "plugins/f3dbridge/F3dFile.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/// Layers larger than this are listed but not read: a few bytes can declare any window.
constexpr int64_t kMaxFuzzVoxels = int64_t{1} << 18;

using nexfuzz::check;

void
checkPlacement(const f3d::LayerInfo& layer)
{
    if (!layer.placeable) {
        check(!layer.placementProblem.empty() && layer.placementCode != f3d::ErrorCode::kNone);
        return;
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) check(std::isfinite(layer.voxelToWorld[r][c]));
    }
    check(layer.voxelToWorld[0][3] == 0 && layer.voxelToWorld[1][3] == 0 && layer.voxelToWorld[2][3] == 0 &&
          layer.voxelToWorld[3][3] == 1);
}

/// Reads layer index into arrays first filled with the float of bit pattern fill.
bool
read(f3d::File& file, size_t index, int64_t voxels, uint32_t fill, std::vector<std::vector<float>>& arrays,
     f3d::Error& error)
{
    float value;
    std::memcpy(&value, &fill, 4);
    arrays.assign(3, std::vector<float>(static_cast<size_t>(voxels), value));
    float* out[3] = {arrays[0].data(), arrays[1].data(), arrays[2].data()};
    return file.readLayer(index, out, error);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || std::memcmp(data, "Ogawa", 5) != 0) return 0;
    nexfuzz::MemoryFile& file = nexfuzz::memoryFile("f3dogawa");
    file.fill(data, size);

    f3d::Error error;
    std::unique_ptr<f3d::File> reader = f3d::File::open(file.path, error);
    if (!reader) {
        check(error.code != f3d::ErrorCode::kNone && !error.message.empty());
        return 0;
    }
    check(reader->container() == f3d::Container::kOgawa);
    const std::vector<f3d::LayerInfo>& layers = reader->layers();
    for (size_t i = 0; i < layers.size(); ++i) {
        const f3d::LayerInfo& layer = layers[i];
        checkPlacement(layer);
        check(layer.components == 1 || layer.components == 3);
        const int64_t voxels = layer.voxelCount();
        if (voxels > kMaxFuzzVoxels) continue;
        std::vector<std::vector<float>> first, second;
        const bool ok = read(*reader, i, voxels, 0x7fc00001u, first, error);
        if (layer.problemCode != f3d::ErrorCode::kNone) {
            check(!ok && error.code == layer.problemCode);
            continue;
        }
        if (!ok) {
            check(error.code != f3d::ErrorCode::kNone && !error.message.empty());
            continue;
        }
        check(read(*reader, i, voxels, 0xffc00002u, second, error));
        for (int c = 0; c < layer.components; ++c) {
            check(voxels == 0 ||
                  std::memcmp(first[c].data(), second[c].data(), static_cast<size_t>(voxels) * 4) == 0);
        }
    }
    return 0;
}
