// The console table of Google Benchmark, plus the real time per iteration of every run (the
// median when the runs are repeated), so that a benchmark program can print ratios measured
// in the same run after the table.
#ifndef NEX_BENCH_COMMON_RATIOREPORTER_H
#define NEX_BENCH_COMMON_RATIOREPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace nexbench {

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = run.run_name.str();
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            // A median replaces the single runs of its benchmark.
            if (median || medians.count(name) == 0) times[name] = ns;
            if (median) medians[name] = true;
        }
    }

    /// Nanoseconds per iteration of the named run, or 0.
    double time(const std::string& name) const
    {
        const auto it = times.find(name);
        return it == times.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> times;
    std::map<std::string, bool> medians;
};

} // namespace nexbench

#endif
