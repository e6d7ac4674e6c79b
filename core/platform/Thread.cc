/*
 * Wraps pthreads and Linux calls to start detached threads and to set the name, nice priority and
 * CPU affinity of threads. A heap StartBlock carries entry and arg to the new thread, which frees
 * it. Lowered priority is measured from the process's nice value, read once and cached. CpuMask
 * and cpu_set_t are converted bit by bit, up to the smaller of their two sizes.
 */
#include "core/platform/Thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nex {
namespace platform {

namespace {

struct StartBlock
{
    ThreadEntry entry;
    void* arg;
};

void*
threadMain(void* p)
{
    // The block is copied and freed before entry runs, so it is released even if entry never
    // returns.
    StartBlock block = *static_cast<StartBlock*>(p);
    delete static_cast<StartBlock*>(p);
    block.entry(block.arg);
    return nullptr;
}

/// The nice value of the process, taken from its main thread once: "normal" for workers.
int
processNice()
{
    static const int nice = [] {
        errno = 0;
        const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        // getpriority may legitimately return -1, so errno tells failure apart from a nice of -1;
        // failure counts as 0.
        return errno == 0 ? n : 0;
    }();
    return nice;
}

bool
toCpuSet(const CpuMask& mask, cpu_set_t& set)
{
    CPU_ZERO(&set);
    bool any = false;
    const int limit = std::min<int>(CPU_SETSIZE, CpuMask::kMaxCpus);
    for (int cpu = 0; cpu < limit; ++cpu) {
        if (mask.test(cpu)) {
            CPU_SET(cpu, &set);
            any = true;
        }
    }
    // False for an empty mask, so setThreadAffinity never asks the kernel for no CPUs.
    return any;
}

} // namespace

bool
startDetachedThread(ThreadEntry entry, void* arg, size_t stackBytes)
{
    if (entry == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes > 0) {
        const size_t minimum = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, std::max(stackBytes, minimum));
    }
    StartBlock* block = new (std::nothrow) StartBlock{entry, arg};
    bool started = false;
    if (block != nullptr) {
        pthread_t thread;
        started = pthread_create(&thread, &attr, threadMain, block) == 0;
        // A thread that failed to start never takes the block, so it is freed here.
        if (!started) delete block;
    }
    pthread_attr_destroy(&attr);
    return started;
}

ThreadHandle
currentThread()
{
    return pthread_self();
}

void
setCurrentThreadName(const char* name)
{
    if (name == nullptr || *name == '\0') return;
    char cut[16];
    // The buffer holds 15 characters plus the terminator, the most the thread name takes.
    std::strncpy(cut, name, sizeof(cut) - 1);
    cut[sizeof(cut) - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

void
setCurrentThreadLowPriority(bool low)
{
    const int base = processNice();
    // A base of 0 gives 1; a base of 19 stays at 19, the highest nice value.
    const int target = low ? std::min(base + 1, 19) : base;
    // On Linux, PRIO_PROCESS with a thread id changes that thread only, not the whole process.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, target); // best effort
}

bool
setThreadAffinity(ThreadHandle thread, const CpuMask& mask)
{
    cpu_set_t set;
    if (!toCpuSet(mask, set)) return false;
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

bool
getThreadAffinity(ThreadHandle thread, CpuMask& mask)
{
    // The mask is cleared first, so it is empty when the query fails.
    mask = CpuMask();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(thread, sizeof(set), &set) != 0) return false;
    const int limit = std::min<int>(CPU_SETSIZE, CpuMask::kMaxCpus);
    for (int cpu = 0; cpu < limit; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask.set(cpu);
    }
    return true;
}

} // namespace platform
} // namespace nex
