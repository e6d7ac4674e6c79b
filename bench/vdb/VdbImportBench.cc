// VDB to nex conversion of one large frame against OpenVDB reading the same file alone,
// measured in the same run.
//
// The file: 192^3 voxels of six dense float grids (smoke, temperature, fuel, velocity x, y,
// z) and one point data grid of a million points, written by our VDB export. Every
// iteration converts it as nexconvert does (import through the frame reader with the mapping
// string built from its grids, then the nex writer) and then reads it with OpenVDB alone
// (open, read every grid); the counters give both times and their ratio.
//
//   bench_vdb_import [google benchmark flags]
#include "bench/common/LargeFrame.h"
#include "core/channels/Discovery.h"
#include "core/load/FrameLoader.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

double
seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct Workspace
{
    std::string dir;
    std::string source;
    std::string mapping;

    Workspace()
    {
        char templ[] = "/tmp/bench_vdb_import.XXXXXX";
        dir = ::mkdtemp(templ);
        source = dir + "/big.vdb";
        std::unique_ptr<CirrexFrameData> frame = nexbench::makeLargeFrame();
        if (exportFrameVDBCommon(source.c_str(), *frame, static_cast<int>(frame->frameTag)) != 0) {
            std::fprintf(stderr, "could not write %s\n", source.c_str());
            std::exit(1);
        }
        mapping = CacheIO::makeDefaultMappingString(source.c_str()).c_str();
    }
    ~Workspace()
    {
        const std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

void
BM_VdbToNexAgainstReadAlone(benchmark::State& state)
{
    static Workspace workspace;
    const std::string converted = workspace.dir + "/converted.nex";
    double conversionTotal = 0, readTotal = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            CirrexFrameData frame;
            if (readFrameFile(frame, workspace.source.c_str(), workspace.mapping.c_str(), 0.0, -1, true, false) != 0 ||
                frame.ExportNex(converted.c_str(), frame.frameTag) != 0) {
                state.SkipWithError("conversion failed");
                break;
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        {
            openvdb::io::File in(workspace.source);
            in.open(/*delayLoad=*/false);
            openvdb::GridPtrVecPtr grids = in.getGrids();
            in.close();
            benchmark::DoNotOptimize(grids);
        }
        const auto t2 = std::chrono::steady_clock::now();
        conversionTotal += seconds(t0, t1);
        readTotal += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["conversion_s"] = benchmark::Counter(conversionTotal, benchmark::Counter::kAvgIterations);
    state.counters["read_alone_s"] = benchmark::Counter(readTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = readTotal > 0 ? conversionTotal / readTotal : 0;
}

BENCHMARK(BM_VdbToNexAgainstReadAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int
main(int argc, char** argv)
{
    installVdbFormats();
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CIRUtils::releaseGlobalThreadManager();
    return 0;
}
