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

/// Checks the data window and extents of a freshly listed layer: inclusive boxes of at most
/// kMaxLayerVoxels voxels. Sets the problem and returns false otherwise.
bool checkLayerBoxes(LayerInfo& layer);

} // namespace detail
} // namespace f3d

#endif
