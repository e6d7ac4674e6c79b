// The frame loop of a conversion: each frame of a range is loaded from the source pattern
// and saved to the destination pattern, in order. The converter and the Python
// module both run it; what they tell their users goes through an observer.
#ifndef NEX_CORE_LOAD_CONVERTLOOP_H
#define NEX_CORE_LOAD_CONVERTLOOP_H

#include <cstdint>

struct FrameLoader;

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
    /// With partSet only the outputs first..last-1 of the range are converted (output n is
    /// frame start + n) and k and total count within that part.
    bool partSet = false;
    int64_t first = 0;
    int64_t last = 0;
};

/// Where in a frame's conversion it failed.
enum ConvertStage : int {
    kConvertLoad = 0,
    kConvertSave = 1,
};

/// Receives the steps of a conversion; k counts frames from 1, total is end - start + 1
/// (64 bits: a range that ends at the largest int neither wraps nor overflows).
class ConvertObserver
{
public:
    virtual ~ConvertObserver() = default;
    virtual void frameStarted(int64_t /*k*/, int64_t /*total*/, const char* /*source*/,
                              const char* /*destination*/)
    {
    }
    virtual void frameLoaded(int64_t /*k*/, int64_t /*total*/) {}
    virtual void frameSaved(int64_t /*k*/, int64_t /*total*/) {}
    /// frame: the frame number; code: the load result code (stage load) or the writer's
    /// IOError (stage save); message: the loader's message (may be empty); reason: why, in
    /// the words of the reader or writer that failed, or in general words.
    virtual void frameFailed(int64_t /*k*/, int64_t /*total*/, int64_t /*frame*/, ConvertStage /*stage*/,
                             int /*code*/, const char* /*message*/, const char* /*reason*/)
    {
    }
    /// Asked before each frame: true ends the loop there.
    virtual bool stopRequested() { return false; }
    /// Asked before each frame is loaded: true keeps the destination as it is (counted as
    /// kept, and told with frameKept).
    virtual bool keepExisting(int64_t /*k*/, int64_t /*total*/, const char* /*source*/, const char* /*destination*/)
    {
        return false;
    }
    virtual void frameKept(int64_t /*k*/, int64_t /*total*/, const char* /*source*/, const char* /*destination*/) {}
    /// True lets the loop build the next frame while the current one's file is still being
    /// written. Every frame is still told in order and only once its file is in place, but
    /// a frame may be under way before the one before it is told, and a stop takes effect a
    /// frame later.
    virtual bool overlapFrames() { return false; }
    /// Called with each frame's loader before it loads, to ask for processing of the frame.
    virtual void prepareLoader(FrameLoader& /*loader*/) {}
};

struct ConvertCounts
{
    int64_t converted = 0;
    int64_t kept = 0;
    int64_t failed = 0;
};

/// Converts the frames of range.
ConvertCounts convertFrameRange(const ConvertRange& range, ConvertObserver& observer);

} // namespace CacheIO

#endif
