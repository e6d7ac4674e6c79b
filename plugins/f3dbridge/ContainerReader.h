// What each container's reader provides to File: the layer list at open, layer data on
// request.
#ifndef NEX_PLUGINS_F3DBRIDGE_CONTAINERREADER_H
#define NEX_PLUGINS_F3DBRIDGE_CONTAINERREADER_H

#include "plugins/f3dbridge/F3dFile.h"

#include <memory>
#include <string>
#include <vector>

namespace f3d {
namespace detail {

class ContainerReader
{
public:
    virtual ~ContainerReader() = default;
    /// Reads layer index (as listed at open) into out, one array per component.
    virtual bool readLayer(size_t index, const LayerInfo& layer, float* const* out, Error& error) = 0;
};

/// Opens the HDF5 flavour and appends its layers; null with error set on failure. Messages
/// do not name the file (File puts the path in front).
std::unique_ptr<ContainerReader> openHdf5(const std::string& path, std::vector<LayerInfo>& layers,
                                          Error& error);

/// The same for the Ogawa flavour.
std::unique_ptr<ContainerReader> openOgawa(const std::string& path, std::vector<LayerInfo>& layers,
                                           Error& error);

/// Largest block order read: 2^7 voxels per block edge, 2M voxels per block. Field3D's default
/// is 4; a larger order would let a few bytes of a file ask for huge block buffers.
constexpr int kMaxBlockOrder = 7;

/// Largest data window, in voxels, that a layer may declare.
constexpr int64_t kMaxLayerVoxels = int64_t{1} << 40;

/// Sets the layer's problem (the first one recorded stays).
inline void
setProblem(LayerInfo& layer, ErrorCode code, const std::string& problem)
{
    if (layer.problemCode != ErrorCode::kNone) return;
    layer.problemCode = code;
    layer.problem = problem;
}

/// The listing rules both containers share. Each returns false with the layer's problem set
/// when the layer cannot be read.

/// The public name of a partition group: the group name up to its last '.'.
std::string partitionNameOf(const std::string& group);

/// Sets the layer's kind from its class name (dense, sparse and MAC fields are read).
bool classifyLayer(LayerInfo& layer);

/// Checks the layer's version (1) and component count (1 or 3, stored into the layer), and
/// its data window: at most kMaxLayerVoxels voxels.
bool checkLayerHeader(LayerInfo& layer, int64_t version, int64_t components);

/// Checks a sparse layer's block order, block counts and allocated block count against its
/// data window; sets its block order.
bool checkBlockLayout(LayerInfo& layer, int64_t order, int64_t numBlocks, const int64_t blockRes[3],
                      int64_t occupied);

/// Sets error to an allocation failure; false.
bool outOfMemory(Error& error);

/// Opens path with a reader of type Reader (which has open(path, layers, error)).
template <class Reader>
std::unique_ptr<ContainerReader>
openWith(const std::string& path, std::vector<LayerInfo>& layers, Error& error)
{
    std::unique_ptr<Reader> reader(new Reader);
    if (!reader->open(path, layers, error)) {
        layers.clear();
        return nullptr;
    }
    return reader;
}

} // namespace detail
} // namespace f3d

#endif
