// Thread creation, naming, priority and affinity.
#ifndef NEX_CORE_PLATFORM_THREAD_H
#define NEX_CORE_PLATFORM_THREAD_H

#include "core/platform/CpuTopology.h"

#include <cstddef>

#include <pthread.h>

namespace nex {
namespace platform {

/// Identifies a running thread to the affinity calls.
using ThreadHandle = pthread_t;

using ThreadEntry = void (*)(void* arg);

/// Starts entry(arg) on a new detached thread with stackBytes of stack (0: the system's
/// default; sizes below the system minimum are raised to it). False when no thread could be
/// started; entry is then never called.
bool startDetachedThread(ThreadEntry entry, void* arg, size_t stackBytes);

/// The calling thread.
ThreadHandle currentThread();

/// Names the calling thread for debuggers and process listings. The system keeps 15
/// characters; longer names are cut. Null or empty names are ignored.
void setCurrentThreadName(const char* name);

/// Best effort: runs the calling thread one nice step below the process's own priority
/// (low) or at it. Failures are ignored: an unprivileged thread cannot raise its priority
/// back once lowered.
void setCurrentThreadLowPriority(bool low);

/// Restricts thread to the CPUs of mask. False when the kernel refuses (or mask is empty).
bool setThreadAffinity(ThreadHandle thread, const CpuMask& mask);

/// The CPUs thread may run on.
bool getThreadAffinity(ThreadHandle thread, CpuMask& mask);

} // namespace platform
} // namespace nex

#endif
