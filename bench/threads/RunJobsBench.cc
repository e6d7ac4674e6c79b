// What a run of parked jobs costs next to the obvious alternative: starting and joining the
// same number of threads for every piece of parallel work. Both do the same trivial body
// (each thread bumps its own counter), so the figures are the pure overhead of a round trip.
//
// After the usual table, the program prints the ratio (spawn and join / runJobs) per thread
// count, measured in the same run.
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct alignas(64) Slot
{
    long value = 0;
};

class Bump : public CIRUtils::CirParallel
{
public:
    using CirParallel::CirParallel;
    void process(CIRUtils::Job& job) override { ++slots[job.index].value; }
    const char* getName() override { return "Bump"; }
    Slot slots[64];
};

ZUtils::WinThreadManager&
manager()
{
    // Like the converter's: made once and never destroyed.
    static ZUtils::WinThreadManager* m = new ZUtils::WinThreadManager;
    return *m;
}

void
BM_RunJobsParked(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Bump job(&manager());
    job.initThreads(n);
    job.splitRange(n);
    for (auto _ : state) job.runJobs(0);
    benchmark::DoNotOptimize(job.slots[0].value);
}

void
BM_SpawnAndJoinThreads(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Slot slots[64];
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) threads.emplace_back([&slots, i] { ++slots[i].value; });
        for (auto& t : threads) t.join();
        threads.clear();
    }
    benchmark::DoNotOptimize(slots[0].value);
}

BENCHMARK(BM_RunJobsParked)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_SpawnAndJoinThreads)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

/// The console table, plus the real time per iteration of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const std::string family = name.substr(0, slash);
            const int threads = std::atoi(name.c_str() + slash + 1);
            // Time per iteration in nanoseconds, whatever unit the table shows.
            const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            times[threads][family] = ns;
        }
    }

    std::map<int, std::map<std::string, double>> times;
};

} // namespace

int
main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nround trip of parked jobs vs. spawning and joining threads (same run):\n");
    for (const auto& [threads, byFamily] : reporter.times) {
        const auto parked = byFamily.find("BM_RunJobsParked");
        const auto spawned = byFamily.find("BM_SpawnAndJoinThreads");
        if (parked == byFamily.end() || spawned == byFamily.end() || parked->second <= 0) continue;
        std::printf("  %2d threads: runJobs %9.0f ns, spawn+join %9.0f ns, ratio %.1fx\n", threads,
                    parked->second, spawned->second, spawned->second / parked->second);
    }
    benchmark::Shutdown();
    return 0;
}
