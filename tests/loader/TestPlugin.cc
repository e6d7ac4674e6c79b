// A format plug-in for the tests of the plug-in binding: it reads nothing, and records every
// call it receives, one line each, in the file named by NEX_TEST_PLUGIN_LOG (when set).
//
// Compile definitions make the variants: TEST_PLUGIN_VDB (the VDB plug-in's entry points,
// else the Field3D ones), TEST_PLUGIN_INIT_RESULT and TEST_PLUGIN_ACCEPT_RESULT (what
// Initialize and SetThreadManager return), TEST_PLUGIN_NO_CHANNEL_LIST (one required entry
// point left out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef TEST_PLUGIN_INIT_RESULT
#define TEST_PLUGIN_INIT_RESULT 0
#endif
#ifndef TEST_PLUGIN_ACCEPT_RESULT
#define TEST_PLUGIN_ACCEPT_RESULT 0
#endif
#ifdef TEST_PLUGIN_VDB
#define TEST_PLUGIN_KIND "vdb"
#else
#define TEST_PLUGIN_KIND "f3d"
#endif

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

void
record(const char* call, const void* argument = nullptr)
{
    const char* log = std::getenv("NEX_TEST_PLUGIN_LOG");
    if (log == nullptr) return;
    if (FILE* f = std::fopen(log, "a")) {
        if (argument != nullptr) {
            std::fprintf(f, "%s %s %p\n", TEST_PLUGIN_KIND, call, argument);
        } else {
            std::fprintf(f, "%s %s\n", TEST_PLUGIN_KIND, call);
        }
        std::fclose(f);
    }
}

} // namespace

PLUGIN_ENTRY int
Initialize()
{
    record("Initialize");
    return TEST_PLUGIN_INIT_RESULT;
}

PLUGIN_ENTRY int
SetThreadManager(void* manager)
{
    record("SetThreadManager", manager);
    return TEST_PLUGIN_ACCEPT_RESULT;
}

PLUGIN_ENTRY void
ReleaseThreadManager()
{
    record("ReleaseThreadManager");
}

#ifndef TEST_PLUGIN_NO_CHANNEL_LIST
PLUGIN_ENTRY void
GetAvailableChannels(const char*, void*)
{
    record("GetAvailableChannels");
}
#endif

#ifdef TEST_PLUGIN_VDB
PLUGIN_ENTRY int
ImportFrameVDB(const char*, void*, int*, bool, const void*, int, int64_t)
{
    record("ImportFrameVDB");
    return 3;
}

PLUGIN_ENTRY int
importFrameVDBFromStream()
{
    return 3;
}
#else
PLUGIN_ENTRY int
ImportFrameF3D(const char*, void*, bool, const void*, int)
{
    record("ImportFrameF3D");
    return 3;
}
#endif
