// libFuzzer target: reading nex files.
//
// The input is the whole file. It is read from a memory file (through its /proc/self/fd path,
// as any path is opened) once in full and once header-only; a full read then decodes every
// grid channel and every particle channel of every group, and the frame is written back and
// read again.
//
// Beyond surviving, every input must give
//  - one of the reader's results (0, 3, 4, 12), no compressed data after a failure, the
//    header-only form after a header-only read, and a header-only read that succeeds whenever
//    the full read does;
//  - no lock left behind: neither on the file nor in the process's set of open cache files;
//  - after a full read, a write that either fails cleanly or gives a file that reads back with
//    the same groups and particle data (channels of unknown methods staying undecodable in
//    both), the same records for channels of this version, and
//    bit-identical values for every channel decoded from a record of its own (older records
//    are transcoded).
#include "core/frame/CirrexFrameData.h"
#include "core/frame/NexFile.h"
#include "core/platform/FileLock.h"
#include "fuzz/common/MemoryFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nexfuzz::check;

/// Grids larger than this are left undecoded: a few bytes of constant zones can legally
/// describe gigabytes of voxels, which says nothing about the reader.
constexpr int64_t kMaxFuzzVoxels = int64_t{1} << 20;

/// The same holds for particles; old particle blocks are decoded while the file is read, so
/// the bound goes to the reader.
constexpr int64_t kMaxFuzzParticles = int64_t{1} << 20;

std::string gCopyDir;

void
removeCopyDir()
{
    ::unlink((gCopyDir + "/copy.nex").c_str());
    ::rmdir(gCopyDir.c_str());
}

/// Where frames are written back: a directory of this process in memory when there is one.
const std::string&
copyPath()
{
    static const std::string* path = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        gCopyDir = std::string(base) + "/fuzz_importnex." + std::to_string(::getpid());
        ::mkdir(gCopyDir.c_str(), 0700);
        std::atexit(removeCopyDir);
        return new std::string(gCopyDir + "/copy.nex");
    }();
    return *path;
}

/// Nothing holds the file: another open file description locks it at once, and the path
/// buffer's entry in the set of open cache files is free (a leaked entry would make this wait
/// its retries out and fail).
void
checkUnlocked(const char* path, int fd)
{
    check(::flock(fd, LOCK_EX | LOCK_NB) == 0);
    ::flock(fd, LOCK_UN);
    FILE* f = std::fopen(path, "rb");
    check(f != nullptr);
    check(nex::platform::lockCacheFile(f, path, false));
    check(nex::platform::closeCacheFile(f, path));
}

void
checkResult(const CirrexFrameData& frame, int result)
{
    check(result == 0 || result == 3 || result == 4 || result == 12);
    if (result != 0) check(frame.comprData == nullptr && frame.comprDataSzInts == 0);
}

bool
decodable(const CirrexFrameData& frame)
{
    return frame.voxelCount() <= kMaxFuzzVoxels;
}

void
decodeEverything(CirrexFrameData& frame)
{
    if (decodable(frame)) {
        for (int ch = 0; ch < kNumChannels; ++ch) {
            ChannelSlot* slot = frame.getChannel(ch);
            if (slot->loaded && slot->store != nullptr && !slot->store->sparse) {
                check(slot->store->values.count == frame.voxelCount());
            }
        }
    }
    for (int g = 0; g < frame.groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame.groups[g];
        for (int ch = 0; ch < kNumParticleChannels; ++ch) group.decodedData(ch, false);
        if (group.count > 0) {
            float value[3];
            group.getParticleValue(group.count - 1, kParticlePosition, value);
            group.findParticleById(0);
        }
    }
}

std::vector<int32_t>
record(const CirrexFrameData& frame, int ch)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (!frame.findRecord(ch, &payload, &words)) return {};
    return std::vector<int32_t>(payload, payload + words);
}

std::vector<uint8_t>
voxels(CirrexFrameData& frame, int ch)
{
    const float* p = frame.getChannelData(ch);
    if (p == nullptr) return {};
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + frame.voxelCount() * 4);
}

void
checkCopy(CirrexFrameData& a)
{
    const std::string& path = copyPath();
    if (a.ExportNex(path.c_str(), a.frameTag) != 0) {
        // A failed write leaves no temporary and no lock (the previous copy may stay).
        return;
    }
    struct stat st;
    check(::stat(path.c_str(), &st) == 0);
    CirrexFrameData b;
    const int result = b.ImportNex(path.c_str(), true, false);
    check(result == 0);
    check(b.fileVersion == nexfile::kVersionWritten);
    check(std::memcmp(a.resolution, b.resolution, sizeof(a.resolution)) == 0);
    check(a.frameNumber == b.frameNumber && a.frameTag == b.frameTag);
    check(std::memcmp(a.infoBlock, b.infoBlock, sizeof(a.infoBlock)) == 0);

    check(a.groups.count == b.groups.count);
    for (int g = 0; g < a.groups.count; ++g) {
        CirrexFrameData::PGroup& ga = a.groups[g];
        CirrexFrameData::PGroup& gb = b.groups[g];
        check((ga.count < 0 ? 0 : ga.count) == gb.count && ga.name == gb.name);
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            if (!ga.channelHasData(ch)) continue;
            // Carried as stored: a channel of an unknown method stays undecodable in both.
            const CIRUtils::ByteArray* da = ga.decodedData(ch, false);
            const CIRUtils::ByteArray* db = gb.decodedData(ch, false);
            check((da == nullptr) == (db == nullptr));
            if (da == nullptr) continue;
            check(da->count == db->count);
            check(da->count == 0 || std::memcmp(da->data, db->data, static_cast<size_t>(da->count)) == 0);
        }
    }

    const bool linear = a.fileVersion >= nexfile::kVersionLinearStreams && a.fileVersion < INT32_MAX;
    for (int ch = 0; ch < kNumChannels; ++ch) {
        // Derived channels may be replaced by what they are derived from.
        if (ch == kChannelSpeed || (ch >= kChannelColorR && ch <= kChannelColorB) || ch == kChannelPackedColor) {
            continue;
        }
        if (!a.hasChannel(ch) || record(a, ch).empty()) continue;
        const std::vector<int32_t> written = record(b, ch);
        check(!written.empty());
        if (linear) check(written == record(a, ch));
        check(voxels(a, ch) == voxels(b, ch));
    }
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int*, char***)
{
    nexfile::ReadLimits limits;
    limits.maxParticlesPerGroup = kMaxFuzzParticles;
    nexfile::setReadLimits(limits);
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nexfuzz::MemoryFile& file = nexfuzz::memoryFile("importnex");
    file.fill(data, size);
    const char* path = file.path.c_str();

    auto headerOnly = std::make_unique<CirrexFrameData>();
    const int headerResult = headerOnly->ImportNex(path, true, true);
    checkResult(*headerOnly, headerResult);
    if (headerResult == 0) {
        check(headerOnly->comprDataSzInts == 1 && (headerOnly->flags & kFlagHeaderOnly) != 0);
    }
    checkUnlocked(path, file.fd);

    auto frame = std::make_unique<CirrexFrameData>();
    const int result = frame->ImportNex(path, true, false);
    checkResult(*frame, result);
    checkUnlocked(path, file.fd);
    if (result != 0) return 0;
    check(headerResult == 0);

    decodeEverything(*frame);
    if (decodable(*frame)) checkCopy(*frame);
    return 0;
}
