// libFuzzer target: reading nex files. The properties every input must keep are described in
// ImportNexProperties.h; a broken property aborts with its fault number.
#include "fuzz/importnex/ImportNexProperties.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

} // namespace

extern "C" int
LLVMFuzzerInitialize(int*, char***)
{
    nexfile::ReadLimits limits;
    limits.maxParticlesPerGroup = nexfuzz::kMaxImportParticles;
    nexfile::setReadLimits(limits);
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nexfuzz::ImportNexFault fault = nexfuzz::checkImportNexInput(data, size, copyPath());
    if (fault != nexfuzz::IMPORT_OK) {
        std::fprintf(stderr, "import property %d broken\n", static_cast<int>(fault));
        std::abort();
    }
    return 0;
}
