// A host opening one large frame through libnexloader.so against a host opening the VDB file
// our exporter writes for the same frame with OpenVDB, measured in the same run.
//
// The frame: 192^3 voxels, six channels as 16-bit zoned channel streams, a million particles.
// nex path: newINex, getChannelData of its six channels, the position of every
// particle through getParticleValue, deleteINex (the next open reads the file again).
// VDB path: open the file, read every grid (the float grids and the point data grid), and
// the world position of every point; "vdb_dense_s" adds copying each float grid into a
// dense array, which is what getChannelData hands a host.
//
// Two runs of the nex path: as a host without plug-ins gets it (the library's jobs on the
// calling thread), and with the host's thread manager (a stand-in plug-in accepts it).
//
//   bench_loader [google benchmark flags]
#include "bench/common/LargeFrame.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "loader/nexloader.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <benchmark/benchmark.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/Dense.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double
seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct Workspace
{
    std::string dir, nex, vdb;

    Workspace()
    {
        char templ[] = "/tmp/bench_loader.XXXXXX";
        dir = ::mkdtemp(templ);
        nex = dir + "/big.nex";
        vdb = dir + "/big.vdb";
        std::unique_ptr<CirrexFrameData> frame = nexbench::makeLargeFrame();
        if (frame->ExportNex(nex.c_str(), frame->frameTag) != 0) fail("could not write " + nex);
        frame.reset();
        CirrexFrameData read;
        if (read.ImportNex(nex.c_str(), true, false) != 0 ||
            exportFrameVDBCommon(vdb.c_str(), read, static_cast<int>(read.frameTag)) != 0) {
            fail("could not write " + vdb);
        }
    }
    ~Workspace()
    {
        const std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    static void fail(const std::string& why)
    {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
};

Workspace&
workspace()
{
    static Workspace w;
    return w;
}

/// The nex path; returns a checksum so nothing is optimised away, NaN on failure.
double
readThroughLoader(const std::string& path)
{
    INex* frame = newINex(path.c_str());
    if (frame == nullptr) return std::nan("");
    double sum = 0;
    int32_t r[3];
    frame->getResolution(r);
    const size_t voxels = static_cast<size_t>(r[0]) * r[1] * r[2];
    // The channels the VDB file holds as grids (the derived speed, which it does not hold,
    // is left out).
    for (int ch : {1, 2, 4, 5, 6, 10}) {
        const float* data = frame->getChannelData(ch);
        if (data != nullptr) sum += data[voxels / 2];
    }
    for (int i = 0; i < frame->getParticleGroupsCount(); ++i) {
        ICirrexPrtGroup* g = frame->getParticleGroup(i);
        const int32_t n = g->getParticleCount();
        float p[3];
        for (int32_t j = 0; j < n; ++j) {
            g->getParticleValue(j, 0, p);
            sum += p[0] + p[1] + p[2];
        }
    }
    deleteINex(frame);
    return sum;
}

/// The VDB path; dense adds the copy of each float grid into a dense array.
double
readThroughOpenVdb(const std::string& path, bool dense)
{
    openvdb::io::File file(path);
    file.open(false); // no delayed loading: everything is read here
    openvdb::GridPtrVecPtr grids = file.getGrids();
    file.close();
    double sum = 0;
    std::vector<float> array;
    for (const openvdb::GridBase::Ptr& base : *grids) {
        if (auto grid = openvdb::GridBase::grid<openvdb::FloatGrid>(base)) {
            if (!dense) continue;
            const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
            if (box.empty()) continue;
            array.assign(box.volume(), 0.0f);
            openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> target(box, array.data());
            openvdb::tools::copyToDense(*grid, target);
            sum += array[array.size() / 2];
        } else if (auto points = openvdb::GridBase::grid<openvdb::points::PointDataGrid>(base)) {
            const openvdb::math::Transform& xf = points->transform();
            for (auto leaf = points->tree().cbeginLeaf(); leaf; ++leaf) {
                openvdb::points::AttributeHandle<openvdb::Vec3f> position(leaf->constAttributeArray("P"));
                for (auto index = leaf->beginIndexOn(); index; ++index) {
                    const openvdb::Vec3d voxel = index.getCoord().asVec3d() + position.get(*index);
                    const openvdb::Vec3d world = xf.indexToWorld(voxel);
                    sum += world.x() + world.y() + world.z();
                }
            }
        }
    }
    return sum;
}

void
BM_LoaderOpenAgainstOpenVdb(benchmark::State& state)
{
    Workspace& w = workspace();
    double nexTotal = 0, vdbTotal = 0, denseTotal = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double a = readThroughLoader(w.nex);
        const auto t1 = std::chrono::steady_clock::now();
        const double b = readThroughOpenVdb(w.vdb, false);
        const auto t2 = std::chrono::steady_clock::now();
        const double c = readThroughOpenVdb(w.vdb, true);
        const auto t3 = std::chrono::steady_clock::now();
        if (std::isnan(a)) {
            state.SkipWithError("newINex failed");
            break;
        }
        benchmark::DoNotOptimize(a + b + c);
        nexTotal += seconds(t0, t1);
        vdbTotal += seconds(t1, t2);
        denseTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["nex_s"] = benchmark::Counter(nexTotal, benchmark::Counter::kAvgIterations);
    state.counters["vdb_s"] = benchmark::Counter(vdbTotal, benchmark::Counter::kAvgIterations);
    state.counters["vdb_dense_s"] = benchmark::Counter(denseTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = vdbTotal > 0 ? nexTotal / vdbTotal : 0;
    state.counters["ratio_dense"] = denseTotal > 0 ? nexTotal / denseTotal : 0;
}

BENCHMARK(BM_LoaderOpenAgainstOpenVdb)
    ->Name("LoaderOpen/noPlugins_onCallingThread")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void
BM_LoaderOpenWithManager(benchmark::State& state)
{
    static ZUtils::ThreadManager* manager = [] {
        ZUtils::ThreadManager* m = createDefaultThreadManager();
        if (initalizeNexaLoader(NEX_BENCH_PLUGIN_DIR, "bench", 0, m) == 0) {
            std::fprintf(stderr, "the stand-in plug-in was not loaded: the library runs on one thread\n");
        }
        return m;
    }();
    (void)manager;
    BM_LoaderOpenAgainstOpenVdb(state);
}

BENCHMARK(BM_LoaderOpenWithManager)
    ->Name("LoaderOpen/hostManager")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int
main(int argc, char** argv)
{
    installVdbFormats();
    // The exporter of this program runs on its own manager (the library keeps its own).
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    workspace();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    finalizeNexaLoader();
    CIRUtils::releaseGlobalThreadManager();
    return 0;
}
