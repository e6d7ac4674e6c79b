// nex to VDB conversion of one large frame against OpenVDB writing the same grids from
// memory, measured in the same run.
//
// The frame: 192^3 voxels, six channels (smoke, temperature, fuel, velocity x, y, z) stored
// as 16-bit zoned channel streams, and one group of a million particles. Every iteration
// converts it (read, decode, build grids and point grid, write) and then writes the grids of
// the file it produced with OpenVDB alone; the counters give both times and their ratio.
//
//   bench_vdb [google benchmark flags]
//   bench_vdb --write-nex FILE    only writes the frame as a nex file (for memory checks)
#include "core/frame/FrameLoader.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tools/nexsample/SampleCache.h"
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

constexpr int kSize = 192;
constexpr int kParticles = 1000000;

/// The benchmark frame: the sample generator's frame at this size, without its colour
/// channels (six grid channels remain).
std::unique_ptr<CirrexFrameData>
makeBenchFrame()
{
    nexsample::SampleOptions options;
    options.nx = options.ny = options.nz = kSize;
    options.particles = kParticles;
    // Frame 5 of the sequence has exactly options.particles sparks.
    std::unique_ptr<CirrexFrameData> frame(nexsample::makeSampleFrame(5, options));
    frame->channelRecords[kChannelPackedColor].release();
    for (int ch : {kChannelColorR, kChannelColorG, kChannelColorB}) frame->channelSlots[ch].release();
    frame->frameTag &= ~((1u << kChannelPackedColor) | (1u << kChannelColorR) | (1u << kChannelColorG) |
                         (1u << kChannelColorB));
    return frame;
}

struct Workspace
{
    std::string dir;
    std::string source;
    int64_t decodedBytes = 0;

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
    }
    ~Workspace()
    {
        const std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

double
seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void
BM_NexToVdbAgainstWriteAlone(benchmark::State& state)
{
    static Workspace workspace;
    const std::string converted = workspace.dir + "/converted.vdb";
    const std::string writtenAlone = workspace.dir + "/alone.vdb";
    double conversionTotal = 0, writeTotal = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            CirrexFrameData frame;
            if (frame.ImportNex(workspace.source.c_str(), true, false) != 0 ||
                exportFrameVDBCommon(converted.c_str(), frame, static_cast<int>(frame.frameTag)) != 0) {
                state.SkipWithError("conversion failed");
                break;
            }
        }
        const auto t1 = std::chrono::steady_clock::now();

        // The floor: the same grids, already in memory, written by OpenVDB.
        openvdb::io::File in(converted);
        in.open();
        openvdb::GridPtrVecPtr grids = in.getGrids();
        openvdb::MetaMap::Ptr meta = in.getMetadata();
        in.close();
        const auto t2 = std::chrono::steady_clock::now();
        openvdb::io::File(writtenAlone).write(*grids, *meta);
        const auto t3 = std::chrono::steady_clock::now();

        const double conversion = seconds(t0, t1), write = seconds(t2, t3);
        conversionTotal += conversion;
        writeTotal += write;
        state.SetIterationTime(conversion);
    }
    state.counters["conversion_s"] = benchmark::Counter(conversionTotal, benchmark::Counter::kAvgIterations);
    state.counters["write_alone_s"] = benchmark::Counter(writeTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = writeTotal > 0 ? conversionTotal / writeTotal : 0;
    state.counters["decoded_MB"] = static_cast<double>(workspace.decodedBytes) / 1048576.0;
}

BENCHMARK(BM_NexToVdbAgainstWriteAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
