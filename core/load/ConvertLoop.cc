#include "core/load/ConvertLoop.h"

#include "core/load/FrameLoader.h"
#include "core/util/FrameFiles.h"

namespace CacheIO {

int
convertFrameRange(const ConvertRange& range, ConvertObserver& observer)
{
    const int total = range.end - range.start + 1;
    int failed = 0;
    for (int i = range.start; (range.singleFile && i == range.start) || i <= range.end; ++i) {
        if (observer.stopRequested()) break;
        const int k = i - range.start + 1;
        const CIRUtils::CirString source = range.singleFile ? CIRUtils::CirString(range.source)
                                                            : CIRUtils::expandFramePattern(range.source, i, "");
        const CIRUtils::CirString destination =
            range.singleFile ? CIRUtils::CirString(range.destination)
                             : CIRUtils::expandFramePattern(range.destination, i, "");
        observer.frameStarted(k, total, source.c_str(), destination.c_str());
        FrameLoader loader;
        const float emptySize[3] = {0.0f, 0.0f, 0.0f};
        const LoadResult loaded = loadFrame(loader, 0, source.c_str(), 0, 1, emptySize, 1.0f, /*noRetry=*/true,
                                            /*keepAxes=*/false, /*exactFrame=*/true, 0, kLoadFullData,
                                            range.mapping != nullptr ? range.mapping : "");
        if (loaded.code == kLoadProduced && loader.frame != nullptr) {
            observer.frameLoaded(k, total);
            // The frame's own tag word travels with it, so the output declares its channels.
            const int saved = saveFrame(*loader.frame, destination.c_str(), loader.frame->frameTag);
            if (saved != 0) {
                ++failed;
                observer.frameFailed(k, total, kConvertSave, saved, "");
            } else {
                observer.frameSaved(k, total);
            }
        } else {
            ++failed;
            observer.frameFailed(k, total, kConvertLoad, loaded.code, loaded.message.c_str());
        }
        releaseLoader(loader);
    }
    return failed;
}

} // namespace CacheIO
