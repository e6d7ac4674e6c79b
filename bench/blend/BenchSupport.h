// What the blending benchmarks share: the thread manager with a chosen number of jobs, the
// blended frame of two frames with its channels allocated and touched, and a reporter that
// keeps each case's fastest run for the ratios printed after the table.
#ifndef NEX_BENCH_BLEND_BENCHSUPPORT_H
#define NEX_BENCH_BLEND_BENCHSUPPORT_H

#include "core/blend/BlendFrames.h"
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace nexbench {

/// Parallel objects made from now on get `jobs` jobs on the global thread manager.
inline void
useJobs(int jobs)
{
    // Like the converter's: made once and never destroyed.
    static ZUtils::WinThreadManager* manager = [] {
        auto* m = new ZUtils::WinThreadManager;
        CIRUtils::setGlobalThreadManager(m);
        return m;
    }();
    (void)manager;
    ZUtils::setDefaultNumThreads(jobs);
}

/// Sizes dest as the blend of A and B (grid filled in) and gives it the channels, allocated
/// and touched once, so that the timed passes do not pay for page faults.
inline void
prepareBlendedFrame(CirrexFrameData& A, CirrexFrameData& B, const int* channels, int count, CirrexFrameData& dest,
                    GridCorrespondence& grid)
{
    correspondGrids(A, B, grid);
    std::memcpy(dest.resolution, grid.resolution, sizeof(dest.resolution));
    for (int i = 0; i < count; ++i) {
        ChannelSlot& slot = dest.channelSlots[channels[i]];
        slot.makeDense(dest.resolution);
        std::memset(slot.store->values.data, 1, static_cast<size_t>(dest.voxelCount()) * 4);
        slot.loaded = true;
    }
}

/// The console table, plus the real time in milliseconds of each case's fastest repetition
/// (the machine is shared, and other work only ever adds time), by family and argument.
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
            const double ms = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            double& best = mTimes[name.substr(0, slash)][std::atoi(name.c_str() + slash + 1)];
            if (best == 0 || ms < best) best = ms;
        }
    }

    /// The fastest time of a case, 0 when it did not run.
    double at(const std::string& family, int arg) const
    {
        const auto f = mTimes.find(family);
        if (f == mTimes.end()) return 0;
        const auto a = f->second.find(arg);
        return a == f->second.end() ? 0 : a->second;
    }

private:
    std::map<std::string, std::map<int, double>> mTimes;
};

} // namespace nexbench

#endif
