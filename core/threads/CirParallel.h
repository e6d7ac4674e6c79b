// The parallel-for framework: a CirParallel owns one Job per thread, parks each job's loop
// on a thread of a ThreadManager once, and wakes the jobs for every run.
//
// A derived class overrides process(), which runs once per job and run:
//
//     struct MTScale : CIRUtils::CirParallel {
//         void process(CIRUtils::Job& job) override {
//             for (int64_t i = job.start; i < job.end; ++i) data[i] *= factor;
//         }
//         const char* getName() override { return "MTScale"; }
//         float* data; float factor;
//     };
//     MTScale s; s.data = ...; s.factor = 2;
//     s.initThreads(-1);
//     s.splitRange(n);
//     s.runJobs(0);         // returns when every job is done; its writes are visible here
//
// Without a thread manager (none given and no global one installed) the same jobs run one
// after another on the calling thread.
#ifndef NEX_CORE_THREADS_CIRPARALLEL_H
#define NEX_CORE_THREADS_CIRPARALLEL_H

#include "core/api/ThreadManager.h"
#include "core/platform/Event.h"
#include "core/platform/Thread.h"
#include "core/threads/NumaTopology.h"
#include "core/util/CirArray.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace CIRUtils {

using ZUtils::NumaTopology;

class CirParallel;

/// One job of a CirParallel: a range of items and the loop that runs the owner's body on a
/// manager thread.
class Job : public ZUtils::ThreadProcedure
{
public:
    Job();
    /// Deletes the rest of the list first (so deleting job 0 deletes all, last first), then
    /// ends this job's thread loop.
    ~Job() override;

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    /// The thread loop: waits for the owner's go signal, runs the body, reports done, until
    /// told to quit. threadIndex is the job index.
    void run(int threadIndex) override;
    /// The owner's name (asked afresh), or "MTJobWithoutOwner".
    const char* getName() override;

    int64_t start = 0; ///< first item of the job's range
    int64_t count = 1; ///< end - start
    int64_t end = 0;   ///< one past the last item
    int32_t pass = 0;  ///< pass number of the current run
    int32_t index = 0; ///< 0 to owner->numThreads - 1
    CirParallel* owner = nullptr;
    Job* next = nullptr; ///< owned

private:
    friend class CirParallel;
    struct Events;

    /// Shared with the running loop, which keeps them alive: a loop that is slow to see the
    /// quit signal can never touch freed events.
    std::shared_ptr<Events> mEvents;
    /// Whether run() was handed to a manager thread.
    bool mLaunched = false;
};

/// Redirects the body of runJobsWithHolder to another object.
class TMTJobProcHolderInterface
{
public:
    virtual ~TMTJobProcHolderInterface() = default;
    virtual void process(Job& job) = 0;
};

/// Calls (object->*method)(job); does nothing without an object.
template <class T>
class TMTJobProcHolder : public TMTJobProcHolderInterface
{
public:
    using Method = void (T::*)(Job&);

    TMTJobProcHolder(T* object_ = nullptr, Method method_ = nullptr)
        : object(object_), method(method_)
    {
    }

    void process(Job& job) override
    {
        if (object != nullptr && method != nullptr) (object->*method)(job);
    }

    T* object;
    Method method;
};

class CirParallel
{
public:
    /// manager null: use the global manager (taken by initThreads).
    explicit CirParallel(ZUtils::ThreadManager* manager = nullptr);
    /// Ends the job threads and leaves the registry of live objects.
    virtual ~CirParallel();

    CirParallel(const CirParallel&) = delete;
    CirParallel& operator=(const CirParallel&) = delete;

    /// The job body. The base does nothing.
    virtual void process(Job& job);
    /// Name for diagnostics and for the job threads. The base returns "CirParallel".
    virtual const char* getName();
    /// 1 when abortFlag is set or the progress callback asks to abort; it stores nothing.
    virtual int isAborted();
    /// A new job (null when it cannot be allocated).
    virtual Job* createJob();
    /// The process's default thread count.
    virtual int getDefaultNumThreads();

    /// Creates the jobs and parks each on a manager thread. threads: -1 for the default
    /// count, else a positive count (below 1 counts as 1). Cheap when the count is unchanged:
    /// then only the NUMA placement is applied. Placement needs both topology and
    /// enabledNodes and a topology with more than one node.
    void initThreads(int threads, NumaTopology* topology = nullptr,
                     CirArray<bool>* enabledNodes = nullptr);
    /// Gives each job a contiguous share of items 0 to total - 1 (the last job ends at
    /// total). Initialises the jobs first if there are none.
    void splitRange(int64_t total);
    /// Runs process() on every job with the pass number; returns when all have finished.
    /// Deletes an installed holder first.
    void runJobs(int pass, ProgressCallback* progress = nullptr);
    /// As runJobs, but runs the installed holder's body and leaves the pass numbers alone.
    void runJobsWithHolder(ProgressCallback* progress = nullptr);
    /// Deletes the installed holder and installs holder (owned from now on).
    void setHolder(TMTJobProcHolderInterface* holder);
    /// Called by job bodies: all jobs of the run meet here. 1 when the run is aborted.
    int barrier();

    std::atomic<int32_t> progressCounter{0};   ///< progress of the current run
    int32_t numThreads = 0;                    ///< jobs created by the last initThreads
    TMTJobProcHolderInterface* holder = nullptr; ///< owned
    ProgressCallback* progress = nullptr;      ///< of the current run, not owned
    std::atomic<int32_t> abortFlag{0};         ///< non-zero: the run is aborted
    nex::platform::Event arriveEvent{nex::platform::Event::kManualReset};
    nex::platform::Event leaveEvent{nex::platform::Event::kManualReset};
    std::atomic<int32_t> barrierCount{0};
    const char* name = nullptr;                ///< getName() cached by initThreads
    Job* jobs = nullptr;                       ///< owned list, job 0 first
    CirArray<nex::platform::ThreadHandle> threadHandles; ///< thread of each job
    ZUtils::ThreadManager* manager = nullptr;  ///< not owned
    std::atomic<int32_t> startedCount{0};      ///< jobs whose loop has started
    nex::platform::Event allStartedEvent{nex::platform::Event::kAutoReset};

private:
    friend class Job;
    friend void releaseGlobalThreadManager();

    void deleteJobs();
    /// Parks the jobs on manager threads; returns how many were started.
    int launchJobs(int threads);
    void placeThreads(NumaTopology* topology, CirArray<bool>* enabledNodes);
    void beginRun(ProgressCallback* progress);
    void waitForJobs();

    /// Jobs whose loop start completes initThreads' wait.
    std::atomic<int32_t> mStartTarget{0};
    /// Whether the jobs are parked on manager threads (else they run on the caller).
    bool mThreaded = false;
};

/// Installs manager as the global manager of every CirParallel without one of its own.
/// Sets are counted; an installed manager is never replaced. Returns true only when manager
/// is already the global manager.
bool setGlobalThreadManager(ZUtils::ThreadManager* manager);

/// Counts one release; the last one uninstalls the global manager and detaches every live
/// CirParallel from its manager (its jobs end; a later initThreads starts over).
void releaseGlobalThreadManager();

/// The installed global manager, or null.
ZUtils::ThreadManager* globalThreadManager();

} // namespace CIRUtils

#endif
