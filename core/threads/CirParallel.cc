#include "core/threads/CirParallel.h"

#include "core/platform/DebugOutput.h"
#include "core/threads/ThreadCount.h"
#include "core/util/Report.h"

#include <mutex>
#include <new>

namespace CIRUtils {

namespace {

using nex::platform::Event;

// How long a job's destructor waits for its loop to end before saying so.
constexpr int kQuitWaitMs = 100;
// Step of the waits of a run that has a progress callback to feed.
constexpr int kProgressStepMs = 10;
// How long a job watches for its next go signal, and the caller for the jobs' done signals,
// before sleeping. Runs often follow each other closely (the passes of one decode); a
// sleeping thread costs a kernel wake-up, which is several times the price of a short run.
constexpr int kSpinMicros = 50;

/// Guards the registry of live objects. Created on first use (thread-safely) and never
/// destroyed: objects may be destroyed by static destructors or by threads still running.
std::mutex&
registryLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

/// Every live CirParallel in construction order; null when there is none.
CirArray<CirParallel*>* gRegistry = nullptr;

std::atomic<ZUtils::ThreadManager*> gGlobalManager{nullptr};
std::atomic<int> gSetCount{0};

} // namespace

struct Job::Events
{
    Event go{Event::kManualReset};
    Event quit{Event::kAutoReset, go}; // shares go's lock: the loop waits for either
    Event done{Event::kAutoReset};
    Event exited{Event::kAutoReset};

    Events()
    {
        go.setSpinMicros(kSpinMicros);
        done.setSpinMicros(kSpinMicros);
    }
};

// ---------------------------------------------------------------------------------------
// Job

Job::Job() : mEvents(std::make_shared<Events>()) {}

Job::~Job()
{
    delete next;
    next = nullptr;
    if (!mLaunched) return;
    mEvents->quit.set();
    if (!mEvents->exited.wait(kQuitWaitMs)) {
        const char* ownerName = owner != nullptr && owner->name != nullptr ? owner->name : "";
        report("[ERROR] Job of %s did not exit properly!\n", ownerName);
        // The loop keeps its own reference to the events and leaves as soon as it runs.
    }
}

const char*
Job::getName()
{
    return owner != nullptr ? owner->getName() : "MTJobWithoutOwner";
}

void
Job::run(int threadIndex)
{
    // From the exited signal on, this object may be gone: the loop uses only this reference.
    const std::shared_ptr<Events> events = mEvents;
    if (owner != nullptr) {
        CirParallel* o = owner;
        if (threadIndex >= 0 && threadIndex < o->threadHandles.size()) {
            o->threadHandles[threadIndex] = nex::platform::currentThread();
        }
        const int32_t started = o->startedCount.fetch_add(1) + 1;
        if (started == o->mStartTarget.load()) o->allStartedEvent.set();
    }
    for (;;) {
        if (Event::waitAny(events->go, events->quit) != 0) {
            events->exited.set();
            return;
        }
        events->go.reset();
        if (owner != nullptr) {
            if (owner->holder != nullptr) {
                owner->holder->process(*this);
            } else {
                owner->process(*this);
            }
        }
        events->done.set();
    }
}

// ---------------------------------------------------------------------------------------
// CirParallel

CirParallel::CirParallel(ZUtils::ThreadManager* manager_) : manager(manager_)
{
    arriveEvent.setSpinMicros(kSpinMicros);
    leaveEvent.setSpinMicros(kSpinMicros);
    std::lock_guard<std::mutex> lock(registryLock());
    if (gRegistry == nullptr) gRegistry = new (std::nothrow) CirArray<CirParallel*>;
    if (gRegistry == nullptr || !gRegistry->append(this)) {
        report("[ERROR] CirParallel could not be registered\n");
    }
}

CirParallel::~CirParallel()
{
    threadHandles.release();
    // Leave the registry before ending the jobs, so that a release of the global manager on
    // another thread cannot end them a second time.
    {
        std::lock_guard<std::mutex> lock(registryLock());
        bool found = false;
        if (gRegistry != nullptr) {
            const int n = gRegistry->size();
            for (int i = 0; i < n; ++i) {
                if ((*gRegistry)[i] != this) continue;
                for (int j = i + 1; j < n; ++j) (*gRegistry)[j - 1] = (*gRegistry)[j];
                gRegistry->setSize(n - 1, nullptr, true);
                found = true;
                break;
            }
        }
        if (!found) report("[ERROR] Job not found when deleting!\n");
        if (gRegistry != nullptr && gRegistry->empty()) {
            delete gRegistry;
            gRegistry = nullptr;
        }
    }
    deleteJobs();
    numThreads = 0;
    manager = nullptr;
    delete holder;
    holder = nullptr;
}

void
CirParallel::process(Job& job)
{
    (void)job;
}

const char*
CirParallel::getName()
{
    return "CirParallel";
}

int
CirParallel::isAborted()
{
    if (abortFlag.load() != 0) return 1;
    if (progress != nullptr && progress->checkAbort() != 0) return 1;
    return 0;
}

Job*
CirParallel::createJob()
{
    return new (std::nothrow) Job;
}

int
CirParallel::getDefaultNumThreads()
{
    return ZUtils::defaultNumThreads();
}

void
CirParallel::deleteJobs()
{
    Job* list = jobs;
    jobs = nullptr;
    delete list;
    mThreaded = false;
}

void
CirParallel::initThreads(int threads, NumaTopology* topology, CirArray<bool>* enabledNodes)
{
    if (manager == nullptr) manager = globalThreadManager();
    if (manager == nullptr) {
        nex::platform::debugOutput("Using CirParallel without a thread manager. The code will run "
                                   "in single threaded mode.\n");
        nex::platform::debugOutputf("Please check the %s implementation.\n", getName());
        report("[WARNING] Using CirParallel without a thread manager. The code will run in single "
               "threaded mode.\n");
        if (threads != -1) {
            nex::platform::debugOutput(
                "Using CirParallel without threadManager with 'threads' != -1!When the thread "
                "manager is missing 'threads' value is FORCED to 1.This may BREAK YOUR code!\n");
        }
        threads = 1;
    } else if (threads == -1) {
        threads = getDefaultNumThreads();
    }
    if (threads < 1) threads = 1;

    // Unchanged count: keep the jobs, unless they run in the other mode than the manager
    // now asks for (made single-threaded before a manager appeared, or threads refused).
    if (jobs != nullptr && threads == numThreads && mThreaded == (manager != nullptr)) {
        placeThreads(topology, enabledNodes);
        return;
    }

    deleteJobs();
    name = getName();
    if (manager != nullptr) manager->setLowPriority(1);
    numThreads = threads;
    threadHandles.setSize(0, nullptr, true);
    if (manager != nullptr) {
        const nex::platform::ThreadHandle none{};
        if (!threadHandles.setSize(threads, &none, true)) {
            report("[ERROR] %s: no memory for %d thread handles\n", name, threads);
        }
    }

    const int started = launchJobs(threads);
    if (manager != nullptr && started > 0) {
        mThreaded = true;
        placeThreads(topology, enabledNodes);
    }
    startedCount.store(0);
    allStartedEvent.reset();
}

int
CirParallel::launchJobs(int threads)
{
    startedCount.store(0);
    mStartTarget.store(threads);
    allStartedEvent.reset();

    Job** tail = &jobs;
    int created = 0;
    int launched = 0;
    for (int i = 0; i < threads; ++i) {
        Job* job = createJob();
        if (job == nullptr) break;
        job->owner = this;
        job->index = i;
        job->next = nullptr;
        *tail = job;
        tail = &job->next;
        ++created;
        if (manager != nullptr) {
            if (manager->runProcedure(job, i) != 0) break;
            job->mLaunched = true;
            ++launched;
        }
    }
    if (manager == nullptr) {
        if (created < threads) {
            report("[ERROR] %s: could create only %d of %d jobs\n", name, created, threads);
            numThreads = created;
        }
        return 0;
    }

    if (launched < threads) {
        // Fewer threads than asked for: wait for those that did start, then keep only their
        // jobs (the bodies divide the work by numThreads, so the results stay complete).
        mStartTarget.store(launched);
    }
    while (startedCount.load() < launched) allStartedEvent.wait();
    if (launched == threads) return launched;

    report("[ERROR] %s: could start only %d of %d job threads\n", name, launched, threads);
    Job** cut = &jobs;
    for (int i = 0; i < launched; ++i) cut = &(*cut)->next;
    Job* rest = *cut;
    *cut = nullptr;
    delete rest; // never launched: nothing to wait for
    if (launched > 0) {
        numThreads = launched;
        threadHandles.setSize(launched, nullptr, true);
        return launched;
    }
    // No thread at all: one job on the calling thread until a later initThreads retries.
    threadHandles.setSize(0, nullptr, true);
    numThreads = 0;
    Job* job = createJob();
    if (job != nullptr) {
        job->owner = this;
        job->index = 0;
        jobs = job;
        numThreads = 1;
    }
    return 0;
}

void
CirParallel::placeThreads(NumaTopology* topology, CirArray<bool>* enabledNodes)
{
    if (topology == nullptr || enabledNodes == nullptr || !mThreaded) return;
    if (!topology->placesThreads()) return;
    ZUtils::NodePlacer placer(*topology, enabledNodes);
    for (int i = 0; i < numThreads && i < threadHandles.size(); ++i) {
        const int node = placer.next();
        if (node < 0) break;
        nex::platform::setThreadAffinity(threadHandles[i], topology->nodes[node].mask);
    }
}

void
CirParallel::splitRange(int64_t total)
{
    if (jobs == nullptr) initThreads(-1);
    const int64_t n = numThreads;
    int64_t i = 1;
    int64_t previousEnd = 0;
    for (Job* job = jobs; job != nullptr; job = job->next, ++i) {
        // 128-bit product: huge totals must not overflow on their way to the quotient.
        const int64_t end =
            i >= n ? total : static_cast<int64_t>(static_cast<__int128>(total) * i / n);
        job->start = previousEnd;
        job->end = end;
        job->count = end - previousEnd;
        previousEnd = end;
    }
}

void
CirParallel::beginRun(ProgressCallback* progress_)
{
    progress = progress_;
    progressCounter.store(0);
    abortFlag.store(0);
    barrierCount.store(0);
    // An aborted run leaves the barrier's arrive event set; the next run must not pass
    // through it.
    arriveEvent.reset();
    leaveEvent.reset();
}

void
CirParallel::waitForJobs()
{
    for (Job* job = jobs; job != nullptr; job = job->next) {
        if (progress == nullptr) {
            job->mEvents->done.wait();
            continue;
        }
        while (!job->mEvents->done.wait(kProgressStepMs)) {
            progress->setProgress(progressCounter.load());
            progress->update();
        }
    }
}

void
CirParallel::runJobs(int pass, ProgressCallback* progress_)
{
    delete holder;
    holder = nullptr;
    beginRun(progress_);
    for (Job* job = jobs; job != nullptr; job = job->next) {
        job->pass = pass;
        if (mThreaded) {
            job->mEvents->done.reset();
            job->mEvents->go.set();
        } else {
            process(*job);
        }
    }
    if (mThreaded) waitForJobs();
}

void
CirParallel::runJobsWithHolder(ProgressCallback* progress_)
{
    beginRun(progress_);
    for (Job* job = jobs; job != nullptr; job = job->next) {
        if (mThreaded) {
            job->mEvents->done.reset();
            job->mEvents->go.set();
        } else if (holder != nullptr) {
            holder->process(*job);
        }
    }
    if (mThreaded) waitForJobs();
}

void
CirParallel::setHolder(TMTJobProcHolderInterface* holder_)
{
    if (holder_ == holder) return;
    delete holder;
    holder = holder_;
}

int
CirParallel::barrier()
{
    if (barrierCount.fetch_add(1) + 1 == numThreads) {
        leaveEvent.reset();
        arriveEvent.set();
    }
    arriveEvent.wait();
    if (isAborted()) return 1;
    if (barrierCount.fetch_sub(1) == 1) {
        arriveEvent.reset();
        leaveEvent.set();
    }
    leaveEvent.wait();
    return 0;
}

// ---------------------------------------------------------------------------------------
// The global manager

ZUtils::ThreadManager*
globalThreadManager()
{
    return gGlobalManager.load();
}

bool
setGlobalThreadManager(ZUtils::ThreadManager* manager)
{
    gSetCount.fetch_add(1);
    ZUtils::ThreadManager* installed = gGlobalManager.load();
    if (installed == nullptr) {
        gGlobalManager.store(manager);
        return false;
    }
    if (installed == manager) return true;
    if (manager != nullptr) {
        report("[ERROR] A different thread manager was set from the one already in use by this "
               "DLL!\n");
    }
    return false;
}

void
releaseGlobalThreadManager()
{
    const int count = gSetCount.fetch_sub(1) - 1;
    if (count < 0) {
        report("[ERROR] More releases than sets of the global thread manager!\n");
        // Back to "nothing installed": a surplus release must not make the next set/release
        // pair leave its manager installed (and dangling once the host destroys it).
        gSetCount.store(0);
        return;
    }
    if (count > 0) return;
    gGlobalManager.store(nullptr);
    std::lock_guard<std::mutex> lock(registryLock());
    if (gRegistry == nullptr) return;
    for (CirParallel* p : *gRegistry) {
        p->deleteJobs();
        p->threadHandles.setSize(0, nullptr, true);
        p->numThreads = 0;
        p->manager = nullptr;
    }
}

} // namespace CIRUtils
