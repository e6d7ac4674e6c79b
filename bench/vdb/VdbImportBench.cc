// VDB to nex conversion of one large frame against OpenVDB reading the same file alone,
// measured in the same run.
//
// The file: 192^3 voxels of six dense float grids (smoke, temperature, fuel, velocity x, y,
// z) and one point data grid of a million points, written by our VDB export. Every
// iteration converts it as nexconvert does (import through the frame reader with the mapping
// string built from its grids, then the nex writer) and then reads it with OpenVDB alone
// (open, read every grid); the counters give both times and their ratio, by the wall clock
// and by the CPU time of all threads, the import part of the conversion and the nex size.
//
//   bench_vdb_import [google benchmark flags]
#include "bench/common/LargeFrame.h"
#include "core/channels/Discovery.h"
#include "core/load/FrameLoader.h"
#include "core/util/FailureReason.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A moment by the wall clock and by the CPU time of the whole process (every thread): on a
/// machine shared with other work the wall clock counts their time too, the CPU time does not.
struct Moment
{
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
};

double
seconds(const Moment& a, const Moment& b)
{
    return std::chrono::duration<double>(b.wall - a.wall).count();
}

double
cpuSeconds(const Moment& a, const Moment& b)
{
    return static_cast<double>(b.cpu - a.cpu) / CLOCKS_PER_SEC;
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
    double conversionTotal = 0, importTotal = 0, readTotal = 0;
    double conversionCpu = 0, importCpu = 0, readCpu = 0;
    for (auto _ : state) {
        const Moment t0;
        Moment imported;
        {
            CirrexFrameData frame;
            const bool read =
                readFrameFile(frame, workspace.source.c_str(), workspace.mapping.c_str(), 0.0, -1, true, false) == 0;
            imported = Moment();
            if (!read || frame.ExportNex(converted.c_str(), frame.frameTag) != 0) {
                state.SkipWithError(("conversion failed: " + nex::failureReason()).c_str());
                break;
            }
        }
        const Moment t1;
        {
            openvdb::io::File in(workspace.source);
            in.open(/*delayLoad=*/false);
            openvdb::GridPtrVecPtr grids = in.getGrids();
            in.close();
            benchmark::DoNotOptimize(grids);
        }
        const Moment t2;
        conversionTotal += seconds(t0, t1);
        importTotal += seconds(t0, imported);
        readTotal += seconds(t1, t2);
        conversionCpu += cpuSeconds(t0, t1);
        importCpu += cpuSeconds(t0, imported);
        readCpu += cpuSeconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    const auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["conversion_s"] = average(conversionTotal);
    // The two halves of the conversion: the import into a frame, then the nex writer.
    state.counters["import_s"] = average(importTotal);
    state.counters["read_alone_s"] = average(readTotal);
    state.counters["ratio"] = readTotal > 0 ? conversionTotal / readTotal : 0;
    state.counters["conversion_cpu_s"] = average(conversionCpu);
    state.counters["import_cpu_s"] = average(importCpu);
    state.counters["read_alone_cpu_s"] = average(readCpu);
    state.counters["cpu_ratio"] = readCpu > 0 ? conversionCpu / readCpu : 0;
    // The size of the nex file shows what a faster encoding costs on disk.
    struct stat written;
    if (::stat(converted.c_str(), &written) == 0) state.counters["nex_MB"] = static_cast<double>(written.st_size) / 1e6;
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
