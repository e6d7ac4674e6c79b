// libFuzzer target: reading VDB files into frames, as the converter does for a VDB source.
//
// The input is the whole file, read from a memory file through its /proc/self/fd path. Its
// channel names are discovered (grid metadata only) and turned into the default mapping
// string; the file is then imported header-only and in full with that mapping. Beyond
// surviving, every input must give
//  - one of the import's results (0; 3 not a VDB file or nothing to read; 7 damaged; 8 out
//    of memory) and a discovery result of 0 or 7;
//  - after a full import, a resolution of at least one voxel per axis, a store for every
//    loaded channel that covers the frame's voxels, the same values from the store's block
//    copy as from reading it voxel by voxel (the copy walks leaves and tiles, the voxel read
//    walks the tree), and particle channels that decode to count x words words.
// A broken property aborts with its number on standard error.
#include "core/channels/ChannelNames.h"
#include "core/channels/ImportEntries.h"
#include "core/channels/MappingString.h"
#include "core/frame/CirrexFrameData.h"
#include "core/frame/IOError.h"
#include "core/frame/PGroup.h"
#include "fuzz/common/MemoryFile.h"
#include "vdb/VdbImport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

/// Channels of larger frames are not copied out: a few bytes of tiles can legally describe
/// gigabytes of voxels, which says nothing about the import.
constexpr int64_t kMaxCopiedVoxels = int64_t{1} << 20;
/// Below this count every voxel is compared with the copy; above it, every 61st.
constexpr int64_t kAllVoxelsCompared = int64_t{1} << 16;

enum ImportVdbFault
{
    IMPORT_OK = 0,
    UNEXPECTED_DISCOVERY_RESULT,
    UNEXPECTED_RESULT,
    UNEXPECTED_HEADER_ONLY_RESULT,
    EMPTY_RESOLUTION,
    STORE_DOES_NOT_COVER_FRAME,
    COPY_DIFFERS_FROM_VOXELS,
    PARTICLE_CHANNEL_OF_ANOTHER_SIZE,
};

bool
isImportResult(int result)
{
    return result == CacheIO::IO_OK || result == CacheIO::IO_NOT_FOUND || result == CacheIO::IO_VDB_ERROR ||
           result == CacheIO::IO_VDB_MEMORY;
}

/// Both floats hold the same bits, or are both NaN (a NaN's payload may change on copy).
bool
sameValue(float a, float b)
{
    return (a != a && b != b) || a == b;
}

ImportVdbFault
checkChannels(CirrexFrameData& frame)
{
    for (int a = 0; a < 3; ++a) {
        if (frame.resolution[a] < 1) return EMPTY_RESOLUTION;
    }
    const int64_t n = frame.voxelCount();
    if (n <= 0 || n > kMaxCopiedVoxels) return IMPORT_OK;
    std::vector<float> copied(static_cast<size_t>(n));
    for (int ch = 0; ch < kNumChannels; ++ch) {
        if (!frame.hasChannel(ch)) continue;
        ChannelSlot* slot = frame.getChannel(ch);
        if (slot == nullptr || !slot->loaded || slot->store == nullptr) continue;
        const ChannelStore& store = *slot->store;
        if (!store.covers(n)) return STORE_DOES_NOT_COVER_FRAME;
        store.copyTo(copied.data(), n);
        const int64_t step = n <= kAllVoxelsCompared ? 1 : 61;
        for (int64_t i = 0; i < n; i += step) {
            if (!sameValue(copied[static_cast<size_t>(i)], store.voxel(i))) return COPY_DIFFERS_FROM_VOXELS;
        }
    }
    return IMPORT_OK;
}

ImportVdbFault
checkParticles(CirrexFrameData& frame)
{
    for (int g = 0; g < frame.groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame.groups[g];
        for (int j = 0; j < kNumParticleChannels; ++j) {
            const CirrexFrameData::PGroup::ChannelRecord& record = group.channels[j];
            if (record.data.count == 0 && record.compressed.count == 0) continue;
            if (!group.decompressChannel(j, false)) continue;
            if (group.channels[j].data.count != group.decodedSize(j)) return PARTICLE_CHANNEL_OF_ANOTHER_SIZE;
        }
    }
    return IMPORT_OK;
}

ImportVdbFault
checkImportVdbInput(const uint8_t* data, size_t size)
{
    nexfuzz::MemoryFile& file = nexfuzz::memoryFile("fuzz_importvdb");
    file.fill(data, size);
    const char* path = file.path.c_str();

    // The mapping string the converter builds for a source of this file.
    CacheIO::AvailableChannelList found;
    const int discovered = discoverVDBChannels(path, found);
    if (discovered != CacheIO::IO_OK && discovered != CacheIO::IO_VDB_ERROR) return UNEXPECTED_DISCOVERY_RESULT;
    CIRUtils::CirString mapping;
    CacheIO::composeMappingString(CacheIO::defaultVDBMappings(found), mapping);

    {
        CirrexFrameData frame;
        const int result =
            CacheIO::importFrameVDBWithMappings(path, &frame, mapping.c_str(), /*headerOnly=*/true, 0, &importFrameVDB);
        if (!isImportResult(result)) return UNEXPECTED_HEADER_ONLY_RESULT;
    }
    CirrexFrameData frame;
    const int result =
        CacheIO::importFrameVDBWithMappings(path, &frame, mapping.c_str(), /*headerOnly=*/false, 0, &importFrameVDB);
    if (!isImportResult(result)) return UNEXPECTED_RESULT;
    if (result != CacheIO::IO_OK) return IMPORT_OK;
    const ImportVdbFault channels = checkChannels(frame);
    if (channels != IMPORT_OK) return channels;
    return checkParticles(frame);
}

} // namespace

// OpenVDB sizes some buffers from lengths inside the grid data (the compressed size of a
// leaf's values, a grid's metadata strings), which no check short of reading every grid can
// see. Outside the sanitizer such a size makes new throw std::bad_alloc, which the import
// reports as 8; under it a failed new ends the run instead. These replacements give the
// ordinary behaviour back: a request above kLargestAllocation fails as on a machine without
// that memory. (Our own arrays come from malloc and keep the sanitizer's checks.)
namespace {
constexpr std::size_t kLargestAllocation = std::size_t(1) << 26;

void*
allocate(std::size_t n)
{
    if (n > kLargestAllocation) throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
} // namespace

void*
operator new(std::size_t n)
{
    return allocate(n);
}

void*
operator new[](std::size_t n)
{
    return allocate(n);
}

void
operator delete(void* p) noexcept
{
    std::free(p);
}

void
operator delete[](void* p) noexcept
{
    std::free(p);
}

void
operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void
operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

/// The replaced new and delete take memory from malloc, while the sanitizer's own (the
/// aligned forms) stay: the allocator cannot tell them apart, so it must not compare them.
extern "C" const char*
__asan_default_options()
{
    return "alloc_dealloc_mismatch=0";
}

/// OpenVDB leaks the nodes it has read so far when a damaged tree makes it throw (its
/// readTopology allocates children with a bare new): that is the library's own fault, which
/// no check of ours before the read can prevent. Leaks of our code stay reported.
extern "C" const char*
__lsan_default_suppressions()
{
    return "leak:libopenvdb.so\n";
}

extern "C" int
LLVMFuzzerInitialize(int*, char***)
{
    installVdbImport();
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ImportVdbFault fault = checkImportVdbInput(data, size);
    if (fault != IMPORT_OK) {
        std::fprintf(stderr, "import property %d broken\n", static_cast<int>(fault));
        std::abort();
    }
    return 0;
}
