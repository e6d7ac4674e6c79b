#include "core/threads/WinThreadManager.h"

#include "core/platform/DebugOutput.h"
#include "core/platform/Event.h"
#include "core/threads/ThreadCount.h"
#include "core/util/CirArray.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace ZUtils {

namespace {

using nex::platform::CpuMask;
using nex::platform::Event;
using nex::platform::debugOutput;
using nex::platform::debugOutputf;

// Commands of a worker's queue.
constexpr int32_t kRunGroup = 0x1000;
constexpr int32_t kTerminate = 0x1001;
constexpr int32_t kRunSingle = 0x1002;

// Worker states.
constexpr int32_t kIdle = 0;
constexpr int32_t kBusy = 1;
constexpr int32_t kTerminated = 2;
constexpr int32_t kClaimed = 3;
constexpr int32_t kStarting = 4;

// How long terminateThreads waits for each thread.
constexpr int kTerminateWaitMs = 2000;
// Step of the waits of runThreads, so that a host's progress callback is served.
constexpr int kProgressStepMs = 200;

/// Every manager that exists, so that the pool stays reachable (and is not reported as
/// leaked) in programs that never destroy their manager.
struct LiveManagers
{
    std::mutex mutex;
    CIRUtils::CirArray<WinThreadManager*> list;
};

LiveManagers&
liveManagers()
{
    static LiveManagers* live = new LiveManagers; // never destroyed
    return *live;
}

/// Messages of our own containers' failures, with the text they were thrown with.
void
reportFailure(const char* what)
{
    debugOutputf("[WinThreadManager] %s\n", what);
}

struct CommandNode
{
    int32_t command = 0;
    CommandNode* next = nullptr;
};

/// The slot of the calling worker thread (of whichever manager); null elsewhere.
thread_local const void* tCurrentSlot = nullptr;

} // namespace

struct WinThreadManager::ThreadLatch
{
    std::atomic<int32_t> count{0};
    Event* event = nullptr; ///< manual reset, created on first use
    int32_t inUse = 0;
};

struct WinThreadManager::ThreadSlot
{
    // Group command (runThreads).
    MTThreadProcedure* groupProcedure = nullptr;
    int32_t* abortPointer = nullptr;
    int32_t progress = 0; ///< accessed atomically: the waiting caller sums it
    int32_t index = 0;
    std::atomic<int32_t> state{kStarting};
    ThreadLatch* latch = nullptr;
    int32_t groupSize = 1;
    WinThreadManager* manager = nullptr;
    // Single command (runProcedure).
    ThreadProcedure* singleProcedure = nullptr;
    int64_t singleArgument = 0;

    // Command queue, guarded by queueLock.
    std::mutex queueLock;
    CommandNode* queueHead = nullptr;
    CommandNode* queueTail = nullptr;
    CommandNode* freeNodes = nullptr;
    int queued = 0;
    ChunkedSequence<CommandNode, 100> nodes;
    Event wake{Event::kAutoReset};
    /// Set by the thread when it leaves its loop, so terminateThreads need not poll.
    Event terminated{Event::kManualReset};

    /// One reference for the registry, one for the thread; the last one out deletes.
    std::atomic<int32_t> refCount{2};

    // Settings the claimant prepares and the thread applies to itself before each command.
    bool lowPriority = false;
    int affinity = WinThreadManager::kKeepAffinity; ///< a node index, or one of the two kinds
    CpuMask nodeMask;
    CpuMask processMask;
};

WinThreadManager::WinThreadManager()
    : WinThreadManager(nex::platform::systemCpuTopology(), processThreadAffinityEnabled())
{
}

WinThreadManager::WinThreadManager(const nex::platform::CpuTopology& topology, bool affinityEnabled)
    : mTopology(topology), mAffinityEnabled(affinityEnabled)
{
    debugOutput("[WinThreadManager] Constructor.\n");
    LiveManagers& live = liveManagers();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.list.append(this);
}

WinThreadManager::~WinThreadManager()
{
    debugOutput("[WinThreadManager] Destructor.\n");
    terminateThreads(false);
    {
        std::lock_guard<std::mutex> lock(mLock);
        destroyLatches();
    }
    LiveManagers& live = liveManagers();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (int i = 0; i < live.list.size(); ++i) {
        if (live.list[i] == this) {
            live.list[i] = live.list[live.list.size() - 1];
            live.list.setSize(live.list.size() - 1, nullptr, true);
            break;
        }
    }
}

void
WinThreadManager::destroyLatches()
{
    for (auto c = mLatches.cursor(); c.valid(); c.next()) delete c->event;
    mLatches.clear();
}

bool
WinThreadManager::startThread(nex::platform::ThreadEntry entry, void* arg, size_t stackBytes)
{
    return nex::platform::startDetachedThread(entry, arg, stackBytes);
}

void
WinThreadManager::releaseSlot(ThreadSlot* slot)
{
    if (slot->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete slot;
}

void
WinThreadManager::enqueue(ThreadSlot* slot, int32_t command)
{
    {
        std::lock_guard<std::mutex> lock(slot->queueLock);
        CommandNode* node = slot->freeNodes;
        if (node != nullptr) {
            slot->freeNodes = node->next;
        } else {
            node = slot->nodes.emplace(); // may throw ExceptionMsg
        }
        node->command = command;
        node->next = nullptr;
        if (slot->queueTail != nullptr) {
            slot->queueTail->next = node;
        } else {
            slot->queueHead = node;
        }
        slot->queueTail = node;
        ++slot->queued;
    }
    slot->wake.set();
}

void
WinThreadManager::workerMain(void* p)
{
    ThreadSlot* slot = static_cast<ThreadSlot*>(p);
    // The thread's reference was taken by its creator, so the slot cannot go away even if
    // the manager is terminated before this thread got to run.
    tCurrentSlot = slot;
    slot->state.store(kClaimed, std::memory_order_release);

    int appliedPriority = -1; // unknown: a new thread inherits its creator's
    char appliedName[16] = "";
    auto nameThread = [&](const char* name) {
        if (name == nullptr || *name == '\0') return;
        if (std::strncmp(name, appliedName, sizeof(appliedName) - 1) == 0) return;
        std::strncpy(appliedName, name, sizeof(appliedName) - 1);
        appliedName[sizeof(appliedName) - 1] = '\0';
        nex::platform::setCurrentThreadName(name);
    };
    auto applySettings = [&] {
        const int priority = slot->lowPriority ? 1 : 0;
        if (priority != appliedPriority) {
            nex::platform::setCurrentThreadLowPriority(priority != 0);
            appliedPriority = priority;
        }
        const nex::platform::ThreadHandle self = nex::platform::currentThread();
        if (slot->affinity >= 0) {
            nex::platform::setThreadAffinity(self, slot->nodeMask);
        } else if (slot->affinity == WinThreadManager::kProcessAffinity) {
            // A single procedure runs on every processor of the process: undo a node
            // placement of an earlier run (ours or a job framework's).
            CpuMask current;
            if (nex::platform::getThreadAffinity(self, current) && current != slot->processMask) {
                nex::platform::setThreadAffinity(self, slot->processMask);
            }
        }
    };

    for (;;) {
        int32_t command = 0;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(slot->queueLock);
            if (slot->queued > 0) {
                CommandNode* node = slot->queueHead;
                slot->queueHead = node->next;
                if (slot->queueHead == nullptr) slot->queueTail = nullptr;
                node->next = slot->freeNodes;
                slot->freeNodes = node;
                --slot->queued;
                command = node->command;
                have = true;
            } else {
                slot->wake.reset();
            }
        }
        if (!have) {
            slot->wake.wait();
            continue;
        }

        if (command == kRunGroup) {
            slot->state.store(kBusy, std::memory_order_relaxed);
            applySettings();
            MTThreadProcedure* proc = slot->groupProcedure;
            int32_t* abort = slot->abortPointer;
            ThreadLatch* latch = slot->latch;
            if (__atomic_load_n(abort, __ATOMIC_ACQUIRE) == 0) {
                nameThread(proc->getName());
                proc->run(abort, &slot->progress, slot->index, slot->groupSize);
            }
            // Idle before the count-down: the caller may hand out this thread again as soon
            // as it sees the latch open, and must find it available.
            slot->state.store(kIdle, std::memory_order_release);
            if (latch->count.fetch_sub(1, std::memory_order_acq_rel) == 1) latch->event->set();
        } else if (command == kRunSingle) {
            slot->state.store(kBusy, std::memory_order_relaxed);
            applySettings();
            ThreadProcedure* proc = slot->singleProcedure;
            nameThread(proc->getName());
            proc->run(static_cast<int>(slot->singleArgument));
            slot->state.store(kIdle, std::memory_order_release);
        } else if (command == kTerminate) {
            debugOutputf("[WinThreadManager] Terminating thread %i\n", slot->index);
            slot->state.store(kTerminated, std::memory_order_release);
            slot->terminated.set();
            break;
        }
    }
    tCurrentSlot = nullptr;
    releaseSlot(slot);
    debugOutput("[WinThreadManager] Thread is terminating\n");
}

WinThreadManager::ThreadSlot*
WinThreadManager::acquireThread(ProgressCallback* progress)
{
    ThreadSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (auto c = mThreads.cursor(); c.valid(); c.next()) {
            int32_t expected = kIdle;
            if ((*c)->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
                return *c;
            }
        }
        slot = new (std::nothrow) ThreadSlot;
        if (slot == nullptr) throw ExceptionMsg("Could not allocate a thread slot");
        slot->manager = this;
        slot->processMask = mTopology.processMask;
        try {
            mThreads.append(slot);
        } catch (...) {
            delete slot;
            throw;
        }
    }
    const int stack = mStackSize.load(std::memory_order_relaxed);
    if (!startThread(workerMain, slot, stack > 0 ? static_cast<size_t>(stack) : 0)) {
        debugOutput("[WinThreadManager] Could not start a thread\n");
        // The registry keeps the dead slot (pools never shrink); nobody will claim it.
        slot->state.store(kTerminated, std::memory_order_release);
        slot->terminated.set();
        releaseSlot(slot); // the reference the thread would have held
        return nullptr;
    }
    if (progress != nullptr && progress->wantsUpdates() != 0) {
        while (slot->state.load(std::memory_order_acquire) == kStarting) {
            progress->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return slot;
}

WinThreadManager::ThreadLatch*
WinThreadManager::acquireLatch(int count)
{
    std::lock_guard<std::mutex> lock(mLock);
    ThreadLatch* latch = nullptr;
    for (auto c = mLatches.cursor(); c.valid(); c.next()) {
        if (c->inUse == 0) {
            latch = &*c;
            break;
        }
    }
    if (latch == nullptr) latch = mLatches.emplace();
    if (latch->event == nullptr) {
        latch->event = new (std::nothrow) Event(Event::kManualReset);
        if (latch->event == nullptr) throw ExceptionMsg("Could not allocate a latch event");
    }
    latch->inUse = 1;
    latch->count.store(count, std::memory_order_release);
    latch->event->reset();
    return latch;
}

void
WinThreadManager::prepareSettings(ThreadSlot* slot, int node)
{
    slot->lowPriority = mLowPriority.load(std::memory_order_relaxed) != 0;
    slot->affinity = node;
    if (node >= 0) slot->nodeMask = mNuma.nodes[node].mask;
}

int
WinThreadManager::runProcedure(ThreadProcedure* proc, int arg)
{
    if (proc == nullptr) return -1;
    ThreadSlot* slot = nullptr;
    try {
        slot = acquireThread(nullptr);
        if (slot == nullptr) return -1;
        slot->singleProcedure = proc;
        slot->singleArgument = arg;
        slot->groupProcedure = nullptr;
        slot->abortPointer = nullptr;
        __atomic_store_n(&slot->progress, 0, __ATOMIC_RELAXED);
        slot->latch = nullptr;
        slot->index = 0;
        slot->groupSize = 1;
        prepareSettings(slot, kProcessAffinity);
        enqueue(slot, kRunSingle);
        return 0;
    } catch (const ExceptionMsg& e) {
        reportFailure(e.what());
    } catch (const std::bad_alloc&) {
        reportFailure("Out of memory");
    }
    // The command could not be queued: give the claimed thread back.
    if (slot != nullptr) slot->state.store(kIdle, std::memory_order_release);
    return -1;
}

int
WinThreadManager::runThreads(int numThreads, MTThreadProcedure* proc, ProgressCallback* progress,
                             bool reportProgress)
{
    if (proc == nullptr) return 0;
    const int n = numThreads > 0 ? numThreads : defaultNumThreads();
    __atomic_store_n(&proc->abortCode, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&proc->progressBase, 0, __ATOMIC_RELEASE);
    if (progress != nullptr) {
        progress->message(0, 30000, "Setting up %i thread(s)\n", n);
        progress->begin();
    }

    ThreadLatch* latch = nullptr;
    CIRUtils::CirArray<ThreadSlot*> slots;
    try {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (!mNuma.built()) mNuma.build(mTopology, mAffinityEnabled);
        }
        latch = acquireLatch(n);
    } catch (const ExceptionMsg& e) {
        reportFailure(e.what());
    } catch (const std::bad_alloc&) {
        reportFailure("Out of memory");
    }
    if (latch == nullptr || !slots.setSize(n, nullptr, true)) {
        // Nothing to count down with: do the work here, in order.
        if (latch != nullptr) {
            std::lock_guard<std::mutex> lock(mLock);
            latch->count.store(0, std::memory_order_relaxed);
            latch->inUse = 0;
        }
        int32_t ownProgress = 0;
        for (int i = 0; i < n; ++i) {
            if (__atomic_load_n(&proc->abortCode, __ATOMIC_ACQUIRE) != 0) break;
            proc->run(&proc->abortCode, &ownProgress, i, n);
        }
        if (progress != nullptr) {
            progress->end();
            progress->message(0, 30000, "Threads completed\n");
            if (progress->wantsUpdates() != 0) progress->update();
        }
        return __atomic_load_n(&proc->abortCode, __ATOMIC_ACQUIRE);
    }

    // Hand out the threads. One that cannot be started is done by this thread afterwards,
    // so the result is complete even when the system refuses threads.
    NodePlacer placer(mNuma);
    CIRUtils::CirArray<int> local;
    for (int i = 0; i < n; ++i) {
        const int node = placer.next();
        ThreadSlot* slot = nullptr;
        try {
            slot = acquireThread(progress);
            if (slot != nullptr) {
                slot->groupProcedure = proc;
                slot->abortPointer = &proc->abortCode;
                __atomic_store_n(&slot->progress, 0, __ATOMIC_RELAXED);
                slot->latch = latch;
                slot->groupSize = n;
                slot->index = i;
                prepareSettings(slot, node);
                enqueue(slot, kRunGroup);
            }
        } catch (const ExceptionMsg& e) {
            reportFailure(e.what());
            if (slot != nullptr) slot->state.store(kIdle, std::memory_order_release);
            slot = nullptr;
        } catch (const std::bad_alloc&) {
            reportFailure("Out of memory");
            if (slot != nullptr) slot->state.store(kIdle, std::memory_order_release);
            slot = nullptr;
        }
        slots[i] = slot;
        if (slot == nullptr && !local.append(i)) {
            // Not even room to remember it: run it now.
            int32_t ownProgress = 0;
            if (__atomic_load_n(&proc->abortCode, __ATOMIC_ACQUIRE) == 0) {
                proc->run(&proc->abortCode, &ownProgress, i, n);
            }
            if (latch->count.fetch_sub(1, std::memory_order_acq_rel) == 1) latch->event->set();
        }
    }
    int32_t localProgress = 0;
    for (int i : local) {
        if (__atomic_load_n(&proc->abortCode, __ATOMIC_ACQUIRE) == 0) {
            proc->run(&proc->abortCode, &localProgress, i, n);
        }
        if (latch->count.fetch_sub(1, std::memory_order_acq_rel) == 1) latch->event->set();
    }

    while (latch->count.load(std::memory_order_acquire) > 0) {
        if (latch->event->wait(kProgressStepMs)) {
            // A worker of an earlier run of this latch may set it late; drop such a stale
            // signal (a real one is seen through the count on the next test).
            if (latch->count.load(std::memory_order_acquire) > 0) latch->event->reset();
            continue;
        }
        if (progress == nullptr) continue;
        if (progress->wantsUpdates() != 0) progress->update();
        if (reportProgress) {
            int sum = __atomic_load_n(&proc->progressBase, __ATOMIC_RELAXED) +
                      __atomic_load_n(&localProgress, __ATOMIC_RELAXED);
            for (ThreadSlot* slot : slots) {
                if (slot != nullptr) sum += __atomic_load_n(&slot->progress, __ATOMIC_RELAXED);
            }
            progress->setProgress(sum);
        }
        const int abort = progress->checkAbort();
        if (abort != 0) __atomic_store_n(&proc->abortCode, abort, __ATOMIC_RELEASE);
    }

    {
        std::lock_guard<std::mutex> lock(mLock);
        latch->inUse = 0;
    }
    if (progress != nullptr) {
        progress->end();
        progress->message(0, 30000, "Threads completed\n");
        if (progress->wantsUpdates() != 0) progress->update();
    }
    return __atomic_load_n(&proc->abortCode, __ATOMIC_ACQUIRE);
}

void
WinThreadManager::setLowPriority(int flag)
{
    mLowPriority.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
}

void
WinThreadManager::setStackSize(int bytes)
{
    mStackSize.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

int
WinThreadManager::getThreadIndex()
{
    const ThreadSlot* slot = static_cast<const ThreadSlot*>(tCurrentSlot);
    if (slot == nullptr || slot->manager != this) return -1;
    return slot->index;
}

void
WinThreadManager::terminateThreads(bool force)
{
    (void)force; // a thread cannot be killed safely here; a stuck one is left detached
    CIRUtils::CirArray<ThreadSlot*> slots;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!slots.setSize(mThreads.size(), nullptr, true)) {
            debugOutput("[WinThreadManager] Could not list the threads to terminate\n");
            return;
        }
        int i = 0;
        for (auto c = mThreads.cursor(); c.valid(); c.next()) slots[i++] = *c;
        mThreads.clear();
    }
    debugOutputf("[WinThreadManager] Terminating %i threads\n", slots.size());

    int stragglers = 0;
    for (ThreadSlot* slot : slots) {
        bool queued = true;
        if (slot->state.load(std::memory_order_acquire) != kTerminated) {
            try {
                enqueue(slot, kTerminate);
            } catch (const ExceptionMsg& e) {
                reportFailure(e.what());
                queued = false;
            }
        }
        debugOutput("[WinThreadManager] Waiting for ZGL thread to finish...\n");
        if (queued) slot->terminated.wait(kTerminateWaitMs);
        if (slot->state.load(std::memory_order_acquire) != kTerminated) {
            debugOutput("[WinThreadManager] Thread did not terminate for the timeout interval\n");
            ++stragglers;
        }
        releaseSlot(slot); // a thread still running keeps its own reference
    }

    {
        std::lock_guard<std::mutex> lock(mLock);
        // A thread still running a group command may yet count down its latch: keep the
        // latches then (they are reused by later runs).
        if (stragglers == 0) destroyLatches();
    }
    debugOutput("[WinThreadManager] All threads terminated\n");
}

int
WinThreadManager::threadCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mThreads.size();
}

int
WinThreadManager::idleThreadCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    int n = 0;
    for (auto c = mThreads.cursor(); c.valid(); c.next()) {
        n += (*c)->state.load(std::memory_order_acquire) == kIdle;
    }
    return n;
}

NumaTopology
WinThreadManager::numaTopology()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNuma;
}

} // namespace ZUtils
