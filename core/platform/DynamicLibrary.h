// Loading shared libraries at run time and finding functions in them by name.
#ifndef NEX_CORE_PLATFORM_DYNAMICLIBRARY_H
#define NEX_CORE_PLATFORM_DYNAMICLIBRARY_H

#include <string>

namespace nex {
namespace platform {

/// Loads the shared library at path with every symbol resolved now and none of its symbols
/// made visible to libraries loaded later (each library keeps its own copy of what it links
/// statically). Null when path is null or the library cannot be loaded.
void* openLibrary(const char* path);

/// The address of the symbol name in a library from openLibrary; null when either is null
/// or the library has no such symbol.
void* findSymbol(void* library, const char* name);

/// True when something exists at path (no other test is made).
bool pathExists(const char* path);

/// The directory of the running program, with a trailing "/"; "" when it cannot be found.
std::string executableDirectory();

} // namespace platform
} // namespace nex

#endif
