// What the fuzz targets share: the memory file each input is written to, so that the code
// under test opens it by path (/proc/self/fd/N) as it opens any file, and the check that
// turns a broken property into a crash libFuzzer reports.
#ifndef NEX_FUZZ_COMMON_MEMORYFILE_H
#define NEX_FUZZ_COMMON_MEMORYFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace nexfuzz {

inline void
check(bool condition)
{
    if (!condition) std::abort();
}

class MemoryFile
{
public:
    explicit MemoryFile(const char* name)
    {
        fd = ::memfd_create(name, MFD_CLOEXEC);
        check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    /// Replaces the file's contents by the input.
    void fill(const uint8_t* data, size_t size)
    {
        check(::ftruncate(fd, 0) == 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            check(n > 0);
            done += static_cast<size_t>(n);
        }
    }

    int fd;
    std::string path;
};

/// The target's memory file, made on the first input and reused for every other.
inline MemoryFile&
memoryFile(const char* name)
{
    static MemoryFile* file = new MemoryFile(name);
    return *file;
}

} // namespace nexfuzz

#endif
