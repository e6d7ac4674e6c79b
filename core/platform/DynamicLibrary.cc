#include "core/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace nex {
namespace platform {

void*
openLibrary(const char* path)
{
    if (path == nullptr || *path == '\0') return nullptr;
    // RTLD_LOCAL: a plug-in's private copy of the core must not bind to ours or to another
    // plug-in's, or two registries and two global thread managers would merge.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void*
findSymbol(void* library, const char* name)
{
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

bool
pathExists(const char* path)
{
    return path != nullptr && *path != '\0' && access(path, F_OK) == 0;
}

std::string
executableDirectory()
{
    char buffer[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

} // namespace platform
} // namespace nex
