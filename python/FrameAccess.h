// What the Python module does with frames, without Python: opening frames by path or
// pattern, filling frames from caller arrays, saving, and finding the format plug-ins.
// The bindings (Module.cc) only translate between these and numpy.
#ifndef NEX_PYTHON_FRAMEACCESS_H
#define NEX_PYTHON_FRAMEACCESS_H

#include "core/frame/CirrexFrameData.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nexcache {

/// A failure with its result code (a reader's or writer's IOError, or kNoResultCode for
/// failures that are not a reader's) and a message for the user.
class Failure : public std::runtime_error
{
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

/// A caller array of the wrong shape or type.
class ArrayFailure : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

constexpr int kNoResultCode = -1;

/// One registry reference to a frame, released when the holder goes. Replaced channel
/// voxels and particle arrays are kept until then: arrays handed out earlier may still
/// point into them.
class FrameHandle
{
public:
    explicit FrameHandle(CirrexFrameData* frame) : mFrame(frame) {}
    ~FrameHandle();
    FrameHandle(const FrameHandle&) = delete;
    FrameHandle& operator=(const FrameHandle&) = delete;

    CirrexFrameData& frame() const { return *mFrame; }
    bool headerOnly() const { return (mFrame->flags & kFlagHeaderOnly) != 0; }

    /// The store of channel ch's decoded voxels (decoding first; the caller need not hold
    /// the interpreter). It stays valid while the handle lives. Null when the frame has no
    /// such channel. Throws Failure when a stored channel cannot be decoded.
    const ChannelStore* decodedChannel(int ch);
    /// Replaces channel ch with n = nx*ny*nz values.
    void setChannel(int ch, const float* values, int64_t n);
    /// The decoded bytes of a group's channel (valid while the handle lives); false when
    /// the group lacks it. Throws Failure when the stored channel cannot be decoded.
    bool decodedParticles(int group, int channel, const char** bytes, int64_t* size);
    /// Replaces a group's channel with bytes (count x the channel's bytes per particle).
    void setParticles(int group, int channel, const void* bytes, int64_t size);
    /// Appends a group of count particles; returns its index.
    int addGroup(const std::string& name, int32_t count);
    /// Keeps channels and groups from being replaced or added while the caller reads the
    /// whole frame (saving it).
    std::shared_lock<std::shared_mutex> holdStructure() { return std::shared_lock<std::shared_mutex>(mStructure); }

private:
    CirrexFrameData* mFrame;
    /// Shared while arrays are decoded or read, exclusive while channels or groups change
    /// (groups move when one is added).
    std::shared_mutex mStructure;
    std::mutex mRetiredLock;
    std::vector<ChannelStore*> mRetiredStores;
    std::vector<std::unique_ptr<CIRUtils::ByteArray>> mRetiredParticles;
};

/// Reads path (nex, or a foreign format whose reader is installed) into a new private
/// registered frame. An empty mapping takes the default mapping of the path.
std::unique_ptr<FrameHandle> openFrame(const std::string& path, const std::string& mapping, bool headerOnly);
/// The file of frame `frame` of pattern, named the way the converter names it.
std::string framePath(const std::string& pattern, int frame);
/// A registered empty frame of the given resolution and world-to-voxel transform.
std::unique_ptr<FrameHandle> newFrame(const int32_t resolution[3], const float transform[12]);
/// Writes the frame to path (frame-number placeholders expanded); bits <= 0 keeps the
/// writer's setting for grid channels that have to be encoded.
void saveFrame(FrameHandle& frame, const std::string& path, int bits);

/// Progress of a conversion: called after every frame with k (from 1), total, the paths and
/// whether the frame converted; returns false to stop.
using ConvertProgress = bool (*)(void* context, int64_t k, int64_t total, const char* source,
                                 const char* destination, bool ok);
/// Runs the converter's frame loop; returns the destination paths written. Throws Failure
/// listing the frames that failed.
std::vector<std::string> convert(const std::string& source, const std::string& destination, int start, int end,
                                 bool singleFile, const std::string& mapping, int bits, ConvertProgress progress,
                                 void* context);

/// The directories searched for the format plug-ins, in order: NEXCACHE_PLUGIN_PATH (':'
/// separated), then those every program searches (core/channels/PluginSearch.h):
/// NEX_PLUGIN_PATH, the installed <prefix>/lib/nexloader/plugins beside the module, and the
/// build tree's plug-in directory (beside nexconvert) for the build tree's module. Read once,
/// when the module binds the plug-ins at import.
std::vector<std::string> pluginDirectories();
/// Throws Failure (code 2) when no reader or writer of the path's extension ("vdb", "f3d")
/// is available: the plug-in was not found or did not initialise.
void requireFormat(const std::string& path, bool writing);

/// Starts the module's thread manager once.
void initialiseCore();

} // namespace nexcache

#endif
