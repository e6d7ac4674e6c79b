// libnexloader.so opening Field3D frames through the f3dbridge plug-in, as a host does: the
// library loaded with dlopen, its exports looked up by their decorated names, the plug-in
// found in the directory the host names.
#include "core/api/INex.h"
#include "core/api/ThreadManager.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

using namespace f3dtest;

namespace {

// Holds the seven entry points that load looks up; each one stays null until its lookup succeeds.
struct Loader
{
    int (*initialize)(const char*, const char*, int, ZUtils::ThreadManager*) = nullptr;
    void (*finalize)() = nullptr;
    ZUtils::ThreadManager* (*createManager)() = nullptr;
    void (*destroyManager)(ZUtils::ThreadManager*) = nullptr;
    INex* (*openWithMapping)(const char*, const char*) = nullptr;
    void (*release)(INex*) = nullptr;
    int (*defaultMappings)(char*, int, const char*) = nullptr;

    bool load()
    {
        // RTLD_NOW binds every symbol at once, so an unresolved dependency fails here; RTLD_LOCAL
        // keeps the library's symbols out of lookups made for libraries loaded later.
        void* lib = dlopen(NEXLOADER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
        initialize = reinterpret_cast<decltype(initialize)>(
            dlsym(lib, "_Z19initalizeNexaLoaderPKcS0_iPN6ZUtils13ThreadManagerE"));
        finalize = reinterpret_cast<decltype(finalize)>(dlsym(lib, "_Z18finalizeNexaLoaderv"));
        createManager = reinterpret_cast<decltype(createManager)>(dlsym(lib, "_Z26createDefaultThreadManagerv"));
        destroyManager = reinterpret_cast<decltype(destroyManager)>(
            dlsym(lib, "_Z27destroyDefaultThreadManagerPN6ZUtils13ThreadManagerE"));
        openWithMapping =
            reinterpret_cast<decltype(openWithMapping)>(dlsym(lib, "_Z26newINexWithChannelsMappingPKcS0_"));
        release = reinterpret_cast<decltype(release)>(dlsym(lib, "_Z10deleteINexP4INex"));
        defaultMappings =
            reinterpret_cast<decltype(defaultMappings)>(dlsym(lib, "_Z33nexGenerateDefaultChannelMappingsPciPKc"));
        // load reports success only when all seven lookups found a symbol.
        return initialize && finalize && createManager && destroyManager && openWithMapping && release &&
               defaultMappings;
    }
};

TEST(F3dLoader, aHostOpensFieldFramesThroughThePlugin)
{
    Loader loader;
    ASSERT_TRUE(loader.load()) << dlerror();
    // The manager is created by the library and is handed back to it only after finalize.
    ZUtils::ThreadManager* manager = loader.createManager();
    ASSERT_NE(manager, nullptr);
    // Bit 0: the Field3D plug-in is ready (no VDB plug-in in that directory).
    EXPECT_EQ(loader.initialize(F3DBRIDGE_DIR, "_cir", 0, manager) & 1, 1);

    nextest::TempDir dir;
    LayerDesc density;
    density.name = "density";
    density.extents = box(0, 0, 0, 5, 4, 3);
    // The data window is 4 x 3 x 3 voxels inside extents of 6 x 5 x 4.
    density.dataWindow = box(1, 1, 0, 4, 3, 2);
    density.value = [](int i, int j, int k, int) { return i + 10 * j + 100 * k; };
    // Copies density, value included, with three components, so each component carries the density
    // values.
    LayerDesc velocity = density;
    velocity.name = "velocity";
    velocity.components = 3;
    PartitionDesc p;
    p.group = "fluid.0";
    p.layers = {density, velocity};
    ASSERT_TRUE(writeOgawa(dir.file("f_0001.f3d"), {p}));

    char text[256];
    // Returns 1 and writes channel 2 for the scalar layer and channels 4 to 6 for the vector's x,
    // y and z.
    EXPECT_EQ(loader.defaultMappings(text, sizeof(text), dir.file("f_####.f3d").c_str()), 1);
    EXPECT_STREQ(text, "2,density;4,velocity(x);5,velocity(y);6,velocity(z);");

    // Only density is mapped, so channel 4 stays absent, as checked below.
    INex* frame = loader.openWithMapping(dir.file("f_0001.f3d").c_str(), "2,density;");
    ASSERT_NE(frame, nullptr);
    int32_t res[3];
    frame->getResolution(res);
    EXPECT_EQ(res[0], 4);
    EXPECT_EQ(res[1], 3);
    EXPECT_EQ(res[2], 3);
    const float* smoke = frame->getChannelData(2);
    ASSERT_NE(smoke, nullptr);
    EXPECT_EQ(smoke[0], 1 + 10 * 1);              // layer voxel (1, 1, 0)
    // Frame voxel (3, 2, 2) sits at 3 + 4 * (2 + 3 * 2) = 35 and is layer voxel (4, 3, 2), whose
    // value is 4 + 30 + 200 = 234.
    EXPECT_EQ(smoke[3 + 4 * (2 + 3 * 2)], 4 + 10 * 3 + 100 * 2); // layer voxel (4, 3, 2)
    EXPECT_EQ(frame->hasChannel(4), 0);
    loader.release(frame);

    // Shutdown runs in reverse order: the frame is released, the loader finalized, and then the
    // manager destroyed.
    loader.finalize();
    loader.destroyManager(manager);
}

} // namespace
