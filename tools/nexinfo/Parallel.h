// Splitting nexinfo's passes over big grids (statistics, projections) across the thread
// manager's threads: each job gets a contiguous range of items and its own slot for partial
// results, merged by the caller, so no job writes where another does.
#ifndef NEX_TOOLS_NEXINFO_PARALLEL_H
#define NEX_TOOLS_NEXINFO_PARALLEL_H

#include "core/threads/CirParallel.h"

#include <cstdint>
#include <functional>

namespace nexinfo {

/// Usage: n = jobs.plan(items, voxelsPerItem); size the partial results to n; then
/// jobs.run(body), where body(job, start, end) handles items start to end - 1 with job
/// index 0 to n - 1. Small amounts of work run on the calling thread as one job.
class RangeJobs : public CIRUtils::CirParallel
{
public:
    using Body = std::function<void(int job, int64_t start, int64_t end)>;

    RangeJobs() : CIRUtils::CirParallel(nullptr) {}

    int plan(int64_t items, int64_t voxelsPerItem)
    {
        mItems = items;
        mSerial = items < 2 || items * voxelsPerItem < kSerialBelow;
        if (mSerial) return 1;
        initThreads(-1);
        mSerial = numThreads <= 1;
        return mSerial ? 1 : numThreads;
    }

    void run(const Body& body)
    {
        if (mSerial) {
            body(0, 0, mItems);
            return;
        }
        mBody = &body;
        splitRange(mItems);
        runJobs(0);
        mBody = nullptr;
    }

    void process(CIRUtils::Job& job) override { (*mBody)(job.index, job.start, job.end); }
    const char* getName() override { return "MTNexInfoRanges"; }

private:
    /// Voxels below which threads cost more than they save.
    static constexpr int64_t kSerialBelow = 1 << 18;
    int64_t mItems = 0;
    bool mSerial = true;
    const Body* mBody = nullptr;
};

} // namespace nexinfo

#endif
