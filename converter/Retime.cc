#include "converter/Retime.h"

#include "converter/BatchJob.h"

#include "core/blend/BlendFrames.h"
#include "core/load/FrameLoader.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

bool
parseStep(const char* text, Retiming& retiming)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || !(v > 0.0)) return false;
    retiming.step = v;
    retiming.stepSet = true;
    return true;
}

bool
parseBlendMethods(const char* text, Retiming& retiming)
{
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    if (n == 1 && text[0] >= '0' && text[0] <= '2') {
        retiming.gridMethod = text[0] - '0';
        retiming.particleMethod = 0;
        return true;
    }
    if (n == 3 && text[0] >= '0' && text[0] <= '2' && text[1] == ',' && (text[2] == '0' || text[2] == '1')) {
        retiming.gridMethod = text[0] - '0';
        retiming.particleMethod = text[2] - '0';
        return true;
    }
    return false;
}

int64_t
retimedFrameCount(double step, int start, int end)
{
    if (end < start || !(step > 0.0)) return 0;
    const double q = (static_cast<double>(end) - start) / step;
    if (!(q < 9.0e18)) return INT64_MAX;
    // A position that lands on the end frame up to rounding still counts (0.1 ten times
    // makes slightly more than 1).
    return static_cast<int64_t>(std::floor(q + 1e-9 * (q > 1.0 ? q : 1.0))) + 1;
}

bool
checkRetiming(const Retiming& retiming, const char* source, bool singleFile, int start, int end)
{
    if (singleFile || source == nullptr || !CIRUtils::hasFramePattern(source)) {
        std::printf("-step needs a source pattern with a frame number and a frame range (-start and -end).\n");
        return false;
    }
    // Loader times are frame positions in ticks, 32-bit.
    const int64_t limit = (static_cast<int64_t>(INT_MAX) - 1) / kTicksPerFrame;
    if (std::llabs(start) > limit || std::llabs(end) > limit) {
        std::printf("-step works on frames from %lld to %lld; -start or -end lies outside.\n",
                    static_cast<long long>(-limit), static_cast<long long>(limit));
        return false;
    }
    const int64_t count = retimedFrameCount(retiming.step, start, end);
    if (count > 0 && static_cast<int64_t>(start) + count - 1 >= INT_MAX) {
        std::printf("-step %g from frame %d to %d gives more output frames than there are frame numbers.\n",
                    retiming.step, start, end);
        return false;
    }
    return true;
}

namespace {

/// A source position as the progress line names it: up to four decimals, no trailing zeros.
std::string
positionText(int64_t ticks)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.4f", static_cast<double>(ticks) / kTicksPerFrame);
    std::string s = text;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

/// Extra registry references to the source frames of the last position, so that the next
/// position shares them instead of reading the files again (the loader drops its own
/// references before it loads the next frames).
class SourceHold
{
public:
    ~SourceHold() { drop(); }

    void keep(const FrameLoader& loader)
    {
        CirrexFrameData* frames[3] = {loader.frameA, loader.frameB, nullptr};
        // A blended frame is never shared: only a frame read from a file is kept.
        if (loader.frameA == nullptr && loader.frameB == nullptr) frames[2] = loader.frame;
        CirrexFrameData* kept[3] = {};
        for (int i = 0; i < 3; ++i) {
            if (frames[i] != nullptr) kept[i] = CirrexFrameData::registerFrame(frames[i], false);
        }
        drop();
        for (int i = 0; i < 3; ++i) mFrames[i] = kept[i];
    }

    void drop()
    {
        for (CirrexFrameData*& f : mFrames) {
            if (f != nullptr) CirrexFrameData::releaseFrame(f);
            f = nullptr;
        }
    }

private:
    CirrexFrameData* mFrames[3] = {};
};

/// Why a position produced no frame to write, or "" when it did.
std::string
failureReason(const LoadResult& loaded, const FrameLoader& loader, bool between, int32_t n, const char* source)
{
    const std::string nameA = CIRUtils::expandFramePattern(source, n, "").c_str();
    if (!between) {
        if (loaded.code == kLoadProduced || loaded.code == kLoadNothingToDo) {
            return loader.frame != nullptr ? "" : nameA + " could not be loaded";
        }
        return nameA + (loaded.code == kLoadNoFooter ? " has no footer (damaged or incomplete)" : " could not be loaded");
    }
    const std::string nameB = CIRUtils::expandFramePattern(source, n + 1, "").c_str();
    switch (loaded.code) {
    case kBlendDone:
    case kBlendLinearFallback:
    case kBlendNoParticleIds:
        if (loader.frame == nullptr) return "no frame was produced";
        if (loader.frameA == nullptr || loader.frameB == nullptr) {
            const bool aLoaded = loader.frame->sourcePath.equals(nameA.c_str());
            return (aLoaded ? nameB : nameA) + " could not be loaded; a position between frames needs both neighbours";
        }
        return "";
    case kBlendRefused:
        return nameA + " and " + nameB + " differ in voxel size or orientation and cannot be blended";
    case kLoadNothingToDo:
        return loader.frame != nullptr ? "" : nameA + " and " + nameB + " could not be loaded";
    case kLoadNoFooter:
        return "neither " + nameA + " nor " + nameB + " has its footer (damaged or incomplete)";
    default:
        return "neither " + nameA + " nor " + nameB + " could be loaded";
    }
}

/// What a blend that fell back to a simpler method did, for the progress line.
std::string
fallbackNote(const LoadResult& loaded)
{
    std::string note;
    if (loaded.code == kBlendLinearFallback) note += "grid blended linearly: frame velocity not available";
    if (!loaded.message.empty() && (loaded.code == kBlendNoParticleIds || loaded.code == kBlendLinearFallback)) {
        if (!note.empty()) note += "; ";
        note += "particles without identifiers not blended: ";
        note += loaded.message.c_str();
    }
    return note.empty() ? note : " (" + note + ")";
}

/// An output of a retimed run is current when it is current against every source frame it
/// was made from: frame n, and frame n + 1 for a position between the two.
bool
outputIsCurrent(const char* source, const char* target, int32_t n, bool between)
{
    if (!nexconvert::destinationIsCurrent(CIRUtils::expandFramePattern(source, n, "").c_str(), target)) return false;
    return !between || nexconvert::destinationIsCurrent(CIRUtils::expandFramePattern(source, n + 1, "").c_str(), target);
}

} // namespace

bool
parseSmoothList(const char* text, int32_t& mask)
{
    if (text == nullptr || *text == '\0') return false;
    int32_t result = 0;
    const char* p = text;
    while (true) {
        if (*p < '0' || *p > '9') return false;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            if (value > 22) return false;
        }
        result |= 1 << value;
        if (*p == '\0') break;
        if (*p++ != ',') return false;
    }
    mask = result;
    return true;
}

void
smoothChannels(FrameLoader& loader, int32_t mask)
{
    loader.smoothMask = mask;
    // Smoothing should not add grain unless asked.
    for (int i = 0; i < 32; ++i) {
        if (mask >> i & 1) loader.smoothParams[2][i] = 0.0f;
    }
}

int64_t
convertPositions(const Retiming& retiming, const char* source, const char* destination, int start, int end,
                 const char* mapping, const PositionRun& run)
{
    const bool silent = run.silent;
    const int64_t total = run.countWithinPart ? run.last - run.first : retimedFrameCount(retiming.step, start, end);
    const int blendMask = makeBlendMode(retiming.gridMethod, retiming.particleMethod);
    const int64_t lastTicks = static_cast<int64_t>(end) * kTicksPerFrame;
    // One loader for the whole run: the sources of a pair of frames (and what the blend
    // computed for them) stay while the positions lie between the same two frames.
    const auto began = std::chrono::steady_clock::now();
    int64_t converted = 0, kept = 0, failed = 0;
    FrameLoader loader;
    smoothChannels(loader, run.smoothMask);
    SourceHold hold;
    const float emptySize[3] = {0.0f, 0.0f, 0.0f};
    for (int64_t k = run.first; k < run.last; ++k) {
        nex::clearFailureReason();
        const int64_t counter = run.countWithinPart ? k - run.first + 1 : k + 1;
        // Each position from start and k, not by summing steps: no drift over long runs.
        const double position = static_cast<double>(start) + static_cast<double>(k) * retiming.step;
        int64_t ticks = std::llround(position * kTicksPerFrame);
        if (ticks > lastTicks) ticks = lastTicks;
        const int32_t output = static_cast<int32_t>(start + k);
        const bool between = ticks % kTicksPerFrame != 0;
        const int32_t n = static_cast<int32_t>((ticks - ((ticks % kTicksPerFrame) + kTicksPerFrame) % kTicksPerFrame) /
                                               kTicksPerFrame);
        const CIRUtils::CirString target = CIRUtils::expandFramePattern(destination, output, "");
        const std::string at = " at " + positionText(ticks);
        if (run.skipExisting && outputIsCurrent(source, target.c_str(), n, between)) {
            if (!silent) {
                std::cout << "Keeping " << target.c_str() << ": complete and not older than its source frames | "
                          << counter << "/" << total << at << "\n"
                          << std::flush;
            }
            ++kept;
            continue;
        }
        if (!silent) std::cout << "Converting " << source << " to " << target.c_str() << " | 0..." << std::flush;

        const LoadResult loaded =
            loadFrame(loader, static_cast<int32_t>(ticks), source, blendMask, kTicksPerFrame, emptySize, 1.0f,
                      /*noRetry=*/true, /*keepAxes=*/false, /*exactFrame=*/true, 0, kLoadFullData, mapping);
        const std::string reason = failureReason(loaded, loader, between, n, source);
        if (!reason.empty()) {
            std::cout << "An error has been encountered while converting frame " << counter
                      << ": Unable to load source cache \n"
                      << std::flush;
            std::cerr << "nexconvert: frame " << (k + 1) << at << ": " << reason << "\n" << std::flush;
            ++failed;
            continue;
        }
        hold.keep(loader);
        if (!silent) std::cout << "...50..." << std::flush;
        // The output carries its own frame number; a frame read from a file gets its own
        // back afterwards, since the next position may blend it.
        CirrexFrameData& frame = *loader.frame;
        const int32_t ownNumber = frame.frameNumber;
        frame.frameNumber = output;
        const int saved = saveFrame(frame, target.c_str(), frame.frameTag);
        frame.frameNumber = ownNumber;
        if (saved != 0) {
            std::cout << "An error has been encountered while converting frame " << counter << ": "
                      << (saved == 10 || saved == 11 ? "Unable to write to destination file" : "Unknown error")
                      << "\n"
                      << std::flush;
            const std::string why = nex::failureReason().empty() ? "cannot write " + std::string(target.c_str())
                                                                 : nex::failureReason();
            std::cerr << "nexconvert: frame " << (k + 1) << at << ": " << why << "\n" << std::flush;
            ++failed;
            continue;
        }
        ++converted;
        if (!silent) {
            std::cout << "...100 | " << counter << "/" << total << at << fallbackNote(loaded) << "\n" << std::flush;
        }
    }
    hold.drop();
    releaseLoader(loader);
    if (!silent) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::fflush(stdout);
        std::cerr << "nexconvert: " << converted << (converted == 1 ? " frame" : " frames") << " converted, ";
        if (kept > 0) std::cerr << kept << " kept, ";
        std::cerr << failed << " failed, in ";
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f s", seconds);
        std::cerr << text << "\n" << std::flush;
    }
    return failed;
}
