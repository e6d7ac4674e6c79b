/*
 * Listing checks shared by the HDF5 and Ogawa readers while they build the layer list. A check
 * that fails records the layer's first problem through setProblem and returns false:
 * ErrorCode::kUnsupported when the layer is valid but not read here, ErrorCode::kDamaged when its
 * declared values contradict each other. The layer stays in the list with that problem, and
 * File::readLayer later reports the problem instead of reading.
 */
#include "plugins/f3dbridge/ContainerReader.h"

#include "plugins/f3dbridge/VoxelDecode.h"

namespace f3d {
namespace detail {

namespace {

// Returns false so that a check can end with a single return damaged(...).
bool
damaged(LayerInfo& layer, const std::string& problem)
{
    setProblem(layer, ErrorCode::kDamaged, problem);
    return false;
}

} // namespace

std::string
partitionNameOf(const std::string& group)
{
    // Cuts at the last dot only: "fluid.0" gives "fluid", "a.b.c" gives "a.b", and a name without
    // a dot is returned whole.
    const size_t dot = group.rfind('.');
    return dot == std::string::npos ? group : group.substr(0, dot);
}

bool
classifyLayer(LayerInfo& layer)
{
    // Exact, case-sensitive comparisons; any other class name is unsupported rather than damaged,
    // and the layer's kind is left untouched.
    if (layer.className == "DenseField") {
        layer.kind = FieldKind::kDense;
    } else if (layer.className == "SparseField") {
        layer.kind = FieldKind::kSparse;
    } else if (layer.className == "MACField") {
        layer.kind = FieldKind::kMac;
    } else {
        setProblem(layer, ErrorCode::kUnsupported,
                   "is a " + layer.className + ", which this reader does not read");
        return false;
    }
    return true;
}

bool
checkLayerHeader(LayerInfo& layer, int64_t version, int64_t components)
{
    // The version is checked first, so a version-2 layer that also claims 5 components is reported
    // as unsupported, not damaged.
    if (version != 1) {
        setProblem(layer, ErrorCode::kUnsupported,
                   "is of version " + std::to_string(version) + "; only 1 is known");
        return false;
    }
    if (components != 1 && components != 3) {
        return damaged(layer, "has " + std::to_string(components) + " components; a layer has 1 or 3");
    }
    // Stored only after the count passed, so a rejected layer keeps its previous component count.
    layer.components = static_cast<int>(components);
    // voxelCount saturates at INT64_MAX on overflow, so absurd windows fail here too; 16384 voxels
    // on each axis is 2^42, more than the 2^40 limit.
    if (layer.voxelCount() > kMaxLayerVoxels) {
        return damaged(layer, "declares a data window of " + std::to_string(layer.dataWindowSize(0)) + " x " +
                                  std::to_string(layer.dataWindowSize(1)) + " x " +
                                  std::to_string(layer.dataWindowSize(2)) +
                                  " voxels, more than any file can hold");
    }
    return true;
}

bool
checkBlockLayout(LayerInfo& layer, int64_t order, int64_t numBlocks, const int64_t blockRes[3],
                 int64_t occupied)
{
    // The order is checked before it is used to build the grid, so an out-of-range order never
    // reaches BlockGrid.
    if (order < 0 || order > kMaxBlockOrder) {
        setProblem(layer, ErrorCode::kUnsupported,
                   "has blocks of order " + std::to_string(order) + "; orders up to " +
                       std::to_string(kMaxBlockOrder) + " are read");
        return false;
    }
    layer.blockOrder = static_cast<int>(order);
    const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
    const BlockGrid grid(size, layer.blockOrder);
    // The file's block resolution and block count must both equal what BlockGrid derives from the
    // data window and the order; any difference is damage.
    if (blockRes[0] != grid.res[0] || blockRes[1] != grid.res[1] || blockRes[2] != grid.res[2] ||
        numBlocks != grid.count) {
        return damaged(layer, "has " + std::to_string(numBlocks) + " blocks (" + std::to_string(blockRes[0]) +
                                  " x " + std::to_string(blockRes[1]) + " x " + std::to_string(blockRes[2]) +
                                  "); its data window needs " + std::to_string(grid.res[0]) + " x " +
                                  std::to_string(grid.res[1]) + " x " + std::to_string(grid.res[2]));
    }
    // Zero allocated blocks and all blocks allocated are both accepted.
    if (occupied < 0 || occupied > numBlocks) {
        return damaged(layer, "claims " + std::to_string(occupied) + " allocated blocks of " +
                                  std::to_string(numBlocks));
    }
    return true;
}

bool
outOfMemory(Error& error)
{
    // The message has no path; File puts the path and layer in front.
    error.code = ErrorCode::kOutOfMemory;
    error.message = "could not be read: out of memory";
    return false;
}

} // namespace detail
} // namespace f3d
