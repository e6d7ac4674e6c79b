/*
 * Gives Python access to frames: opening, creating, saving and converting them, and reading or
 * replacing channel voxels and particle data through FrameHandle. Failures are thrown as Failure
 * with a result code and a message. The message adds the reader's or writer's own reason and the
 * diagnostic lines captured on that thread. Capturing works only once initialiseCore has installed
 * its sink, which also binds the format plug-ins. FrameHandle's structure lock is taken shared by
 * readers and the writer, and exclusive by replacements. Replaced stores are kept until the handle
 * goes, so arrays already handed out stay valid.
 */
#include "python/FrameAccess.h"

#include "core/channels/ChannelNames.h"
#include "core/channels/Discovery.h"
#include "core/channels/PluginSearch.h"
#include "core/channels/Plugins.h"
#include "core/frame/IOError.h"
#include "core/frame/NexFile.h"
#include "core/load/ConvertLoop.h"
#include "core/load/FrameLoader.h"
#include "core/platform/DebugOutput.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "core/util/FailureReason.h"
#include "core/util/FrameFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

namespace nexcache {
namespace {

// The reader's and writer's own explanations of a failure, collected on the thread that
// reads or writes so they can go into the exception.
thread_local std::string* tCapture = nullptr;

// Points tCapture at its own text for its lifetime and restores the previous pointer afterwards,
// so scopes nest. Text reported on the thread goes only to the innermost scope.
class CaptureScope
{
public:
    CaptureScope() : mPrevious(tCapture) { tCapture = &text; }
    ~CaptureScope() { tCapture = mPrevious; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    std::string text;

private:
    std::string* mPrevious;
};

/// The captured lines worth showing: the registry's and the saver's bookkeeping is left out.
std::string
explanation(const std::string& captured)
{
    // Splits on newlines and drops empty lines and lines starting with the three bookkeeping
    // prefixes. For example "frame loaded\nbad header\n" gives "bad header": pos moves 0 → 13 →
    // 24, and the trailing newline adds no empty line.
    std::string out;
    size_t pos = 0;
    while (pos < captured.size()) {
        size_t end = captured.find('\n', pos);
        if (end == std::string::npos) end = captured.size();
        const std::string line = captured.substr(pos, end - pos);
        pos = end + 1;
        // rfind(prefix, 0) == 0 tests whether the line starts with prefix.
        if (line.empty() || line.rfind("CirrexFrameData ", 0) == 0 || line.rfind("Save Frame", 0) == 0 ||
            line.rfind("frame loaded", 0) == 0) {
            continue;
        }
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

/// The message, the reader's or writer's own reason when it gave one, and what it reported.
std::string
withDetails(const std::string& message, const CaptureScope& capture)
{
    std::string out = message;
    const std::string& reason = nex::failureReason();
    // The reason is added only when it says something new: an empty reason, or one equal to the
    // message, is skipped.
    if (!reason.empty() && reason != message) out += ": " + reason;
    const std::string details = explanation(capture.text);
    return details.empty() ? out : out + "\n" + details;
}

std::string
readFailureMessage(int code, const std::string& path)
{
    // Maps a reader's result code to a sentence naming the path. Codes not listed get the generic
    // "cannot read".
    switch (code) {
    case CacheIO::IO_NOT_FOUND: return "cannot open " + path + ": no such file, or it cannot be read or locked";
    case CacheIO::IO_BROKEN: return path + " is damaged (or memory ran out while reading it)";
    case CacheIO::IO_NO_FOOTER:
        return path + " has no nex footer: the file is damaged, incomplete or of an unsupported format";
    case CacheIO::IO_PLUGIN_MISSING: return "the reader of " + path + " is not available";
    case CacheIO::IO_VDB_ERROR: return "the VDB file " + path + " cannot be read";
    case CacheIO::IO_VDB_MEMORY: return "out of memory while reading " + path;
    case CacheIO::IO_NO_MAPPING: return path + " was read without any channel mapping";
    default: return "cannot read " + path;
    }
}

// Serialises changes of the writer's process-wide settings with the writes that use them.
// Recursive: a conversion's progress callback may save a frame of its own.
std::recursive_mutex&
writeSettingsLock()
{
    // Allocated and never freed, so the lock is still usable during static destruction.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

class BitsScope
{
public:
    // mGuard is declared before mSaved, so the lock is held before the settings are read and is
    // released only after the destructor has restored them. bits of 0 or below keeps the saved
    // value.
    explicit BitsScope(int bits) : mGuard(writeSettingsLock()), mSaved(nexfile::writeSettings())
    {
        if (bits > 0) {
            nexfile::WriteSettings settings = mSaved;
            settings.bits = bits;
            nexfile::setWriteSettings(settings);
        }
    }
    ~BitsScope() { nexfile::setWriteSettings(mSaved); }
    BitsScope(const BitsScope&) = delete;
    BitsScope& operator=(const BitsScope&) = delete;

private:
    std::lock_guard<std::recursive_mutex> mGuard;
    nexfile::WriteSettings mSaved;
};

/// Byte swap of two arrays: CirArray is moved by byte copy.
void
swapArrays(CIRUtils::ByteArray& a, CIRUtils::ByteArray& b)
{
    // Swaps the raw bytes so no copy or destructor of either array runs. Each array ends up owning
    // what the other owned.
    alignas(CIRUtils::ByteArray) unsigned char tmp[sizeof(CIRUtils::ByteArray)];
    std::memcpy(tmp, static_cast<void*>(&a), sizeof(tmp));
    std::memcpy(static_cast<void*>(&a), static_cast<void*>(&b), sizeof(tmp));
    std::memcpy(static_cast<void*>(&b), tmp, sizeof(tmp));
}

/// Removes every compressed record of channel ch from the frame's compressed data, so the
/// writer stores the channel's new voxels instead of the old record.
void
dropRecord(CirrexFrameData& frame, int ch)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    // Returns at once when the channel has no record. The data is a run of records, each an id
    // word, a length word and then length payload words.
    if (frame.comprData == nullptr || !frame.findRecord(ch, &payload, &words)) return;
    std::vector<int32_t> kept;
    const int32_t n = frame.comprDataSzInts;
    int32_t i = 0;
    // Example with n = 10, a record (id 3, length 2) at 0 and one (id 5, length 3) at 4: i goes 0
    // → 4 → 9, the loop ends since 9 is not below n - 1, and word 9 is kept as the tail.
    while (i < n - 1) {
        const int32_t id = frame.comprData[i], length = frame.comprData[i + 1];
        // A length that is zero, negative or past the end ends the walk, and everything from i on
        // is kept unchanged.
        if (length <= 0 || length > n - i - 2) break;
        if (id != ch) kept.insert(kept.end(), frame.comprData + i, frame.comprData + i + 2 + length);
        i += 2 + length;
    }
    // What follows the last record (the end word) is kept as it was.
    kept.insert(kept.end(), frame.comprData + i, frame.comprData + n);
    if (!frame.setComprData(kept.data(), static_cast<int32_t>(kept.size()))) {
        throw Failure(kNoResultCode, "out of memory");
    }
}

std::string
canonical(const std::string& path)
{
    // realpath with a null buffer allocates the result, which is freed once it has been copied.
    // When the path cannot be resolved, it is returned as given.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

std::string
moduleDirectory()
{
    Dl_info info{};
    // dladdr on a function of this module gives the file the module was loaded from. Its directory
    // is returned resolved, "." when the name has no slash, and empty when dladdr fails.
    if (dladdr(reinterpret_cast<void*>(&moduleDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return canonical(slash == std::string::npos ? "." : path.substr(0, slash));
}

std::string
joinDirectories(const std::vector<std::string>& dirs)
{
    std::string out;
    // {"/a", "/b"} gives "/a, /b"; an empty list gives "(none)".
    for (const std::string& d : dirs) out += (out.empty() ? "" : ", ") + d;
    return out.empty() ? "(none)" : out;
}

} // namespace

FrameHandle::~FrameHandle()
{
    // The registry reference is released first. The retired stores are deleted only now, since
    // arrays may point into them for as long as the handle lives.
    CirrexFrameData::releaseFrame(mFrame);
    for (ChannelStore* store : mRetiredStores) delete store;
}

const ChannelStore*
FrameHandle::decodedChannel(int ch)
{
    // Shared lock: readers run together, but not while setChannel, setParticles or addGroup hold
    // it exclusively. The returned store stays valid after the lock is released, because
    // setChannel retires stores instead of deleting them.
    std::shared_lock<std::shared_mutex> structure(mStructure);
    if (ch < 0 || ch >= kNumChannels || !mFrame->hasChannel(ch)) return nullptr;
    ChannelSlot* slot = mFrame->getChannel(ch);
    // A slot counts as decoded only when it is loaded and its store covers the frame's voxel
    // count. Anything else throws IO_BROKEN rather than return a short store.
    if (slot == nullptr || !slot->loaded || slot->store == nullptr ||
        !slot->store->covers(mFrame->voxelCount())) {
        const char* name = CacheIO::nativeChannelName(ch);
        throw Failure(CacheIO::IO_BROKEN, "channel " + std::string(name != nullptr ? name : std::to_string(ch)) +
                                              " of " + (mFrame->sourcePath.empty() ? "the frame"
                                                                                   : mFrame->sourcePath.c_str()) +
                                              " cannot be decoded");
    }
    return slot->store;
}

void
FrameHandle::setChannel(int ch, const float* values, int64_t n)
{
    if (ch < 0 || ch >= kNumChannels || ch == kChannelPackedColor) {
        throw ArrayFailure("channel " + std::to_string(ch) + " cannot be assigned");
    }
    // These checks run before any lock is taken: n must be positive and equal to the frame's voxel
    // count.
    if (n != mFrame->voxelCount() || n <= 0) throw ArrayFailure("the array does not match the frame's grid");
    std::unique_lock<std::shared_mutex> structure(mStructure);
    // Lock order is the structure lock first, then the frame's own accessLock.
    std::lock_guard<nex::platform::RecursiveSpinLock> guard(mFrame->accessLock);
    ChannelSlot& slot = mFrame->channelSlots[ch];
    {
        // The old voxels stay until the frame goes: arrays may still show them.
        std::lock_guard<std::mutex> retired(mRetiredLock);
        // The store is kept as it is, null included; deleting null in the destructor does nothing.
        mRetiredStores.push_back(slot.store);
        slot.store = nullptr;
        slot.loaded = false;
    }
    // makeDense gives the slot a fresh dense store of the frame's resolution, which the memcpy
    // fills.
    if (!slot.makeDense(mFrame->resolution)) throw Failure(kNoResultCode, "out of memory");
    std::memcpy(slot.store->values.data, values, static_cast<size_t>(n) * sizeof(float));
    slot.loaded = true;
    // The range is reset to an empty one (min above max).
    slot.rangeMin = FLT_MAX;
    slot.rangeMax = -FLT_MAX;
    dropRecord(*mFrame, ch);
    mFrame->channelRecords[ch].release();
    // The channel's frameTag bit is set, and saveFrame passes frameTag to the writer.
    mFrame->frameTag |= 1u << ch;
}

bool
FrameHandle::decodedParticles(int group, int channel, const char** bytes, int64_t* size)
{
    std::shared_lock<std::shared_mutex> structure(mStructure);
    // Out-of-range indices and channels without data give false. Data that exists but cannot be
    // decoded throws.
    if (group < 0 || group >= mFrame->groups.count || channel < 0 || channel >= kNumParticleChannels) return false;
    CirrexFrameData::PGroup& g = mFrame->groups[group];
    if (!g.channelHasData(channel)) return false;
    const CIRUtils::ByteArray* data = g.decodedData(channel, false);
    if (data == nullptr) {
        throw Failure(CacheIO::IO_BROKEN, "particle channel " + std::to_string(channel) + " of group " +
                                              g.name.c_str() + " cannot be decoded");
    }
    *bytes = data->data;
    *size = data->count;
    return true;
}

void
FrameHandle::setParticles(int group, int channel, const void* bytes, int64_t size)
{
    std::unique_lock<std::shared_mutex> structure(mStructure);
    if (group < 0 || group >= mFrame->groups.count) throw ArrayFailure("no such group");
    CirrexFrameData::PGroup& g = mFrame->groups[group];
    // Channels with zero bytes per particle cannot be assigned.
    if (channel < 0 || channel >= kNumParticleChannelIds || particleChannelBytes(channel) == 0) {
        throw ArrayFailure("particle channel " + std::to_string(channel) + " cannot be assigned");
    }
    // size must equal the group's decoded size for this channel.
    if (size != g.decodedSize(channel)) throw ArrayFailure("the array does not match the group's particle count");
    CirrexFrameData::PGroup::ChannelRecord& record = g.channels[channel];
    {
        std::lock_guard<std::mutex> retired(mRetiredLock);
        auto old = std::make_unique<CIRUtils::ByteArray>();
        // The old bytes move into a heap array kept until the handle goes. That leaves record.data
        // empty for allocChannel to fill.
        swapArrays(*old, record.data);
        mRetiredParticles.push_back(std::move(old));
    }
    // The compressed copy is dropped and the method set to raw, so the new raw bytes are what the
    // record holds.
    record.compressed.release();
    record.method = kParticleRaw;
    if (g.allocChannel(channel) == nullptr || !g.setChannelData(channel, bytes, size)) {
        throw Failure(kNoResultCode, "out of memory");
    }
    // The mask bit marks the channel as holding data.
    g.channelMask |= 1 << channel;
}

int
FrameHandle::addGroup(const std::string& name, int32_t count)
{
    if (count < 0) throw ArrayFailure("a group cannot have a negative particle count");
    std::unique_lock<std::shared_mutex> structure(mStructure);
    const int index = mFrame->groups.count;
    if (!mFrame->groups.setSize(index + 1, nullptr, true)) throw Failure(kNoResultCode, "out of memory");
    // Groups are moved by byte copy when the array grows: re-point every group at the frame.
    for (int i = 0; i <= index; ++i) mFrame->groups[i].frame = mFrame;
    // The new group starts with the given name and count and with flags cleared.
    CirrexFrameData::PGroup& g = mFrame->groups[index];
    g.name = name.c_str();
    g.count = count;
    g.flags = 0;
    return index;
}

std::unique_ptr<FrameHandle>
openFrame(const std::string& path, const std::string& mapping, bool headerOnly)
{
    if (path.empty()) throw Failure(CacheIO::IO_NOT_FOUND, "an empty path names no file");
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path.c_str());
    if (!extension.equals("nex") && !extension.equals("vdb") && !extension.equals("f3d")) {
        throw Failure(CacheIO::IO_NOT_FOUND, "cannot read " + path + ": not a .nex, .vdb or .f3d file");
    }
    // For .vdb and .f3d this throws IO_PLUGIN_MISSING when no reader is bound; .nex passes
    // through.
    requireFormat(path, false);
    const std::string usedMapping =
        mapping.empty() ? std::string(CacheIO::makeDefaultMappingString(path.c_str()).c_str()) : mapping;
    // The capture starts and the failure reason is cleared before loading, so the message carries
    // only this load's reason and lines.
    CaptureScope capture;
    nex::clearFailureReason();
    // Private: a frame handed to Python may be changed there, so no other caller shares it.
    CirrexFrameData* frame = nullptr;
    const int result = loadFrameFile(frame, 0, path.c_str(), usedMapping.c_str(), -1, /*exactFrame=*/true,
                                     /*noRetry=*/true, /*releaseOld=*/true, /*isPrivate=*/true, headerOnly);
    if (result != CacheIO::IO_OK || frame == nullptr) {
        throw Failure(result, withDetails(readFailureMessage(result, path), capture));
    }
    // The handle takes over the frame's registry reference and releases it in its destructor.
    return std::make_unique<FrameHandle>(frame);
}

std::string
framePath(const std::string& pattern, int frame)
{
    // Expands the frame pattern with the frame number, so a pattern path names the file of that
    // frame.
    return CIRUtils::expandFramePattern(pattern.c_str(), frame, "").c_str();
}

std::unique_ptr<FrameHandle>
newFrame(const int32_t resolution[3], const float transform[12])
{
    for (int a = 0; a < 3; ++a) {
        if (resolution[a] <= 0) throw ArrayFailure("a resolution needs three positive sizes");
    }
    auto frame = std::make_unique<CirrexFrameData>();
    frame->reset(false);
    std::memcpy(frame->resolution, resolution, sizeof(frame->resolution));
    // All three sizes are positive, so a count of 0 or below can only mean that the product did
    // not fit.
    if (frame->voxelCount() <= 0) throw ArrayFailure("the resolution holds too many voxels");
    std::memcpy(frame->transform, transform, sizeof(frame->transform));
    frame->frameNumber = 0;
    frame->flags |= kFlagPrivate;
    frame->channelMapping = CacheIO::makeDefaultMappingString("");
    // Ownership passes to the registry through release(). The handle holds the registered pointer.
    CirrexFrameData* registered = CirrexFrameData::registerFrame(frame.release(), false);
    return std::make_unique<FrameHandle>(registered);
}

void
saveFrame(FrameHandle& handle, const std::string& path, int bits)
{
    if (path.empty()) throw Failure(CacheIO::IO_WRITE_FAILED, "an empty path names no file");
    requireFormat(path, true);
    CirrexFrameData& frame = handle.frame();
    if (handle.headerOnly()) {
        throw Failure(kNoResultCode, "a frame opened header-only holds no data to save");
    }
    // Channels and groups are not replaced while the writer reads them.
    const std::shared_lock<std::shared_mutex> structure = handle.holdStructure();
    // The VDB writer drops a channel's decoded voxels once its grid is built when no one else
    // holds the frame; arrays handed to Python may still show them. A second registry
    // reference for the time of the write keeps them.
    struct Reference
    {
        explicit Reference(CirrexFrameData& f) : frame(CirrexFrameData::registerFrame(&f, false)) {}
        ~Reference() { CirrexFrameData::releaseFrame(frame); }
        Reference(const Reference&) = delete;
        Reference& operator=(const Reference&) = delete;
        CirrexFrameData* frame;
    } reference(frame);
    CaptureScope capture;
    nex::clearFailureReason();
    // The bits override lasts only for this write, and other writers wait on the same lock.
    BitsScope settings(bits);
    const int result = ::saveFrame(frame, path.c_str(), frame.frameTag);
    if (result != CacheIO::IO_OK) {
        // The path is expanded with the frame number, so the message names the file that was meant
        // to be written.
        throw Failure(result, withDetails("cannot write " + framePath(path, frame.frameNumber), capture));
    }
}

std::vector<std::string>
convert(const std::string& source, const std::string& destination, int start, int end, bool singleFile,
        const std::string& mapping, int bits, ConvertProgress progress, void* context)
{
    requireFormat(source, false);
    requireFormat(destination, true);
    // Notes each frame's source and destination as it starts, collects the files saved and the
    // failures, and polls progress. A false result from progress sets stopped, which
    // convertFrameRange reads through stopRequested.
    class Observer : public CacheIO::ConvertObserver
    {
    public:
        void frameStarted(int64_t, int64_t, const char* s, const char* d) override
        {
            source = s;
            destination = d;
        }
        void frameSaved(int64_t k, int64_t total) override
        {
            written.push_back(destination);
            report(k, total, true);
        }
        void frameFailed(int64_t k, int64_t total, int64_t, CacheIO::ConvertStage stage, int code, const char*,
                         const char* reason) override
        {
            // Only the first failure sets the code: its own code when saving failed, IO_NOT_FOUND
            // for any other stage.
            if (firstCode == 0) firstCode = stage == CacheIO::kConvertSave ? code : CacheIO::IO_NOT_FOUND;
            failures += (failures.empty() ? "" : "\n") + std::string("frame ") + std::to_string(k) + ": " + reason;
            report(k, total, false);
        }
        bool stopRequested() override { return stopped; }
        void report(int64_t k, int64_t total, bool ok)
        {
            if (progress != nullptr && !progress(context, k, total, source.c_str(), destination.c_str(), ok)) {
                stopped = true;
            }
        }

        ConvertProgress progress = nullptr;
        void* context = nullptr;
        std::string source, destination, failures;
        std::vector<std::string> written;
        int firstCode = 0;
        bool stopped = false;
    } observer;
    observer.progress = progress;
    observer.context = context;
    const std::string usedMapping =
        mapping.empty() ? std::string(CacheIO::makeDefaultMappingString(source.c_str()).c_str()) : mapping;
    CacheIO::ConvertRange range;
    range.source = source.c_str();
    range.destination = destination.c_str();
    range.start = start;
    range.end = end;
    range.singleFile = singleFile;
    range.mapping = usedMapping.c_str();
    {
        // The settings override and its lock last only for the conversion and are released before
        // any throw.
        BitsScope settings(bits);
        CacheIO::convertFrameRange(range, observer);
    }
    // If any frame failed, the names already written are not returned; the exception lists each
    // failed frame on its own line.
    if (!observer.failures.empty()) {
        throw Failure(observer.firstCode, "frames that failed to convert:\n" + observer.failures);
    }
    return observer.written;
}

std::vector<std::string>
pluginDirectories()
{
    std::vector<std::string> dirs;
    // Split on ':' with empty entries skipped. "a::b:" gives a and b: pos goes 0 → 2 → 3 → 5 → 6.
    if (const char* env = std::getenv("NEXCACHE_PLUGIN_PATH")) {
        std::string list = env;
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t end = list.find(':', pos);
            if (end == std::string::npos) end = list.size();
            if (end > pos) dirs.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    // Then the search every program makes: NEX_PLUGIN_PATH, <prefix>/lib/nexloader/plugins
    // for an installed module, the build tree's plug-ins for the build tree's module. No code
    // is loaded from the working directory.
    for (const std::string& dir : CacheIO::pluginSearchDirectories(moduleDirectory())) {
        // A directory already listed keeps its first place; later duplicates are dropped.
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    return dirs;
}

void
requireFormat(const std::string& path, bool writing)
{
    const CIRUtils::CirString extension = CIRUtils::fileExtension(path.c_str());
    const bool vdb = extension.equals("vdb"), f3d = extension.equals("f3d");
    // Other extensions need no plug-in.
    if (!vdb && !f3d) return;
    const CacheIO::PluginKind kind = vdb ? CacheIO::kPluginVDB : CacheIO::kPluginF3D;
    // Writing needs a foreign exporter. Reading accepts either a foreign importer or a fully bound
    // plug-in of that kind.
    const bool present = writing ? CacheIO::hasForeignExporter(extension.c_str())
                                 : CacheIO::hasForeignImporter(extension.c_str()) ||
                                       CacheIO::pluginBinding(kind).fullyBound(kind);
    if (present) return;
    const char* plugin = vdb ? "vdbbridge" : "f3dbridge";
    throw Failure(CacheIO::IO_PLUGIN_MISSING,
                  std::string("cannot ") + (writing ? "write " : "read ") + path + ": no " +
                      (vdb ? "VDB" : "Field3D") + (writing ? " writer" : " reader") + " is available (the " +
                      plugin + " plug-in was not found; searched: " + joinDirectories(pluginDirectories()) +
                      "; set NEXCACHE_PLUGIN_PATH to its directory)");
}

void
initialiseCore()
{
    static std::once_flag once;
    // call_once runs this setup once per process, even with concurrent callers.
    std::call_once(once, [] {
        // Every failure explains itself in the diagnostic log: keep what the current thread
        // reports while it reads or writes, and pass everything on to the previous sink.
        auto previous = std::make_shared<nex::platform::MessageSink>();
        *previous = nex::platform::setDiagnosticSink([previous](const char* text) {
            // Text goes to the calling thread's innermost CaptureScope, if there is one, and is
            // always passed on to the previous sink.
            if (tCapture != nullptr) tCapture->append(text);
            if (*previous) (*previous)(text);
        });
        // Never destroyed: worker threads may still be parked in it when the process ends.
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
        // The format plug-ins are bound once, as the tools bind them at start-up, and run
        // their jobs on the module's manager. VDB frames are then read through the plug-in
        // and written by its ExportFrame, the converter's own VDB writer.
        std::string dirs;
        for (const std::string& dir : pluginDirectories()) dirs += (dirs.empty() ? "" : ";") + dir;
        // Plug-ins are bound and handed the manager only when at least one directory is known.
        if (!dirs.empty()) {
            CacheIO::bindPlugins(3, dirs.c_str(), "_cir");
            CacheIO::handThreadManagerToPlugins(manager, nullptr, nullptr);
            CacheIO::installPluginExporter();
        }
    });
}

} // namespace nexcache
