/*
 * Keeps two process-wide tables, each behind its own mutex: one of installed foreign-format
 * readers and writers, one of the blending and smoothing entries. With them it turns a request for
 * a pattern at a time into a registered frame. loadFrame first checks whether the loader's held
 * frame or its remembered failure already answers the request. It then hands fractional or
 * fixed-blend requests to the installed blending entry and plain ones to loadFrameFile, which
 * reuses a registered frame of the same unchanged file or reads a fresh one through readFrameFile
 * by extension. Failures leave a reason through the failure-reason calls; saveFrame writes VDB
 * through the installed writer and everything else as nex.
 */
#include "core/load/FrameLoader.h"

#include "core/channels/F3dImport.h"
#include "core/channels/ImportEntries.h"
#include "core/channels/MappingString.h"
#include "core/util/EnumFiles.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"
#include "core/util/Report.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace CacheIO {
namespace {

// Every read and write of these three pointers, in the lookups and the setters below, happens
// under mutex, so installing a reader while another thread loads is ordered.
struct ForeignFormats
{
    std::mutex mutex;
    ForeignImporter vdbImporter = nullptr;
    ForeignImporter f3dImporter = nullptr;
    ForeignExporter vdbExporter = nullptr;
};

ForeignFormats&
foreignFormats()
{
    // Allocated once and never deleted, so the table stays reachable whatever order static objects
    // are destroyed in.
    static ForeignFormats* formats = new ForeignFormats;
    return *formats;
}

ForeignImporter
importerFor(const CIRUtils::CirString& extension)
{
    ForeignFormats& f = foreignFormats();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Only these two names have slots; any other extension answers null, which readFrameFile
    // treats as no installed reader.
    if (extension.equals("vdb")) return f.vdbImporter;
    if (extension.equals("f3d")) return f.f3dImporter;
    return nullptr;
}

ForeignExporter
exporterFor(const CIRUtils::CirString& extension)
{
    ForeignFormats& f = foreignFormats();
    std::lock_guard<std::mutex> lock(f.mutex);
    return extension.equals("vdb") ? f.vdbExporter : nullptr;
}

/// The VDB plug-in's writer behind the frame saver's ".vdb" row. The plug-in keeps its reason
/// for a failure in its own copy of the core: the result code is all that comes back.
int
exportThroughPlugin(const char* path, CirrexFrameData& frame, uint32_t tagWord)
{
    // The binding is checked at every call, not only at installation, so a null export entry
    // yields IO_PLUGIN_MISSING with a reason instead of a call through null.
    const PluginBinding& vdb = pluginBinding(kPluginVDB);
    if (!vdb.fullyBound(kPluginVDB) || vdb.exportFrame == nullptr) {
        nex::setFailureReasonf("cannot write %s: the VDB plug-in is not available", path);
        return IO_PLUGIN_MISSING;
    }
    // Cleared so a reason left by an earlier frame does not survive a successful export.
    nex::clearFailureReason();
    const int result = vdb.exportFrame(path, &frame, static_cast<int>(tagWord));
    if (result != IO_OK) nex::setFailureReasonf("cannot write %s (result %d)", path, result);
    return result;
}

} // namespace

void
setForeignImporter(const char* extension, ForeignImporter importer)
{
    ForeignFormats& f = foreignFormats();
    std::lock_guard<std::mutex> lock(f.mutex);
    // An unknown extension is ignored without error; a null importer empties the slot.
    if (std::strcmp(extension, "vdb") == 0) f.vdbImporter = importer;
    if (std::strcmp(extension, "f3d") == 0) f.f3dImporter = importer;
}

void
setForeignExporter(const char* extension, ForeignExporter exporter)
{
    ForeignFormats& f = foreignFormats();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Only "vdb" has a writer slot; any other extension is ignored.
    if (std::strcmp(extension, "vdb") == 0) f.vdbExporter = exporter;
}

bool
hasForeignImporter(const char* extension)
{
    // A null extension answers false without taking the lock.
    return extension != nullptr && importerFor(CIRUtils::CirString(extension)) != nullptr;
}

bool
hasForeignExporter(const char* extension)
{
    return extension != nullptr && exporterFor(CIRUtils::CirString(extension)) != nullptr;
}

bool
installPluginExporter()
{
    const PluginBinding& vdb = pluginBinding(kPluginVDB);
    if (!vdb.fullyBound(kPluginVDB) || vdb.exportFrame == nullptr) return false;
    // Installed as an ordinary exporter, so saveFrame reaches the plug-in through the same slot as
    // any other VDB writer.
    setForeignExporter("vdb", &exportThroughPlugin);
    return true;
}

} // namespace CacheIO

namespace {

struct FrameProcessing
{
    std::mutex mutex;
    BlendedLoader blended = nullptr;
    FrameSmoother smoother = nullptr;
};

FrameProcessing&
frameProcessing()
{
    static FrameProcessing* processing = new FrameProcessing;
    return *processing;
}

BlendedLoader
blendedLoader()
{
    // The pointer is copied out under the lock and called without it, so a long blend or smooth
    // does not hold up setFrameProcessing.
    std::lock_guard<std::mutex> lock(frameProcessing().mutex);
    return frameProcessing().blended;
}

FrameSmoother
frameSmoother()
{
    std::lock_guard<std::mutex> lock(frameProcessing().mutex);
    return frameProcessing().smoother;
}

/// Drops one registry reference held through ref.
void
dropFrame(CirrexFrameData*& ref)
{
    // ref is nulled in every case, so a second call or an empty slot does nothing further.
    if (ref != nullptr) CirrexFrameData::releaseFrame(ref);
    ref = nullptr;
}

/// The reason of a frame whose file was not found: the system's word for a name without a
/// placeholder (the file itself is missing or unreadable), else which frame had no file.
void
noFileReason(const char* pattern, int32_t frameNumber)
{
    // Examples: a plain path whose stat fails gives "cannot open path: " plus the system's
    // message; a pattern with a placeholder at frame 12 gives "no file of frame 12 for pattern".
    if (pattern == nullptr || *pattern == '\0') {
        nex::setFailureReason("no source file name");
    } else if (!CIRUtils::hasFramePattern(pattern)) {
        struct stat st;
        if (::stat(pattern, &st) != 0) {
            // errno is read right after the failed stat, before any other call can change it.
            nex::setFailureReasonf("cannot open %s: %s", pattern, std::strerror(errno));
        } else {
            nex::setFailureReasonf("cannot read %s: it is not a file", pattern);
        }
    } else {
        nex::setFailureReasonf("no file of frame %d for %s", static_cast<int>(frameNumber), pattern);
    }
}

} // namespace

void
freeScratch(FrameLoader& loader)
{
    for (float*& s : loader.scratch) {
        // std::free of null does nothing, so slots never allocated need no check.
        std::free(s);
        s = nullptr;
    }
    loader.scratchValid = 0;
}

void
setFrameProcessing(BlendedLoader blended, FrameSmoother smoother)
{
    std::lock_guard<std::mutex> lock(frameProcessing().mutex);
    frameProcessing().blended = blended;
    frameProcessing().smoother = smoother;
}

FrameLoader::FrameLoader()
{
    // Each of the 32 channel columns gets the same three starting values, one per row of
    // smoothParams.
    for (int i = 0; i < 32; ++i) {
        smoothParams[0][i] = 0.0f;
        smoothParams[1][i] = 0.5f;
        smoothParams[2][i] = 0.1f;
    }
}

FrameLoader::~FrameLoader()
{
    // Returns the registry references of frameA, frameB and frame when the loader goes away.
    releaseLoader(*this);
}

void
releaseLoader(FrameLoader& loader)
{
    dropFrame(loader.frameA);
    dropFrame(loader.frameB);
    dropFrame(loader.frame);
    // resultFrame is cleared without a release: loadFrame sets it to frame, whose reference is
    // dropped on the line above.
    loader.resultFrame = nullptr;
    freeScratch(loader);
    loader.currentPattern = "";
    loader.failedPattern = "";
    loader.failedMapping = "";
}

void
recordFailure(FrameLoader& loader, int code, int32_t time, const char* pattern, const char* mapping)
{
    dropFrame(loader.frame);
    loader.resultFrame = nullptr;
    // A missing plug-in or missing file is not remembered, so the same request is tried again once
    // either appears; the frame is still dropped.
    if (code == CacheIO::IO_PLUGIN_MISSING || code == CacheIO::IO_NOT_FOUND) return;
    loader.failCode = code;
    loader.failedTime = time;
    loader.failedPattern = pattern;
    loader.failedMapping = mapping;
}

int
readFrameFile(CirrexFrameData& frame, const char* path, const char* mapping, double frameTime,
              int64_t importOption, bool noRetry, bool headerOnly)
{
    // Emptied first, so a failed read leaves no data of an earlier file in frame.
    frame.releaseData();
    frame.axesSwapped = 0;
    // Stays IO_NOT_FOUND for an empty or null path.
    int result = CacheIO::IO_NOT_FOUND;
    if (path == nullptr || *path == '\0') {
        nex::setFailureReason("no source file name");
    } else {
        const CIRUtils::CirString extension = CIRUtils::fileExtension(path);
        // An installed importer is consulted before the built-in f3d and vdb branches, so
        // installing one takes those extensions over.
        if (extension.equals("nex")) {
            result = frame.ImportNex(path, noRetry, headerOnly);
        } else if (CacheIO::ForeignImporter importer = CacheIO::importerFor(extension)) {
            // VDB and Field3D sources, when the program installed a reader for them; without
            // one they are unknown extensions.
            nex::clearFailureReason();
            result = importer(path, frame, mapping != nullptr ? mapping : "", headerOnly, importOption);
            // The frame time is stamped only on a full read.
            if (result == CacheIO::IO_OK && !headerOnly) frame.setInfoTime(frameTime);
            if (result != CacheIO::IO_OK && nex::failureReason().empty()) {
                // A reader that failed without a reason of its own gets a general one, e.g.
                // "cannot read a.vdb (result 4)".
                nex::setFailureReasonf("cannot read %s (result %d)", path, result);
            }
        } else if (extension.equals("f3d")) {
            // Field3D files are read by the Field3D plug-in; without it: 2.
            nex::clearFailureReason();
            result = CacheIO::importFrameF3D(path, &frame, mapping != nullptr ? mapping : "", headerOnly);
            if (result == CacheIO::IO_OK && !headerOnly) frame.setInfoTime(frameTime);
            if (result == CacheIO::IO_PLUGIN_MISSING) {
                nex::setFailureReasonf("cannot read %s: the Field3D plug-in is not available", path);
            } else if (result != CacheIO::IO_OK && nex::failureReason().empty()) {
                nex::setFailureReasonf("cannot read %s (result %d)", path, result);
            }
        } else if (extension.equals("vdb")) {
            // A program without VDB code of its own (the loader library) reads VDB files
            // through the VDB plug-in, which hands back dense channels; without it: 2.
            nex::clearFailureReason();
            const CacheIO::PluginBinding& vdb = CacheIO::pluginBinding(CacheIO::kPluginVDB);
            const CacheIO::PluginImportFrameVDBFn importer =
                vdb.fullyBound(CacheIO::kPluginVDB) ? vdb.importFrameVDB : nullptr;
            result = CacheIO::importFrameVDBWithMappings(path, &frame, mapping != nullptr ? mapping : "", headerOnly,
                                                         importOption, importer);
            if (result == CacheIO::IO_OK && !headerOnly) frame.setInfoTime(frameTime);
            if (result == CacheIO::IO_PLUGIN_MISSING) {
                nex::setFailureReasonf("cannot read %s: the VDB plug-in is not available", path);
            } else if (result != CacheIO::IO_OK && nex::failureReason().empty()) {
                nex::setFailureReasonf("cannot read %s (result %d)", path, result);
            }
        } else {
            nex::setFailureReasonf("cannot read %s: this program has no reader for files of this kind", path);
        }
    }
    // sourcePath and sourceTime are what loadFrameFile matches when sharing; clearing them on
    // failure means a failed frame never matches.
    if (result == CacheIO::IO_OK) {
        frame.sourcePath = path;
        frame.sourceTime = CIRUtils::fileModificationTime(path);
    } else {
        frame.sourcePath = "";
        frame.sourceTime = 0;
    }
    return result;
}

int
loadFrameFile(CirrexFrameData*& slot, int32_t frameNumber, const char* pattern, const char* mapping,
              int64_t importOption, bool exactFrame, bool noRetry, bool releaseOld, bool isPrivate, bool headerOnly)
{
    if (mapping == nullptr) mapping = "";
    CirrexEnum::EnumFiles finder(frameNumber, exactFrame ? 1 : 0);
    finder.find(pattern, exactFrame ? 2 : 1);
    // Without releaseOld the old pointer is overwritten without a release, so the caller must hold
    // that reference elsewhere.
    if (finder.foundPath.empty()) {
        if (releaseOld) dropFrame(slot);
        slot = nullptr;
        noFileReason(pattern, frameNumber);
        return CacheIO::IO_NOT_FOUND;
    }
    const CIRUtils::CirString path = finder.foundPath;

    if (!isPrivate) {
        // The modification time is part of the match, so a file rewritten since it was registered
        // is read again instead of shared.
        const int64_t mtime = CIRUtils::fileModificationTime(path.c_str());
        CirrexFrameData* shared = CirrexFrame::FrameDataArray::instance().acquireMatching([&](CirrexFrameData* f) {
            // Private frames are never shared, and a header-only frame answers only header-only
            // requests, while a full frame answers both.
            return f->sourcePath == path && f->channelMapping.equals(mapping) && f->sourceTime == mtime &&
                   (f->flags & kFlagPrivate) == 0 && (headerOnly || (f->flags & kFlagHeaderOnly) == 0);
        });
        if (shared != nullptr) {
            if (releaseOld) dropFrame(slot);
            slot = shared;
            return CacheIO::IO_OK;
        }
    }

    if (releaseOld) dropFrame(slot);
    slot = nullptr;
    // On a failed read the frame is deleted directly, since no registry reference exists for it
    // yet.
    auto* frame = new CirrexFrameData;
    const int result =
        readFrameFile(*frame, path.c_str(), mapping, static_cast<double>(frameNumber), importOption, noRetry, headerOnly);
    if (result != CacheIO::IO_OK) {
        delete frame;
        return result;
    }
    // The readers start from a cleared state; the private mark is set once the frame is
    // read, or a frame meant to be private would be shared.
    if (isPrivate) frame->flags |= kFlagPrivate;
    frame->channelMapping = mapping;
    slot = CirrexFrameData::registerFrame(frame, false);
    return CacheIO::IO_OK;
}

bool
makeEmptyFrame(CirrexFrameData*& slot, const float size[3], float voxelSize, bool unitCube)
{
    dropFrame(slot);
    int32_t n[3];
    for (int a = 0; a < 3; ++a) {
        // Each size is rounded to nearest: 63.6 gives 64, 0.4 gives 0, and NaN or values past
        // int32 give 0, which makes the call return false.
        const double v = std::floor(static_cast<double>(size[a]) + 0.5);
        n[a] = (v > 0 && v < 2147483647.0) ? static_cast<int32_t>(v) : 0;
    }
    // The negated comparison also rejects a NaN voxelSize; slot was already dropped, so on false
    // it is left null.
    if (!(voxelSize >= 0.001f) || n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return false;

    auto* frame = new CirrexFrameData;
    frame->frameNumber = 0;
    frame->reset(false);
    std::memcpy(frame->resolution, n, sizeof(n));
    float* t = frame->transform;
    std::memset(t, 0, 12 * sizeof(float));
    if (!unitCube) {
        // For n = (64, 64, 32) and voxelSize 0.5 the diagonal is 2 and the offset (32, 32, 0); x
        // and y halves use integer division.
        t[0] = t[4] = t[8] = 1.0f / voxelSize;
        t[9] = static_cast<float>(n[0] / 2);
        t[10] = static_cast<float>(n[1] / 2);
        t[11] = 0.0f;
    } else {
        // The unit cube scales by the voxel counts; z is halved in float, so n = (63, 64, 33)
        // gives the offset (31, 32, 16.5).
        t[0] = static_cast<float>(n[0]);
        t[4] = static_cast<float>(n[1]);
        t[8] = static_cast<float>(n[2]);
        t[9] = static_cast<float>(n[0] / 2);
        t[10] = static_cast<float>(n[1] / 2);
        t[11] = static_cast<float>(n[2]) / 2.0f;
    }
    // Marked private, so the registry match in loadFrameFile never hands this frame to another
    // request.
    frame->flags |= kFlagPrivate;
    frame->sourcePath = "";
    frame->sourceTime = 0;
    frame->channelMapping = CacheIO::nativeDefaultMappingString();
    slot = CirrexFrameData::registerFrame(frame, false);
    return true;
}

namespace {

/// 6) What the loader holds after a request that produced a frame or blended.
LoadResult
rememberRequest(FrameLoader& loader, const LoadResult& result, int32_t time, const char* pattern, const char* mapping,
                int kind)
{
    if (loader.frame == nullptr) {
        // A blend that left no frame is remembered as not found, but the blend's own result is
        // still returned unchanged.
        recordFailure(loader, CacheIO::IO_NOT_FOUND, time, pattern, mapping);
    } else {
        loader.currentTime = time;
        loader.currentPattern = pattern;
        loader.frame->channelMapping = mapping;
        loader.failCode = 0;
        // A header-only success leaves an earlier remembered failure in place.
        if (kind != kLoadHeaderOnly) {
            loader.failedTime = INT_MIN;
            loader.failedPattern = "";
            loader.failedMapping = "";
        }
    }
    return result;
}

} // namespace

LoadResult
loadFrame(FrameLoader& loader, int32_t time, const char* pattern, int blendMask, int ticksPerFrame,
          const float emptySize[3], float voxelSize, bool noRetry, bool keepAxes, bool exactFrame, int blendOption,
          int kind, const char* mapping)
{
    if (pattern == nullptr) pattern = "";
    if (mapping == nullptr) mapping = "";
    LoadResult result;

    // 1) The frame position (in double: every int32 time keeps its exact frame).
    const double position = static_cast<double>(time) / static_cast<double>(ticksPerFrame > 0 ? ticksPerFrame : 1);
    // A non-positive ticksPerFrame counts as 1. Example: time 250 at 100 ticks gives position 2.5,
    // n 2, fraction 0.5; time -50 gives floor -1 and fraction 0.5.
    const double whole = std::floor(position);
    const int32_t n = static_cast<int32_t>(whole);
    const double fraction = position - whole;

    // 2) Nothing to do when the held frame answers the request or it repeats a failure.
    if (loader.frame == nullptr) {
        // A remembered failure is only checked when no frame is held.
        if (time == loader.failedTime && loader.failedPattern.equals(pattern) && loader.failedMapping.equals(mapping)) {
            result.code = kLoadNothingToDo;
            return result;
        }
    } else {
        bool heldFile = false;
        // The file the finder picks for n is compared with the held frame's source; a match means
        // the held frame already answers this time.
        if (!exactFrame) {
            CirrexEnum::EnumFiles finder(n, 0);
            finder.find(pattern, 1);
            heldFile = !finder.foundPath.empty() && finder.foundPath == loader.frame->sourcePath;
        }
        // Without a placeholder every time names the same file, so currentTime simply follows;
        // INT_MIN is kept out as it is the loader's "no time" value.
        if ((!CIRUtils::hasFramePattern(pattern) || heldFile) && time != INT_MIN) loader.currentTime = time;
        if (loader.currentTime == time && loader.currentPattern.equals(pattern) &&
            loader.frame->channelMapping.equals(mapping) &&
            (kind == kLoadHeaderOnly || (loader.frame->flags & kFlagHeaderOnly) == 0)) {
            result.code = kLoadNothingToDo;
            return result;
        }
    }

    // 3) A frame will be produced.
    result.code = kLoadProduced;

    // Fractions up to 0.00001 count as whole, so position 2.000001 loads frame 2 plainly unless a
    // fixed blend weight is set.
    if (fraction > 0.00001 || loader.blendWeight >= 0.0f) {
        // 4) Frames between stored frames and fixed blends.
        const BlendedLoader blended = blendedLoader();
        if (blended == nullptr) {
            dropFrame(loader.frame);
            loader.resultFrame = nullptr;
            result.code = kLoadFailed;
            result.message = "frame interpolation is not available";
            return result;
        }
        // Fields in order: frameA n, frameB n+1, weight the fraction, mode the caller's blendMask,
        // option 0.
        BlendRequest request = {n, n + 1, static_cast<float>(fraction), blendMask, 0,
                                pattern, mapping, exactFrame, noRetry};
        // At a whole position the fixed blend takes frameB and weight from the loader and the
        // caller's blend option instead of n+1 and the fraction.
        if (!(fraction > 0.00001)) {
            request.frameB = loader.blendFrame;
            request.weight = loader.blendWeight;
            request.mode = 0x100;
            request.option = blendOption;
        }
        if (kind == kLoadHeaderOnly) request.mode = 0xFFFF;
        result = blended(loader, request);
        return rememberRequest(loader, result, time, pattern, mapping, kind);
    }

    // 5) A plain load.
    dropFrame(loader.frameA);
    dropFrame(loader.frameB);
    int code = CacheIO::IO_OK;
    if (*pattern == '\0') {
        // keepAxes also chooses the unit cube; without it the new frame's axes are swapped unless
        // already marked 1.
        if (!makeEmptyFrame(loader.frame, emptySize, voxelSize, keepAxes)) {
            code = CacheIO::IO_NOT_FOUND;
        } else if (!keepAxes && loader.frame->axesSwapped != 1) {
            loader.frame->swapAxes(loader.frame->axesSwapped == 0 ? 1 : 2);
        }
    } else if (kind == kLoadHeaderOnly) {
        code = loadFrameFile(loader.frame, n, pattern, mapping, -1, exactFrame, noRetry, true, false, true);
    } else {
        // With smoothing on, the frame is read as private, as the smoother changes it in place and
        // a shared frame must stay unchanged.
        code = loadFrameFile(loader.frame, n, pattern, mapping, -1, exactFrame, noRetry, true, loader.smoothMask != 0,
                             false);
        if (code == CacheIO::IO_OK && loader.smoothMask != 0) {
            if (const FrameSmoother smooth = frameSmoother()) smooth(loader);
        }
    }
    if (code != CacheIO::IO_OK) {
        recordFailure(loader, code, time, pattern, mapping);
        // IO_NO_FOOTER maps to kLoadNoFooter and every other error to kLoadFailed; recordFailure
        // has already dropped the frame.
        result.code = code == CacheIO::IO_NO_FOOTER ? kLoadNoFooter : kLoadFailed;
        return result;
    }
    loader.resultFrame = loader.frame;
    // The scratch buffers belonged to blend frames dropped above, so they are freed after every
    // plain load.
    freeScratch(loader);
    if (kind != kLoadHeaderOnly) report("frame loaded %s, %d \n", pattern, time);
    return rememberRequest(loader, result, time, pattern, mapping, kind);
}

int
saveFrame(CirrexFrameData& frame, const char* pattern, uint32_t tagWord)
{
    // Expanded with the frame's own frameNumber, not with any number the caller had in mind.
    const CIRUtils::CirString path = CIRUtils::expandFramePattern(pattern, frame.frameNumber, "");
    report("Save Frame %d\n", frame.frameNumber);
    int result = CacheIO::IO_WRITE_FAILED;
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path.c_str());
    if (extension.equals("vdb")) {
        // Directories are made only on the VDB path, because the exporter expects an existing
        // directory.
        CIRUtils::makeDirectories(CIRUtils::splitPath(path.c_str(), nullptr, false).c_str());
        if (CacheIO::ForeignExporter exporter = CacheIO::exporterFor(extension)) {
            result = exporter(path.c_str(), frame, tagWord);
        } else {
            nex::setFailureReasonf("cannot write %s: this program has no VDB writer", path.c_str());
        }
    } else {
        // Up to six attempts; the last attempt's result is returned, and no failure reason is set
        // here when all fail.
        for (int attempt = 0; attempt < 6; ++attempt) {
            report("Save Frame Try %d\n", attempt);
            result = frame.ExportNex(path.c_str(), tagWord);
            if (result == CacheIO::IO_OK) break;
        }
    }
    report("Save Frame Result %d\n", result);
    return result;
}
