// The thread-pool interface shared with hosts and plug-ins.
//
// Hosts, plug-ins and this library hold the same manager object and call it through these
// virtual tables, so the order of the virtual operations below is fixed: never reorder,
// insert or remove one. The interfaces have no virtual destructors; an object is destroyed
// through its own class (the destructors here are protected to make that a compile error).
//
// This header is installed for hosts: it includes only standard headers.
#ifndef NEX_CORE_API_THREADMANAGER_H
#define NEX_CORE_API_THREADMANAGER_H

#include <cstdint>

/// Work run on several threads at once by ThreadManager::runThreads.
class MTThreadProcedure
{
public:
    /// Added to the threads' counters when progress is reported. Set to 0 by runThreads.
    int32_t progressBase = 0;
    /// Non-zero asks the threads to stop. Set to 0 by runThreads; a run that is aborted
    /// returns the value stored here.
    int32_t abortCode = 0;

    /// Runs the share of thread threadIndex of numThreads. The body should look at *abort
    /// now and then and stop when it is non-zero, and add its progress to *progress.
    /// Both are written by one thread and read by another: access them atomically.
    virtual void run(int32_t* abort, int32_t* progress, int threadIndex, int numThreads) = 0;
    /// Name given to the running thread for debuggers; null for none.
    virtual const char* getName() = 0;

protected:
    ~MTThreadProcedure() = default;
};

/// Supplied by the caller of runThreads to follow and steer a run. The manager calls only
/// the operations below; the defaults do nothing, so a host overrides what it needs.
class ProgressCallback
{
public:
    /// Receives the procedure's progress base plus the progress counters of all its threads.
    virtual void setProgress(int value) { (void)value; }
    /// Non-zero requests an abort; the value becomes the run's abort code.
    virtual int checkAbort() { return 0; }
    /// Non-zero makes the manager keep calling update() while the caller waits.
    virtual int wantsUpdates() { return 0; }
    /// Called periodically while the caller waits (when wantsUpdates() is non-zero).
    virtual void update() {}
    /// A printf-style status message. The manager passes 0 as kind and 30000 as
    /// displayMs (a plain message, shown for 30 seconds).
    virtual void message(int kind, int displayMs, const char* format, ...)
    {
        (void)kind;
        (void)displayMs;
        (void)format;
    }
    /// Called once when the threads are about to be set to work.
    virtual void begin() {}
    /// Called once when all threads have finished.
    virtual void end() {}

protected:
    ~ProgressCallback() = default;
};

namespace ZUtils {

using ::MTThreadProcedure;
using ::ProgressCallback;

/// Work run once on one manager thread by ThreadManager::runProcedure.
class ThreadProcedure
{
public:
    /// Runs the procedure; arg is the value given to runProcedure.
    virtual void run(int arg) = 0;
    /// Name given to the running thread for debuggers; null for none.
    virtual const char* getName() = 0;
    virtual ~ThreadProcedure() = default;
};

/// The thread pool. Threads are created on demand and reused once idle.
class ThreadManager
{
public:
    /// Ends every worker thread; the manager stays usable and creates new threads on demand.
    /// A thread that does not finish within 2 seconds is reported and left running (force
    /// cannot end it on this platform). Must not run while work is being submitted.
    virtual void terminateThreads(bool force) = 0;

    /// Runs proc on numThreads threads at once (0: the default thread count) and returns
    /// when all have finished. progress may be null; with reportProgress the summed progress
    /// is handed to it while waiting. Returns the procedure's abort code.
    virtual int runThreads(int numThreads, MTThreadProcedure* proc, ProgressCallback* progress,
                           bool reportProgress) = 0;

    /// Non-zero: threads given work from now on run at below-normal priority; zero: normal.
    virtual void setLowPriority(int flag) = 0;

    /// Starts proc->run(arg) on a worker thread and returns at once. Returns 0 when it was
    /// started, non-zero when no thread could be started (proc is then not run).
    virtual int runProcedure(ThreadProcedure* proc, int arg) = 0;

    /// Stack size in bytes of threads created from now on; 0: the system's default.
    virtual void setStackSize(int bytes) = 0;

    /// On a worker thread: its index in its current group run (0 inside runProcedure work);
    /// -1 on any other thread, including workers of other managers.
    virtual int getThreadIndex() = 0;

protected:
    ~ThreadManager() = default;
};

} // namespace ZUtils

#endif
