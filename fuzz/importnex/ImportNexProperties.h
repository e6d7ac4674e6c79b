// What every input of the nex-reading fuzz target must satisfy; shared by the libFuzzer
// target and the unit test that replays its corpus.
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
#ifndef NEX_FUZZ_IMPORTNEX_IMPORTNEXPROPERTIES_H
#define NEX_FUZZ_IMPORTNEX_IMPORTNEXPROPERTIES_H

#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/frame/NexFile.h"
#include "core/platform/FileLock.h"
#include "fuzz/common/MemoryFile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nexfuzz {

/// Grids larger than this are left undecoded: a few bytes of constant zones can legally
/// describe gigabytes of voxels, which says nothing about the reader.
constexpr int64_t kMaxImportVoxels = int64_t{1} << 20;

/// The same holds for particles; old particle blocks are decoded while the file is read, so
/// the bound goes to the reader (setReadLimits).
constexpr int64_t kMaxImportParticles = int64_t{1} << 20;

/// Which property an input broke.
enum ImportNexFault
{
    IMPORT_OK = 0,
    UNEXPECTED_RESULT,
    DATA_LEFT_AFTER_FAILURE,
    NOT_IN_HEADER_ONLY_FORM,
    HEADER_ONLY_READ_FAILED,
    LOCK_LEFT_BEHIND,
    STORE_OF_ANOTHER_SIZE,
    COPY_DOES_NOT_READ_BACK,
    COPY_DIFFERS,
};

namespace internal {

/// Nothing holds the file: another open file description locks it at once, and the path
/// buffer's entry in the set of open cache files is free (a leaked entry would make this wait
/// its retries out and fail).
inline bool
unlocked(const char* path, int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd, LOCK_UN);
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    const bool locked = nex::platform::lockCacheFile(f, path, false);
    const bool closed = nex::platform::closeCacheFile(f, path);
    return locked && closed;
}

inline bool
validResult(int result)
{
    return result == CacheIO::IO_OK || result == CacheIO::IO_NOT_FOUND || result == CacheIO::IO_BROKEN ||
           result == CacheIO::IO_NO_FOOTER;
}

/// A failed read must not leave compressed data behind.
inline bool
dataLeft(const CirrexFrameData& frame, int result)
{
    return result != CacheIO::IO_OK && (frame.comprData != nullptr || frame.comprDataSzInts != 0);
}

inline bool
decodable(const CirrexFrameData& frame)
{
    return frame.voxelCount() <= kMaxImportVoxels;
}

/// Decodes every channel; false when a decoded store does not have the frame's voxel count.
inline bool
decodeEverything(CirrexFrameData& frame)
{
    if (decodable(frame)) {
        for (int ch = 0; ch < kNumChannels; ++ch) {
            ChannelSlot* slot = frame.getChannel(ch);
            if (slot->loaded && slot->store != nullptr && !slot->store->sparse &&
                slot->store->values.count != frame.voxelCount()) {
                return false;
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
    return true;
}

inline std::vector<int32_t>
record(const CirrexFrameData& frame, int ch)
{
    const int32_t* payload = nullptr;
    int32_t words = 0;
    if (!frame.findRecord(ch, &payload, &words)) return {};
    return std::vector<int32_t>(payload, payload + words);
}

inline std::vector<uint8_t>
voxels(CirrexFrameData& frame, int ch)
{
    const float* p = frame.getChannelData(ch);
    if (p == nullptr) return {};
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + frame.voxelCount() * 4);
}

inline ImportNexFault
checkCopy(CirrexFrameData& a, const std::string& path)
{
    if (a.ExportNex(path.c_str(), a.frameTag) != CacheIO::IO_OK) {
        // A failed write leaves no temporary and no lock (the previous copy may stay).
        return IMPORT_OK;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return COPY_DOES_NOT_READ_BACK;
    CirrexFrameData b;
    if (b.ImportNex(path.c_str(), true, false) != CacheIO::IO_OK || b.fileVersion != nexfile::kVersionWritten) {
        return COPY_DOES_NOT_READ_BACK;
    }
    if (std::memcmp(a.resolution, b.resolution, sizeof(a.resolution)) != 0 || a.frameNumber != b.frameNumber ||
        a.frameTag != b.frameTag || std::memcmp(a.infoBlock, b.infoBlock, sizeof(a.infoBlock)) != 0 ||
        a.groups.count != b.groups.count) {
        return COPY_DIFFERS;
    }
    for (int g = 0; g < a.groups.count; ++g) {
        CirrexFrameData::PGroup& ga = a.groups[g];
        CirrexFrameData::PGroup& gb = b.groups[g];
        if ((ga.count < 0 ? 0 : ga.count) != gb.count || !(ga.name == gb.name)) return COPY_DIFFERS;
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            if (!ga.channelHasData(ch)) continue;
            // Carried as stored: a channel of an unknown method stays undecodable in both.
            const CIRUtils::ByteArray* da = ga.decodedData(ch, false);
            const CIRUtils::ByteArray* db = gb.decodedData(ch, false);
            if ((da == nullptr) != (db == nullptr)) return COPY_DIFFERS;
            if (da == nullptr) continue;
            if (da->count != db->count ||
                (da->count != 0 && std::memcmp(da->data, db->data, static_cast<size_t>(da->count)) != 0)) {
                return COPY_DIFFERS;
            }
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
        if (written.empty() || (linear && written != record(a, ch)) || voxels(a, ch) != voxels(b, ch)) {
            return COPY_DIFFERS;
        }
    }
    return IMPORT_OK;
}

} // namespace internal

/// Checks one input, writing frames back to copyPath; read, when given, receives whether the
/// full read succeeded. The reader's limits should be those of the fuzz target
/// (kMaxImportParticles).
inline ImportNexFault
checkImportNexInput(const uint8_t* data, size_t size, const std::string& copyPath, bool* read = nullptr)
{
    using namespace internal;
    if (read != nullptr) *read = false;
    MemoryFile& file = memoryFile("importnex");
    file.fill(data, size);
    const char* path = file.path.c_str();

    auto headerOnly = std::make_unique<CirrexFrameData>();
    const int headerResult = headerOnly->ImportNex(path, true, true);
    if (!validResult(headerResult)) return UNEXPECTED_RESULT;
    if (dataLeft(*headerOnly, headerResult)) return DATA_LEFT_AFTER_FAILURE;
    if (headerResult == CacheIO::IO_OK &&
        (headerOnly->comprDataSzInts != 1 || (headerOnly->flags & kFlagHeaderOnly) == 0)) {
        return NOT_IN_HEADER_ONLY_FORM;
    }
    if (!unlocked(path, file.fd)) return LOCK_LEFT_BEHIND;

    auto frame = std::make_unique<CirrexFrameData>();
    const int result = frame->ImportNex(path, true, false);
    if (!validResult(result)) return UNEXPECTED_RESULT;
    if (dataLeft(*frame, result)) return DATA_LEFT_AFTER_FAILURE;
    if (!unlocked(path, file.fd)) return LOCK_LEFT_BEHIND;
    if (result != CacheIO::IO_OK) return IMPORT_OK;
    if (read != nullptr) *read = true;
    if (headerResult != CacheIO::IO_OK) return HEADER_ONLY_READ_FAILED;

    if (!decodeEverything(*frame)) return STORE_OF_ANOTHER_SIZE;
    if (decodable(*frame)) return checkCopy(*frame, copyPath);
    return IMPORT_OK;
}

} // namespace nexfuzz

#endif
