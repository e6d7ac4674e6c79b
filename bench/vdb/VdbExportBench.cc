// nex to VDB conversion of one large frame against OpenVDB writing the same grids from
// memory, measured in the same run.
//
// The frame: 192^3 voxels, six channels (smoke, temperature, fuel, velocity x, y, z) stored
// as 16-bit zoned channel streams, and one group of a million particles. Every iteration
// converts it (read, decode, build grids and point grid, write) and then writes the grids of
// the file it produced with OpenVDB alone; the counters give both times and their ratio.
// Iterations measure the steady state of a sequence: the first conversion of a process also
// pays for the first touch of every page it allocates, and is reported on its own
// (first_conversion_s).
//
//   bench_vdb [google benchmark flags]
//   bench_vdb --write-nex FILE    only writes the frame as a nex file (for memory checks)
#include "bench/common/LargeFrame.h"
#include "core/load/FrameLoader.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "vdb/OpenVdbHeaders.h"
#include "vdb/VdbExport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

/// The benchmark frame (bench/common/LargeFrame.h).
std::unique_ptr<CirrexFrameData>
makeBenchFrame()
{
    return nexbench::makeLargeFrame();
}

double
seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/// One conversion of the source frame to path; its time in seconds, or -1 on failure.
double
convertOnce(const std::string& source, const std::string& path)
{
    const auto t0 = std::chrono::steady_clock::now();
    CirrexFrameData frame;
    if (frame.ImportNex(source.c_str(), true, false) != 0 ||
        exportFrameVDBCommon(path.c_str(), frame, static_cast<int>(frame.frameTag)) != 0) {
        return -1;
    }
    return seconds(t0, std::chrono::steady_clock::now());
}

struct Workspace
{
    std::string dir;
    std::string source;
    int64_t decodedBytes = 0;
    double firstConversion = 0;

    Workspace()
    {
        char templ[] = "/tmp/bench_vdb.XXXXXX";
        dir = ::mkdtemp(templ);
        source = dir + "/big.nex";
        std::unique_ptr<CirrexFrameData> frame = makeBenchFrame();
        if (frame->ExportNex(source.c_str(), frame->frameTag) != 0) {
            std::fprintf(stderr, "could not write %s\n", source.c_str());
            std::exit(1);
        }
        decodedBytes = 6 * frame->voxelCount() * 4;
        frame.reset();
        firstConversion = convertOnce(source, dir + "/first.vdb");
    }
    ~Workspace()
    {
        const std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

void
BM_NexToVdbAgainstWriteAlone(benchmark::State& state)
{
    static Workspace workspace;
    const std::string converted = workspace.dir + "/converted.vdb";
    const std::string writtenAlone = workspace.dir + "/alone.vdb";
    double conversionTotal = 0, writeTotal = 0;
    for (auto _ : state) {
        const double conversion = convertOnce(workspace.source, converted);
        if (conversion < 0) {
            state.SkipWithError("conversion failed");
            break;
        }

        // The floor: the same grids, already in memory, written by OpenVDB.
        openvdb::io::File in(converted);
        in.open();
        openvdb::GridPtrVecPtr grids = in.getGrids();
        openvdb::MetaMap::Ptr meta = in.getMetadata();
        in.close();
        const auto t2 = std::chrono::steady_clock::now();
        openvdb::io::File(writtenAlone).write(*grids, *meta);
        const auto t3 = std::chrono::steady_clock::now();

        const double write = seconds(t2, t3);
        conversionTotal += conversion;
        writeTotal += write;
        state.SetIterationTime(conversion);
    }
    state.counters["conversion_s"] = benchmark::Counter(conversionTotal, benchmark::Counter::kAvgIterations);
    state.counters["write_alone_s"] = benchmark::Counter(writeTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = writeTotal > 0 ? conversionTotal / writeTotal : 0;
    state.counters["decoded_MB"] = static_cast<double>(workspace.decodedBytes) / 1048576.0;
    state.counters["first_conversion_s"] = workspace.firstConversion;
}

BENCHMARK(BM_NexToVdbAgainstWriteAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int
main(int argc, char** argv)
{
    installVdbFormats();
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    if (argc == 3 && std::strcmp(argv[1], "--write-nex") == 0) {
        std::unique_ptr<CirrexFrameData> frame = makeBenchFrame();
        const int result = frame->ExportNex(argv[2], frame->frameTag);
        std::printf("decoded channels: %.1f MB\n", 6.0 * frame->voxelCount() * 4 / 1048576.0);
        CIRUtils::releaseGlobalThreadManager();
        return result == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CIRUtils::releaseGlobalThreadManager();
    return 0;
}
