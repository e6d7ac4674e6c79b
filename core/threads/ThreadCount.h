// The default number of threads of the process and the thread-affinity switch.
//
// Both come from the environment: "ZEDA_NUM_THREADS" (a positive count) and
// "ZEDA_USE_THREAD_AFFINITY" (unset or non-zero: spread threads over NUMA nodes and count
// the CPUs of the nodes; zero or not a number: no placement, count the process's CPUs).
// The default is computed once, during static initialisation, so every part of the program
// sees the same value.
#ifndef NEX_CORE_THREADS_THREADCOUNT_H
#define NEX_CORE_THREADS_THREADCOUNT_H

#include "core/platform/CpuTopology.h"

namespace ZUtils {

/// Upper bound of the default thread count: a larger "ZEDA_NUM_THREADS" is cut to it.
constexpr int kMaxDefaultThreads = 1024;

/// The affinity switch for the value of "ZEDA_USE_THREAD_AFFINITY" (null when unset):
/// enabled when unset or when the value reads as a non-zero number.
bool threadAffinityEnabled(const char* affinityValue);

/// The default thread count for the given environment values (null when unset) and machine:
/// 1. a "ZEDA_NUM_THREADS" value that reads as a number above 0;
/// 2. with affinity enabled and nodes known: the CPUs of all nodes (a positive total);
/// 3. otherwise the process's CPU count (at least 1).
int computeDefaultNumThreads(const char* numThreadsValue, const char* affinityValue,
                             const nex::platform::CpuTopology& topology);

/// The process's default thread count, computed at start-up from the real environment, or
/// the count a program set with setDefaultNumThreads.
int defaultNumThreads();

/// Overrides the default thread count for the rest of the run (a program's own setting, such
/// as a command-line option); 0 returns to the start-up count. Call it before any parallel
/// job is initialised: jobs keep the count they were made with.
void setDefaultNumThreads(int count);

/// The affinity switch of the process, read at start-up.
bool processThreadAffinityEnabled();

} // namespace ZUtils

#endif
