// libnexloader.so opening VDB frames through the vdbbridge plug-in, as a host does: the
// library loaded with dlopen, its exports looked up by their decorated names, the plug-in
// found in the directory the host names. The host writes its VDB files with OpenVDB; its own
// VDB reader is never asked.
#include "core/api/ICirrexPrtGroup.h"
#include "core/api/INex.h"
#include "core/api/ThreadManager.h"
#include "tests/support/TempDir.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

using openvdb::Coord;

struct Loader
{
    int (*initialize)(const char*, const char*, int, ZUtils::ThreadManager*) = nullptr;
    void (*finalize)() = nullptr;
    ZUtils::ThreadManager* (*createManager)() = nullptr;
    void (*destroyManager)(ZUtils::ThreadManager*) = nullptr;
    INex* (*open)(const char*) = nullptr;
    INex* (*openWithMapping)(const char*, const char*) = nullptr;
    INex* (*openWithMappingMaxVox)(const char*, const char*, int64_t, bool) = nullptr;
    void (*release)(INex*) = nullptr;
    int (*defaultMappings)(char*, int, const char*) = nullptr;
    int (*channelName)(char*, int, int*, const char*, int) = nullptr;

    template <class F>
    void find(void* lib, F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(dlsym(lib, name));
    }

    bool load()
    {
        void* lib = dlopen(NEXLOADER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
        find(lib, initialize, "_Z19initalizeNexaLoaderPKcS0_iPN6ZUtils13ThreadManagerE");
        find(lib, finalize, "_Z18finalizeNexaLoaderv");
        find(lib, createManager, "_Z26createDefaultThreadManagerv");
        find(lib, destroyManager, "_Z27destroyDefaultThreadManagerPN6ZUtils13ThreadManagerE");
        find(lib, open, "_Z7newINexPKc");
        find(lib, openWithMapping, "_Z26newINexWithChannelsMappingPKcS0_");
        find(lib, openWithMappingMaxVox, "_Z32newINexWithChannelsMappingMaxVoxPKcS0_lb");
        find(lib, release, "_Z10deleteINexP4INex");
        find(lib, defaultMappings, "_Z33nexGenerateDefaultChannelMappingsPciPKc");
        find(lib, channelName, "_Z25nexGet3rdPartyChannelNamePciPiPKci");
        return initialize && finalize && createManager && destroyManager && open && openWithMapping &&
               openWithMappingMaxVox && release && defaultMappings && channelName;
    }
};

float
densityAt(int i, int j, int k)
{
    return static_cast<float>(i + 10 * j + 100 * k);
}

/// density over the box (-2, 1, 0) to (3, 3, 2), a vector grid "vel" over part of it, and a
/// point grid of three points.
void
writeFrame(const std::string& path)
{
    const auto xform = openvdb::math::Transform::createLinearTransform(1.0);
    auto density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    for (int k = 0; k <= 2; ++k)
        for (int j = 1; j <= 3; ++j)
            for (int i = -2; i <= 3; ++i) density->tree().setValueOn(Coord(i, j, k), densityAt(i, j, k));
    auto vel = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    vel->setName("vel");
    for (int i = 0; i <= 3; ++i) vel->tree().setValueOn(Coord(i, 2, 1), openvdb::Vec3s(i, -i, 2.0f * i));

    const std::vector<openvdb::Vec3f> positions = {{0.5f, 1.5f, 0.5f}, {1.0f, 2.0f, 1.0f}, {-1.0f, 3.0f, 2.0f}};
    const openvdb::points::PointAttributeVector<openvdb::Vec3f> wrapper(positions);
    auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(wrapper, *xform);
    auto points = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
        *index, wrapper, *xform);
    points->setName("sparks");
    openvdb::io::File(path).write({density, vel, points});
}

int64_t
frameIndex(int i, int j, int k)
{
    // The frame's box starts at grid voxel (-2, 1, 0) and is 6 x 3 x 3.
    return (i + 2) + 6 * ((j - 1) + 3 * static_cast<int64_t>(k));
}

TEST(VdbLoader, aHostOpensVdbFramesThroughThePlugin)
{
    installVdbFormats(); // the VDB library of this process, for writing the files
    Loader loader;
    ASSERT_TRUE(loader.load()) << dlerror();
    ZUtils::ThreadManager* manager = loader.createManager();
    ASSERT_NE(manager, nullptr);
    // Bit 1: the VDB plug-in is ready.
    ASSERT_EQ(loader.initialize(VDBBRIDGE_DIR, "_cir", 0, manager) & 2, 2);

    nextest::TempDir dir;
    const std::string path = dir.file("f_0001.vdb");
    writeFrame(path);

    // The names the plug-in finds, and the default mapping made of them.
    std::vector<std::string> names;
    char text[256];
    int isVector = -1;
    for (int i = 0; loader.channelName(text, sizeof(text), &isVector, dir.file("f_####.vdb").c_str(), i) > 0; ++i) {
        names.push_back(std::string(text) + (isVector ? " vector" : " scalar"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"density scalar", "vel(x) vector", "vel(y) vector", "vel(z) vector"}));
    ASSERT_GT(loader.defaultMappings(text, sizeof(text), dir.file("f_####.vdb").c_str()), 0);
    EXPECT_STREQ(text, "2,density;4,vel(x);5,vel(y);6,vel(z);");

    // The default mapping: density, velocity and the points.
    INex* frame = loader.open(path.c_str());
    ASSERT_NE(frame, nullptr);
    int32_t res[3];
    frame->getResolution(res);
    EXPECT_EQ(res[0], 6);
    EXPECT_EQ(res[1], 3);
    EXPECT_EQ(res[2], 3);
    const float* smoke = frame->getChannelData(2);
    ASSERT_NE(smoke, nullptr);
    for (int k = 0; k <= 2; ++k)
        for (int j = 1; j <= 3; ++j)
            for (int i = -2; i <= 3; ++i) {
                ASSERT_EQ(smoke[frameIndex(i, j, k)], densityAt(i, j, k)) << i << " " << j << " " << k;
            }
    ASSERT_NE(frame->hasChannel(4), 0);
    const float* vy = frame->getChannelData(5);
    ASSERT_NE(vy, nullptr);
    EXPECT_EQ(vy[frameIndex(3, 2, 1)], -3.0f);
    EXPECT_EQ(vy[frameIndex(-2, 1, 0)], 0.0f);
    ASSERT_EQ(frame->getParticleGroupsCount(), 1);
    ICirrexPrtGroup* group = frame->getParticleGroup(0);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->getGroupName(), "sparks");
    EXPECT_EQ(group->getParticleCount(), 3);
    loader.release(frame);

    // A mapping of the host's own, and the voxel budget: 54 voxels fit, 53 do not.
    frame = loader.openWithMapping(path.c_str(), "9,density;");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->hasChannel(2), 0);
    ASSERT_NE(frame->getChannelData(9), nullptr);
    EXPECT_EQ(frame->getChannelData(9)[frameIndex(3, 3, 2)], densityAt(3, 3, 2));
    loader.release(frame);
    INex* budgeted = loader.openWithMappingMaxVox(path.c_str(), "2,density;", 54, false);
    ASSERT_NE(budgeted, nullptr);
    EXPECT_EQ(budgeted->getChannelData(2)[frameIndex(0, 2, 1)], densityAt(0, 2, 1));
    loader.release(budgeted);
    EXPECT_EQ(loader.openWithMappingMaxVox(path.c_str(), "2,density;", 53, false), nullptr);

    loader.finalize();
    loader.destroyManager(manager);
}

} // namespace
