// The frame loop of a conversion: each frame of a range is loaded from the source pattern
// and saved to the destination pattern, one frame at a time. The converter and the Python
// module both run it; what they tell their users goes through an observer.
#ifndef NEX_CORE_LOAD_CONVERTLOOP_H
#define NEX_CORE_LOAD_CONVERTLOOP_H

#include <cstdint>

namespace CacheIO {

/// What a conversion covers. With singleFile the two patterns are plain paths and exactly
/// one frame (number start) is converted.
struct ConvertRange
{
    const char* source = "";
    const char* destination = "";
    int start = 0;
    int end = -1;
    bool singleFile = false;
    const char* mapping = ""; ///< channel-mapping string for foreign sources
};

/// Where in a frame's conversion it failed.
enum ConvertStage : int {
    kConvertLoad = 0,
    kConvertSave = 1,
};

/// Receives the steps of a conversion; k counts frames from 1, total is end - start + 1.
class ConvertObserver
{
public:
    virtual ~ConvertObserver() = default;
    virtual void frameStarted(int /*k*/, int /*total*/, const char* /*source*/, const char* /*destination*/) {}
    virtual void frameLoaded(int /*k*/, int /*total*/) {}
    virtual void frameSaved(int /*k*/, int /*total*/) {}
    /// code: the load result code (stage load) or the writer's IOError (stage save);
    /// message: the loader's message (may be empty).
    virtual void frameFailed(int /*k*/, int /*total*/, ConvertStage /*stage*/, int /*code*/,
                             const char* /*message*/)
    {
    }
    /// Asked before each frame: true ends the loop there.
    virtual bool stopRequested() { return false; }
};

/// Converts the frames of range; returns the number of frames that failed.
int convertFrameRange(const ConvertRange& range, ConvertObserver& observer);

} // namespace CacheIO

#endif
