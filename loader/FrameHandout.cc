#include "loader/FrameHandout.h"

#include "core/frame/CirrexFrameData.h"
#include "core/load/FrameLoader.h"
#include "core/util/FrameFiles.h"

#include <mutex>
#include <unordered_set>

namespace nexloader {

namespace {

/// The unshared frames handed out. Never destroyed: frames still registered at process end
/// are destroyed by the registry after the statics of this file may be gone.
struct UnsharedFrames
{
    std::mutex mutex;
    std::unordered_set<const INex*> frames;
};

UnsharedFrames&
unshared()
{
    static UnsharedFrames* list = new UnsharedFrames;
    return *list;
}

/// A frame of this library: one that a host destroys through its virtual destructor rather
/// than deleteINex is taken off the list as well, so it is never destroyed twice.
class HandedOutFrame : public CirrexFrameData
{
public:
    ~HandedOutFrame() override
    {
        UnsharedFrames& u = unshared();
        std::lock_guard<std::mutex> lock(u.mutex);
        u.frames.erase(this);
    }
};

} // namespace

INex*
openFrame(const char* path, const char* mapping, int64_t maxVoxels, bool headerOnly)
{
    if (path == nullptr || *path == '\0') return nullptr;
    if (mapping == nullptr) mapping = "";
    const bool shared = maxVoxels == -1 && !headerOnly;

    if (shared) {
        const int64_t mtime = CIRUtils::fileModificationTime(path);
        CirrexFrameData* found = CirrexFrame::FrameDataArray::instance().acquireMatching([&](CirrexFrameData* f) {
            return f->sourcePath.equals(path) && f->channelMapping.equals(mapping) && f->sourceTime == mtime;
        });
        if (found != nullptr) return found;
    }

    auto* frame = new (std::nothrow) HandedOutFrame;
    if (frame == nullptr) return nullptr;
    if (readFrameFile(*frame, path, mapping, 0.0, maxVoxels, true, headerOnly) != 0) {
        delete frame;
        return nullptr;
    }
    // readFrameFile set the path and modification time of what it read.
    frame->channelMapping = mapping;
    if (shared) return CirrexFrameData::registerFrame(frame, true);

    UnsharedFrames& u = unshared();
    std::lock_guard<std::mutex> lock(u.mutex);
    u.frames.insert(frame);
    return frame;
}

void
deleteFrame(INex* frame)
{
    if (frame == nullptr) return;
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    registry.lock();
    CirrexFrameData* registered = nullptr;
    for (int i = 0; i < registry.frames.count; ++i) {
        if (static_cast<INex*>(registry.frames[i]) == frame) {
            registered = registry.frames[i];
            break;
        }
    }
    if (registered != nullptr) CirrexFrameData::releaseFrame(registered);
    registry.unlock();
    if (registered != nullptr) return;

    UnsharedFrames& u = unshared();
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (u.frames.erase(frame) == 0) return;
    }
    delete frame;
}

int
unsharedFrameCount()
{
    UnsharedFrames& u = unshared();
    std::lock_guard<std::mutex> lock(u.mutex);
    return static_cast<int>(u.frames.size());
}

} // namespace nexloader
