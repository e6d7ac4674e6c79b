/*
 * Opens Field3D files and reads their layers. File::open reads the file's first bytes to tell an
 * Ogawa archive from an HDF5 file, then lets the matching container reader fill the layer list;
 * Impl keeps the path, container, layers and that reader for the file's lifetime. readLayer
 * rejects bad indices, layers whose listing recorded a problem and missing output arrays before it
 * asks the reader, and it puts the path and layer name in front of every message. LayerInfo's
 * helpers give window sizes, voxel counts and voxel-to-world positions, and importResultFor turns
 * error codes into import results.
 */
#include "plugins/f3dbridge/F3dFile.h"

#include "plugins/f3dbridge/ContainerReader.h"
#include "plugins/f3dbridge/OgawaArchive.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace f3d {

namespace {

// The standard 8-byte HDF5 format signature.
constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

enum class Sniffed { kOgawa, kHdf5, kOther };

/// Which container the first bytes announce. HDF5 files may start with a user block, which
/// moves the signature to offset 512, 1024, 2048, ...
bool
sniff(const std::string& path, Sniffed& kind, Error& error)
{
    // O_CLOEXEC keeps the descriptor out of programs started by exec while it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.code = ErrorCode::kCannotOpen;
        error.message = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Directories, devices and pipes are refused here, and the descriptor is closed on this path
    // as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error.code = ErrorCode::kCannotOpen;
        error.message = "is not a regular file";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    kind = Sniffed::kOther;
    unsigned char head[8] = {};
    // The Ogawa magic is checked first, at offset 0; a file shorter than 5 bytes cannot match it
    // and falls through to the HDF5 probe.
    if (size >= 5 && ::pread(fd, head, 8, 0) >= 5 && std::memcmp(head, detail::kOgawaMagic, 5) == 0) {
        kind = Sniffed::kOgawa;
    } else {
        // Probes offsets 0, 512, 1024, 2048 and so on while 8 bytes still fit: a 1500-byte file is
        // probed at 0, 512 and 1024 only.
        for (uint64_t at = 0; at + 8 <= size; at = at == 0 ? 512 : at * 2) {
            unsigned char sig[8];
            // A short or failed read ends the search and leaves the kind as kOther.
            if (::pread(fd, sig, 8, static_cast<off_t>(at)) != 8) break;
            if (std::memcmp(sig, kHdf5Signature, 8) == 0) {
                kind = Sniffed::kHdf5;
                break;
            }
        }
    }
    ::close(fd);
    // Success means only that the file could be examined; the caller handles kOther.
    return true;
}

} // namespace

int
importResultFor(ErrorCode code)
{
    // Damage and memory exhaustion get their own results; each other code, and any value outside
    // the enumeration, gives 3.
    switch (code) {
    case ErrorCode::kNone:
        return 0;
    case ErrorCode::kDamaged:
        return 7;
    case ErrorCode::kOutOfMemory:
        return 8;
    case ErrorCode::kCannotOpen:
    case ErrorCode::kNotField3D:
    case ErrorCode::kUnsupported:
    case ErrorCode::kNotPlaceable:
    case ErrorCode::kBadArgument:
        return 3;
    }
    return 3;
}

int64_t
LayerInfo::dataWindowSize(int axis) const
{
    if (axis < 0 || axis > 2) return 0;
    // Widened before subtracting so max - min + 1 cannot overflow; min 0 and max 63 give 64, and
    // an inverted window gives 0.
    const int64_t n = static_cast<int64_t>(dataWindow.max[axis]) - dataWindow.min[axis] + 1;
    return n > 0 ? n : 0;
}

int64_t
LayerInfo::voxelCount() const
{
    int64_t n = 1;
    for (int a = 0; a < 3; ++a) {
        // Saturates at INT64_MAX on overflow; any empty axis makes the count 0.
        if (__builtin_mul_overflow(n, dataWindowSize(a), &n)) return INT64_MAX;
    }
    return n;
}

void
LayerInfo::voxelCentre(double i, double j, double k, double world[3]) const
{
    for (int c = 0; c < 3; ++c) {
        // Row 3 of voxelToWorld is the translation and rows 0 to 2 scale i, j and k.
        world[c] =
            i * voxelToWorld[0][c] + j * voxelToWorld[1][c] + k * voxelToWorld[2][c] + voxelToWorld[3][c];
    }
}

struct File::Impl
{
    std::string path;
    Container container = Container::kHdf5;
    std::vector<LayerInfo> layers;
    std::unique_ptr<detail::ContainerReader> reader;
};

File::File() : mImpl(new Impl) {}

File::~File() = default;

std::unique_ptr<File>
File::open(const std::string& path, Error& error)
{
    // Cleared first so a caller reusing an Error never sees an earlier failure.
    error = Error();
    std::unique_ptr<File> file;
    try {
        Sniffed kind;
        if (!sniff(path, kind, error)) {
            // Messages from sniff and from the readers lack the path, so it is put in front here.
            error.message = path + " " + error.message;
            return nullptr;
        }
        if (kind == Sniffed::kOther) {
            error.code = ErrorCode::kNotField3D;
            error.message = path + " is not a Field3D file: it is neither an HDF5 file nor an Ogawa archive";
            return nullptr;
        }
        file.reset(new File);
        file->mImpl->path = path;
        file->mImpl->container = kind == Sniffed::kOgawa ? Container::kOgawa : Container::kHdf5;
        // On failure the reader returns null with error set and the layer list emptied, as
        // openWith does.
        file->mImpl->reader = kind == Sniffed::kOgawa ? detail::openOgawa(path, file->mImpl->layers, error)
                                                      : detail::openHdf5(path, file->mImpl->layers, error);
        if (!file->mImpl->reader) {
            error.message = path + " " + error.message;
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        error.code = ErrorCode::kOutOfMemory;
        error.message = path + " could not be listed: out of memory";
        return nullptr;
    }
    return file;
}

Container
File::container() const
{
    return mImpl->container;
}

const std::string&
File::path() const
{
    return mImpl->path;
}

const std::vector<LayerInfo>&
File::layers() const
{
    return mImpl->layers;
}

bool
File::readLayer(size_t index, float* const* out, Error& error)
{
    error = Error();
    if (index >= mImpl->layers.size()) {
        error.code = ErrorCode::kBadArgument;
        error.message = mImpl->path + ": there is no layer " + std::to_string(index) + " (the file lists " +
                        std::to_string(mImpl->layers.size()) + ")";
        return false;
    }
    const LayerInfo& layer = mImpl->layers[index];
    const std::string where =
        mImpl->path + ": layer '" + layer.name + "' of partition '" + layer.partitionGroup + "'";
    // Problems found while listing surface only when that layer is read, so a file with one bad
    // layer still opens and its other layers still read.
    if (layer.problemCode != ErrorCode::kNone) {
        error.code = layer.problemCode;
        error.message = where + " " + layer.problem;
        return false;
    }
    // Only the first components entries are checked: a 3-component layer needs out[0] to out[2], a
    // scalar layer only out[0].
    for (int c = 0; c < layer.components; ++c) {
        if (out == nullptr || out[c] == nullptr) {
            error.code = ErrorCode::kBadArgument;
            error.message = where + " needs " + std::to_string(layer.components) + " output arrays";
            return false;
        }
    }
    // An empty data window succeeds without calling the reader or writing to the arrays.
    if (layer.voxelCount() == 0) return true;
    bool ok = false;
    try {
        ok = mImpl->reader->readLayer(index, layer, out, error);
    } catch (const std::bad_alloc&) {
        error.code = ErrorCode::kOutOfMemory;
        error.message = "could not be read: out of memory";
        ok = false;
    }
    if (!ok) {
        // A reader that failed without setting a code is treated as reading a damaged file.
        if (error.code == ErrorCode::kNone) error.code = ErrorCode::kDamaged;
        error.message = where + " " + error.message;
    }
    return ok;
}

} // namespace f3d
