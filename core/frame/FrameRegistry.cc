// The process-wide registry of frames: reference counts under one lock, and the frames
// still registered when the process ends.
#include "core/frame/CirrexFrameData.h"

#include "core/util/Report.h"

#include <cstdint>
#include <mutex>

namespace CirrexFrame {

namespace {

// Heap-allocated and never deleted in this code, so the mutex still exists when the static
// registry's destructor locks it at process end; recursive because acquireMatching holds it while
// registerFrame locks it again.
std::recursive_mutex&
registryMutex()
{
    static std::recursive_mutex* m = new std::recursive_mutex; // used by the registry's destructor
    return *m;
}

} // namespace

FrameDataArray&
FrameDataArray::instance()
{
    static FrameDataArray registry;
    return registry;
}

// Deletes each frame still registered, last to first, after reporting its frame number and
// remaining reference count.
FrameDataArray::~FrameDataArray()
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    for (int i = frames.count - 1; i >= 0; --i) {
        CirrexFrameData* frame = frames[i];
        report("Cirrex cache file not released %d ref:%d\n", frame->frameNumber, frame->refCount);
        delete frame;
    }
    frames.setSize(0, nullptr, true);
}

// The count can change as soon as the lock is released.
int
FrameDataArray::size()
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    return frames.count;
}

// lock and unlock make the registry usable with std::lock_guard, as registerFrame and releaseFrame
// do.
void
FrameDataArray::lock()
{
    registryMutex().lock();
}

void
FrameDataArray::unlock()
{
    registryMutex().unlock();
}

} // namespace CirrexFrame

namespace {

/// What the registry messages print of a frame's address: its low 32 bits, the "%08X" of
/// the message format.
unsigned
addressWord(const CirrexFrameData* frame)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame));
}

} // namespace

// With isNew the frame is appended without searching and its count set to 1; otherwise an entry
// already present gains one reference (count 2 becomes 3) and a frame not found is appended with
// count 1.
CirrexFrameData*
CirrexFrameData::registerFrame(CirrexFrameData* frame, bool isNew)
{
    if (frame == nullptr) return nullptr;
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    std::lock_guard<CirrexFrame::FrameDataArray> lock(registry);
    if (!isNew) {
        for (int i = 0; i < registry.frames.count; ++i) {
            if (registry.frames[i] == frame) {
                ++frame->refCount;
                report("CirrexFrameData refCount++ %08X %d, I:%d, %s\n",
                       addressWord(frame), frame->refCount, (frame->flags & kFlagHeaderOnly) != 0 ? 1 : 0,
                       frame->sourcePath.c_str());
                return frame;
            }
        }
    }
    registry.frames.append(frame);
    frame->refCount = 1;
    report("CirrexFrameData refCount=1 %08X %d, I:%d, %s\n",
           addressWord(frame), frame->refCount, (frame->flags & kFlagHeaderOnly) != 0 ? 1 : 0,
           frame->sourcePath.c_str());
    return frame;
}

// A frame not in the registry is left untouched; one reaching 0 or below is deleted and removed.
void
CirrexFrameData::releaseFrame(CirrexFrameData* frame)
{
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    std::lock_guard<CirrexFrame::FrameDataArray> lock(registry);
    for (int i = 0; i < registry.frames.count; ++i) {
        if (registry.frames[i] != frame) continue;
        --frame->refCount;
        report("CirrexFrameData refCount-- %08X %d, I:%d, %s\n",
               addressWord(frame), frame->refCount, (frame->flags & kFlagHeaderOnly) != 0 ? 1 : 0,
               frame->sourcePath.c_str());
        if (frame->refCount <= 0) {
            delete frame;
            // The last entry fills the hole, so order is not kept: releasing a from [a, b, c]
            // gives [c, b].
            registry.frames[i] = registry.frames[registry.frames.count - 1];
            registry.frames.setSize(registry.frames.count - 1, nullptr, true);
        }
        return;
    }
}
