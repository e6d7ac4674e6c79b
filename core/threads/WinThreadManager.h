// The system's default thread manager: a growing pool of worker threads, each with its own
// command queue, that sleep on an event until work arrives.
#ifndef NEX_CORE_THREADS_WINTHREADMANAGER_H
#define NEX_CORE_THREADS_WINTHREADMANAGER_H

#include "core/api/ThreadManager.h"
#include "core/platform/CpuTopology.h"
#include "core/platform/Thread.h"
#include "core/threads/ChunkedSequence.h"
#include "core/threads/NumaTopology.h"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace ZUtils {

class WinThreadManager : public ThreadManager
{
public:
    /// A manager for this machine: its NUMA table comes from the system topology when
    /// thread affinity is enabled ("ZEDA_USE_THREAD_AFFINITY").
    WinThreadManager();
    /// A manager that sees the given machine instead (tests, and hosts that restrict it).
    WinThreadManager(const nex::platform::CpuTopology& topology, bool affinityEnabled);
    /// Ends all worker threads (see terminateThreads). Not virtual: destroy a manager as a
    /// WinThreadManager.
    ~WinThreadManager();

    WinThreadManager(const WinThreadManager&) = delete;
    WinThreadManager& operator=(const WinThreadManager&) = delete;

    void terminateThreads(bool force) override;
    int runThreads(int numThreads, MTThreadProcedure* proc, ProgressCallback* progress,
                   bool reportProgress) override;
    void setLowPriority(int flag) override;
    int runProcedure(ThreadProcedure* proc, int arg) override;
    void setStackSize(int bytes) override;
    int getThreadIndex() override;

    /// Registered worker threads, in any state.
    int threadCount();
    /// Registered worker threads waiting for work.
    int idleThreadCount();
    /// The NUMA node table (empty and not built before the first runThreads).
    NumaTopology numaTopology();

protected:
    /// Starts one worker thread; false when the system cannot. Tests replace it to see how
    /// the manager copes with a refused thread.
    virtual bool startThread(nex::platform::ThreadEntry entry, void* arg, size_t stackBytes);

private:
    /// Affinity of a worker's next command besides a node index.
    static constexpr int kKeepAffinity = -1;     ///< a group run without NUMA placement
    static constexpr int kProcessAffinity = -2;  ///< a single procedure: every CPU of the process

    struct ThreadSlot;
    struct ThreadLatch;

    static void workerMain(void* slot);
    static void releaseSlot(ThreadSlot* slot);
    static void enqueue(ThreadSlot* slot, int32_t command);

    /// Claims an idle worker or starts a new one; null when no thread could be started.
    ThreadSlot* acquireThread(ProgressCallback* progress);
    ThreadLatch* acquireLatch(int count);
    /// Prepares the worker's priority and its affinity: a NUMA node (node >= 0), the whole
    /// process (kProcessAffinity) or unchanged (kKeepAffinity).
    void prepareSettings(ThreadSlot* slot, int node);
    void destroyLatches();

    NumaTopology mNuma;
    ChunkedSequence<ThreadSlot*, 10> mThreads;
    ChunkedSequence<ThreadLatch, 10> mLatches;
    std::mutex mLock;
    std::atomic<int> mLowPriority{0};
    std::atomic<int> mStackSize{0};

    nex::platform::CpuTopology mTopology;
    bool mAffinityEnabled;
};

} // namespace ZUtils

#endif
