// Reading a 256^3 dense float layer (a soft smoke plume, empty space around it) with the
// Field3D reader, next to libhdf5's own H5Dread of the same dataset into a buffer:
//   - HDF5, contiguous: the dataset stored plainly;
//   - HDF5, deflated: chunked by 65536 values and deflated at level 9, as Field3D writes it;
//   - Ogawa: the same layer in the container Field3D 1.7 writes by default.
// Every iteration opens the file, as a reader of a frame sequence does; the files stay in the
// page cache. The f3dbridge plug-in's frame import of the same layer (bound from its file as
// the converter binds it, on the program's thread manager) is measured beside the reader.
// After the table the program prints the ratios of the same run (medians with
// --benchmark_repetitions): reader and import time over H5Dread time for each HDF5 file, and
// the Ogawa read and import over the contiguous H5Dread.
#include "bench/common/RatioReporter.h"
#include "core/channels/Plugins.h"
#include "core/frame/CirrexFrameData.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "plugins/f3dbridge/F3dFile.h"
#include "tests/f3d/F3dTestFiles.h"

#include <benchmark/benchmark.h>
#include <hdf5.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSide = 256;
constexpr int64_t kVoxels = int64_t(kSide) * kSide * kSide;
constexpr double kBytes = 4.0 * kVoxels;

/// A plume rising along y: density fading with height and towards the column's edge, zero
/// outside, with ripples so that it is not trivially compressible.
double
plume(int x, int y, int z)
{
    const double c = kSide / 2.0, h = static_cast<double>(y) / kSide;
    const double radius = kSide * (0.1 + 0.3 * h);
    const double dx = x - c, dz = z - c;
    const double r = std::sqrt(dx * dx + dz * dz) * (1.0 + 0.08 * std::sin(x * 0.21 + y * 0.13 + z * 0.17));
    if (r >= radius) return 0.0;
    const double edge = 1.0 - r / radius;
    return edge * edge * (3 - 2 * edge) * (1.0 - 0.6 * h);
}

/// The three files, written in a directory of their own and removed with it.
struct Files
{
    Files()
    {
        char pattern[] = "/tmp/bench_f3d.XXXXXX";
        dir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        contiguous = dir + "/contiguous.f3d";
        deflated = dir + "/deflated.f3d";
        ogawa = dir + "/ogawa.f3d";
        f3dtest::LayerDesc layer;
        layer.extents = layer.dataWindow = f3dtest::box(0, 0, 0, kSide - 1, kSide - 1, kSide - 1);
        layer.value = [](int i, int j, int k, int) { return plume(i, j, k); };
        f3dtest::PartitionDesc p;
        p.group = "smoke.0";
        p.layers = {layer};
        bool ok = f3dtest::writeOgawa(ogawa, {p});
        p.layers[0].compressed = false;
        ok = ok && f3dtest::writeHdf5(contiguous, {p});
        p.layers[0].compressed = true;
        ok = ok && f3dtest::writeHdf5(deflated, {p});
        if (!ok) std::fprintf(stderr, "bench_f3d: the files could not be written in %s\n", dir.c_str());
    }
    ~Files()
    {
        for (const std::string& f : {contiguous, deflated, ogawa}) ::unlink(f.c_str());
        ::rmdir(dir.c_str());
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    std::string dir;
    std::string contiguous, deflated, ogawa;
};

/// Written on first use, removed when the program ends.
const Files&
files()
{
    static const Files f;
    return f;
}

const std::string&
fileOf(int which)
{
    return which == 0 ? files().contiguous : which == 1 ? files().deflated : files().ogawa;
}

long long
fileSize(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

void
setRate(benchmark::State& state)
{
    state.counters["MB/s"] = benchmark::Counter(kBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

/// libhdf5 alone: open, H5Dread of the layer's dataset into a buffer, close.
void
BM_Hdf5DatasetRead(benchmark::State& state)
{
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    std::vector<float> out(static_cast<size_t>(kVoxels));
    for (auto _ : state) {
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t set = file >= 0 ? H5Dopen2(file, "/smoke.0/density/data", H5P_DEFAULT) : -1;
        const bool ok =
            set >= 0 && H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
        if (set >= 0) H5Dclose(set);
        if (file >= 0) H5Fclose(file);
        if (!ok) {
            state.SkipWithError("H5Dread failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state);
}
BENCHMARK(BM_Hdf5DatasetRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// libhdf5 alone into memory allocated for each read, as an import into a new frame must use:
/// the same H5Dread, plus the cost of the fresh pages it writes to.
void
BM_Hdf5DatasetReadFresh(benchmark::State& state)
{
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<float[]> out(new float[static_cast<size_t>(kVoxels)]);
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t set = file >= 0 ? H5Dopen2(file, "/smoke.0/density/data", H5P_DEFAULT) : -1;
        const bool ok =
            set >= 0 && H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.get()) >= 0;
        if (set >= 0) H5Dclose(set);
        if (file >= 0) H5Fclose(file);
        if (!ok) {
            state.SkipWithError("H5Dread failed");
            break;
        }
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    setRate(state);
}
BENCHMARK(BM_Hdf5DatasetReadFresh)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The reader: open (listing every layer), read the layer into the caller's array.
void
BM_F3dReadLayer(benchmark::State& state)
{
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    std::vector<float> out(static_cast<size_t>(kVoxels));
    float* arrays[1] = {out.data()};
    for (auto _ : state) {
        f3d::Error error;
        std::unique_ptr<f3d::File> file = f3d::File::open(path, error);
        if (!file || file->layers().size() != 1 || !file->readLayer(0, arrays, error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state);
}
BENCHMARK(BM_F3dReadLayer)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The plug-in's frame import: open, list, size checks, read into the frame's channel.
void
BM_PluginImportFrame(benchmark::State& state)
{
    const CacheIO::PluginBinding& plugin = CacheIO::pluginBinding(CacheIO::kPluginF3D);
    if (!plugin.fullyBound(CacheIO::kPluginF3D)) {
        state.SkipWithError("f3dbridge__cir.so is not bound");
        return;
    }
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    CacheIO::GridMapping mapping;
    mapping.name = "density";
    mapping.channel = 2;
    CirrexFrameData frame;
    for (auto _ : state) {
        frame.reset(false);
        if (plugin.importFrameF3D(path.c_str(), &frame, false, &mapping, 1) != 0) {
            state.SkipWithError("the import failed");
            break;
        }
        benchmark::DoNotOptimize(frame.channelSlots[2].dense());
        benchmark::ClobberMemory();
    }
    setRate(state);
}
BENCHMARK(BM_PluginImportFrame)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int
main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager;
    CIRUtils::setGlobalThreadManager(manager);
    if (CacheIO::bindPlugin(CacheIO::kPluginF3D, F3DBRIDGE_DIR, "_cir")) {
        CacheIO::pluginBinding(CacheIO::kPluginF3D).setThreadManager(manager);
    }
    files();
    nexbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto ms = [&reporter](const char* name) { return reporter.time(name) / 1e6; };
    const double h5Plain = ms("BM_Hdf5DatasetRead/0/real_time");
    const double h5Deflated = ms("BM_Hdf5DatasetRead/1/real_time");
    const double plain = ms("BM_F3dReadLayer/0/real_time");
    const double deflated = ms("BM_F3dReadLayer/1/real_time");
    const double ogawa = ms("BM_F3dReadLayer/2/real_time");
    std::printf("\n%d^3 dense float layer, %.1f MB of floats (same run%s):\n", kSide, kBytes / 1e6,
                reporter.medians.empty() ? "" : ", medians");
    std::printf("  file sizes: contiguous %lld, deflated %lld, Ogawa %lld bytes\n",
                fileSize(files().contiguous), fileSize(files().deflated), fileSize(files().ogawa));
    if (plain > 0 && h5Plain > 0) {
        std::printf("  HDF5 contiguous: reader %.1f ms, H5Dread %.1f ms, ratio %.2f\n", plain, h5Plain,
                    plain / h5Plain);
    }
    if (deflated > 0 && h5Deflated > 0) {
        std::printf("  HDF5 deflated:   reader %.1f ms, H5Dread %.1f ms, ratio %.2f\n", deflated, h5Deflated,
                    deflated / h5Deflated);
    }
    if (ogawa > 0 && h5Plain > 0) {
        std::printf(
            "  Ogawa:           reader %.1f ms, against H5Dread of the contiguous file %.2f, of the deflated "
            "file %.2f\n",
            ogawa, ogawa / h5Plain, h5Deflated > 0 ? ogawa / h5Deflated : 0.0);
    }
    const double importPlain = ms("BM_PluginImportFrame/0/real_time");
    const double importDeflated = ms("BM_PluginImportFrame/1/real_time");
    const double importOgawa = ms("BM_PluginImportFrame/2/real_time");
    const double freshPlain = ms("BM_Hdf5DatasetReadFresh/0/real_time");
    const double freshDeflated = ms("BM_Hdf5DatasetReadFresh/1/real_time");
    if (importPlain > 0 && h5Plain > 0 && freshPlain > 0) {
        std::printf("  plug-in import, HDF5 contiguous: %.1f ms, ratio to H5Dread %.2f, to H5Dread into fresh "
                    "memory (%.1f ms) %.2f\n",
                    importPlain, importPlain / h5Plain, freshPlain, importPlain / freshPlain);
    }
    if (importDeflated > 0 && h5Deflated > 0 && freshDeflated > 0) {
        std::printf("  plug-in import, HDF5 deflated:   %.1f ms, ratio to H5Dread %.2f, to H5Dread into fresh "
                    "memory (%.1f ms) %.2f\n",
                    importDeflated, importDeflated / h5Deflated, freshDeflated, importDeflated / freshDeflated);
    }
    if (importOgawa > 0 && h5Plain > 0) {
        std::printf("  plug-in import, Ogawa:           %.1f ms, against H5Dread of the contiguous file %.2f, "
                    "of the deflated file %.2f\n",
                    importOgawa, importOgawa / h5Plain, h5Deflated > 0 ? importOgawa / h5Deflated : 0.0);
    }
    CacheIO::releasePlugins();
    CIRUtils::releaseGlobalThreadManager();
    benchmark::Shutdown();
    return 0;
}
