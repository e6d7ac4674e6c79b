// Opening a 192^3 frame and decoding every channel from Python (nexcache) against the same
// work from C++, measured in the same run, and the cost of handing a decoded channel to
// Python (a view, no copy).
//
// The frame: 192^3 voxels, six grid channels (smoke, temperature, fuel, velocity x, y, z)
// stored as 16-bit zoned channel streams, and one group of 200000 particles whose channels
// use every particle method. Both sides read the file, decode every grid channel and every
// particle channel, and drop the frame.
#include "core/frame/IOError.h"
#include "core/load/FrameLoader.h"
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "bench/common/LargeFrame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int kSize = 192;
constexpr int kParticles = 200000;

std::string gPath;
double gCppMs = 0, gPythonMs = 0;

bool
writeBenchFrame(const std::string& path)
{
    std::unique_ptr<CirrexFrameData> frame = nexbench::makeLargeFrame(kSize, kParticles);
    return frame->ExportNex(path.c_str(), frame->frameTag) == CacheIO::IO_OK;
}

/// The C++ side: what nexcache.open and reading every array do, without Python.
bool
openAndDecodeCpp()
{
    CirrexFrameData* frame = nullptr;
    if (loadFrameFile(frame, 0, gPath.c_str(), "", -1, true, true, true, true, false) != CacheIO::IO_OK) return false;
    for (int ch = 0; ch < kNumChannels; ++ch) {
        if (frame->hasChannel(ch)) benchmark::DoNotOptimize(frame->getChannelData(ch));
    }
    for (int g = 0; g < frame->groups.count; ++g) {
        for (int ch = 0; ch < kNumParticleChannels; ++ch) {
            if (frame->groups[g].channelHasData(ch)) benchmark::DoNotOptimize(frame->groups[g].decodedData(ch, false));
        }
    }
    CirrexFrameData::releaseFrame(frame);
    return true;
}

double
median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

const char* const kPythonSide = R"(
import nexcache

def open_and_decode(path):
    f = nexcache.open(path)
    for name in f.channels:
        f[name]
    for g in f.groups:
        for name in g.channels:
            g[name]

def zero_copy(path):
    f = nexcache.open(path)
    a = f["Smoke"]
    return a.base is f and not a.flags.owndata and not a.flags.writeable
)";

/// Both sides in turn within every iteration, so that the machine's load meets both alike;
/// the counters are the medians of each side and their ratio.
void
BM_OpenAndDecodePythonVsCpp(benchmark::State& state)
{
    py::object python = py::module_::import("__main__").attr("open_and_decode");
    std::vector<double> cpp, py;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!openAndDecodeCpp()) {
            state.SkipWithError("cannot read the frame");
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        python(gPath);
        const auto t2 = std::chrono::steady_clock::now();
        cpp.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        py.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    gCppMs = median(cpp);
    gPythonMs = median(py);
    state.counters["cpp_ms"] = gCppMs;
    state.counters["python_ms"] = gPythonMs;
    state.counters["ratio"] = gPythonMs / gCppMs;
}

/// frame["Smoke"] on a decoded channel: a view over the frame's voxels.
void
BM_DecodedChannelToPython(benchmark::State& state)
{
    py::object frame = py::module_::import("nexcache").attr("open")(gPath);
    py::object key = py::str("Smoke");
    frame.attr("__getitem__")(key);
    for (auto _ : state) benchmark::DoNotOptimize(frame.attr("__getitem__")(key).ptr());
    state.counters["zero_copy"] =
        py::module_::import("__main__").attr("zero_copy")(gPath).cast<bool>() ? 1.0 : 0.0;
}

} // namespace

BENCHMARK(BM_OpenAndDecodePythonVsCpp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_DecodedChannelToPython)->Unit(benchmark::kMicrosecond)->UseRealTime();

int
main(int argc, char** argv)
{
    char dir[] = "/tmp/bench_python_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    gPath = std::string(dir) + "/frame.nex";
    static ZUtils::WinThreadManager* manager = new ZUtils::WinThreadManager; // never destroyed
    CIRUtils::setGlobalThreadManager(manager);
    int status = 0;
    if (!writeBenchFrame(gPath)) {
        std::fprintf(stderr, "cannot write %s\n", gPath.c_str());
        status = 1;
    } else {
        py::scoped_interpreter interpreter;
        py::module_::import("sys").attr("path").attr("insert")(0, NEXCACHE_MODULE_DIR);
        py::exec(kPythonSide);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        if (gCppMs > 0 && gPythonMs > 0) {
            std::printf("open and decode every channel of a %d^3 frame (medians of runs in turn): Python %.1f ms, "
                        "C++ %.1f ms, ratio %.3f (target at most 1.1)\n",
                        kSize, gPythonMs, gCppMs, gPythonMs / gCppMs);
        }
        benchmark::Shutdown();
    }
    std::remove(gPath.c_str());
    rmdir(dir);
    return status;
}
