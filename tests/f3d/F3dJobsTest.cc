// Reading on the jobs of a thread manager, as the plug-in does once the host hands it one:
// sparse blocks, dense pieces and MAC slices spread over several threads give the same
// voxels as the calling thread alone.
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "plugins/f3dbridge/F3dFile.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace f3dtest;

namespace {

class F3dJobs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(manager);
    }
    static void TearDownTestSuite() { CIRUtils::releaseGlobalThreadManager(); }

    nextest::TempDir dir;
};

TEST_F(F3dJobs, layersReadOnSeveralThreadsHoldTheSameVoxels)
{
    auto layer = [](const char* name, FieldKind kind, ValueType type, int components) {
        LayerDesc l;
        l.name = name;
        l.kind = kind;
        l.type = type;
        l.components = components;
        // Several dense pieces and many blocks, some of them at the window's edges.
        l.extents = l.dataWindow = box(-3, 0, 2, 43, 38, 37);
        l.blockOrder = 3;
        l.value = [](int i, int j, int k, int c) { return 0.25 * ((i + 2 * j + 3 * k) % 800) + c; };
        l.allocated = [](int64_t b) { return b % 5 != 2; };
        l.emptyValue = [](int64_t b, int c) { return static_cast<double>(b % 7) + c; };
        return l;
    };
    PartitionDesc p;
    p.layers = {layer("density", FieldKind::kDense, ValueType::kHalf, 1),
                layer("vel", FieldKind::kSparse, ValueType::kFloat, 3),
                layer("v_mac", FieldKind::kMac, ValueType::kFloat, 3)};
    for (bool ogawa : {false, true}) {
        SCOPED_TRACE(ogawa ? "Ogawa" : "HDF5");
        const std::string path = dir.file("jobs.f3d");
        ASSERT_TRUE(ogawa ? writeOgawa(path, {p}) : writeHdf5(path, {p}));
        std::vector<ReadLayer> read;
        f3d::Error error;
        ASSERT_TRUE(readAll(path, read, error)) << error.message;
        ASSERT_EQ(read.size(), 3u);
        for (const ReadLayer& r : read) {
            const LayerDesc& desc = r.info.name == "density" ? p.layers[0]
                                    : r.info.name == "vel"   ? p.layers[1]
                                                             : p.layers[2];
            EXPECT_TRUE(expectedArrays(desc) == r.values) << r.info.name;
        }
    }
}

} // namespace
