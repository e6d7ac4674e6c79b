#include "core/load/ConvertLoop.h"

#include "core/frame/IOError.h"
#include "core/load/FrameLoader.h"
#include "core/load/SaveTail.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace CacheIO {
namespace {

/// Why a frame failed, from what the readers and writers said, else in general words.
std::string
reasonOr(const std::string& fallback)
{
    const std::string& reason = nex::failureReason();
    return reason.empty() ? fallback : reason;
}

} // namespace

ConvertCounts
convertFrameRange(const ConvertRange& range, ConvertObserver& observer)
{
    ConvertCounts counts;
    // 64 bits: a range that ends at the largest int must not wrap around and start again.
    const int64_t start = range.start, end = range.end;
    const int64_t span = end - start + 1;
    // Output n converts frame start + n; single-file mode makes its first pass whatever the end.
    int64_t first = 0, last = range.singleFile ? std::max<int64_t>(span, 1) : std::max<int64_t>(span, 0);
    if (range.partSet) {
        first = range.first;
        last = range.last;
    }
    const int64_t total = range.partSet ? last - first : span;
    const bool overlap = observer.overlapFrames();

    // The frame whose file is still being written while the next one is built: told once
    // its file is in place, before anything is told of the next.
    struct Pending
    {
        int64_t k = 0;
        int64_t frame = 0;
        std::string destination;
        std::unique_ptr<SaveTail> tail;
    } pending;
    const auto settle = [&] {
        if (pending.tail == nullptr) return;
        nex::clearFailureReason();
        const int saved = pending.tail->finish();
        pending.tail.reset();
        if (saved != IO_OK) {
            ++counts.failed;
            observer.frameFailed(pending.k, total, pending.frame, kConvertSave, saved, "",
                                 reasonOr("cannot write " + pending.destination).c_str());
        } else {
            ++counts.converted;
            observer.frameSaved(pending.k, total);
        }
    };

    for (int64_t n = first; n < last; ++n) {
        if (observer.stopRequested()) break;
        const int64_t i = start + n;
        const int64_t k = n - first + 1;
        const int32_t frame = static_cast<int32_t>(i);
        const CIRUtils::CirString source = range.singleFile ? CIRUtils::CirString(range.source)
                                                            : CIRUtils::expandFramePattern(range.source, frame, "");
        const CIRUtils::CirString destination =
            range.singleFile ? CIRUtils::CirString(range.destination)
                             : CIRUtils::expandFramePattern(range.destination, frame, "");
        // A frame that reads or replaces the file still being written waits for it.
        if (pending.tail != nullptr &&
            (pending.destination == destination.c_str() || pending.destination == source.c_str())) {
            settle();
        }
        if (observer.keepExisting(k, total, source.c_str(), destination.c_str())) {
            settle();
            observer.frameKept(k, total, source.c_str(), destination.c_str());
            ++counts.kept;
            continue;
        }
        nex::clearFailureReason();
        // Told now when nothing is pending, else once the pending frame is told.
        bool told = pending.tail == nullptr;
        if (told) observer.frameStarted(k, total, source.c_str(), destination.c_str());
        const auto tellStart = [&] {
            if (told) return;
            told = true;
            settle();
            observer.frameStarted(k, total, source.c_str(), destination.c_str());
        };
        FrameLoader loader;
        observer.prepareLoader(loader);
        const auto load = [&] {
            const float emptySize[3] = {0.0f, 0.0f, 0.0f};
            return loadFrame(loader, 0, source.c_str(), 0, 1, emptySize, 1.0f, /*noRetry=*/true,
                             /*keepAxes=*/false, /*exactFrame=*/true, 0, kLoadFullData,
                             range.mapping != nullptr ? range.mapping : "");
        };
        LoadResult loaded;
        std::future<std::pair<LoadResult, std::string>> background;
        if (!told) {
            // A source that is slow or never comes (a pipe, a stalled file server) must not
            // hold back the frame before it: loaded on another thread, while the pending
            // frame is told as soon as its file is in place, and this one's start with it.
            try {
                background = std::async(std::launch::async, [&] {
                    nex::clearFailureReason();
                    LoadResult result = load();
                    return std::make_pair(std::move(result), nex::failureReason());
                });
            } catch (const std::system_error&) {
                // No thread to be had: loaded here.
            }
        }
        if (background.valid()) {
            while (background.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
                if (!told && pending.tail->ended()) tellStart();
            }
            std::pair<LoadResult, std::string> result = background.get();
            loaded = std::move(result.first);
            if (!result.second.empty()) nex::setFailureReason(result.second);
        } else {
            loaded = load();
        }
        if (loaded.code == kLoadProduced && loader.frame != nullptr) {
            if (told) observer.frameLoaded(k, total);
            // The frame's own tag word travels with it, so the output declares its channels.
            std::unique_ptr<SaveTail> tail;
            int saved = IO_OK;
            if (overlap) {
                SaveTailSlot slot(/*anotherFollows=*/n + 1 < last);
                saved = saveFrame(*loader.frame, destination.c_str(), loader.frame->frameTag);
                tail = slot.take();
            } else {
                saved = saveFrame(*loader.frame, destination.c_str(), loader.frame->frameTag);
            }
            const std::string reason = reasonOr("cannot write " + std::string(destination.c_str()));
            // Not told yet: the pending frame's file was still being ended when this one
            // had loaded.
            if (!told) {
                tellStart();
                observer.frameLoaded(k, total);
            }
            if (saved != IO_OK) {
                tail.reset();
                ++counts.failed;
                observer.frameFailed(k, total, i, kConvertSave, saved, "", reason.c_str());
            } else if (tail != nullptr) {
                pending.k = k;
                pending.frame = i;
                pending.destination = destination.c_str();
                pending.tail = std::move(tail);
            } else {
                ++counts.converted;
                observer.frameSaved(k, total);
            }
        } else {
            const std::string reason = reasonOr("cannot load " + std::string(source.c_str()));
            tellStart();
            ++counts.failed;
            observer.frameFailed(k, total, i, kConvertLoad, loaded.code, loaded.message.c_str(), reason.c_str());
        }
        releaseLoader(loader);
    }
    settle();
    return counts;
}

} // namespace CacheIO
