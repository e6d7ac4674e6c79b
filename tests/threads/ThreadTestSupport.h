// Helpers shared by the thread tests.
#ifndef NEX_TESTS_THREADS_THREADTESTSUPPORT_H
#define NEX_TESTS_THREADS_THREADTESTSUPPORT_H

#include "core/platform/CpuTopology.h"
#include "core/threads/WinThreadManager.h"

#include <atomic>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

namespace nextest {

/// Polls pred every millisecond until it holds or limitMs have passed; returns the last
/// result. The limit only keeps a broken build from hanging: it is never what a test checks.
template <class Pred>
bool
eventually(Pred pred, int limitMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The CPUs this process may use, lowest first (at least one).
inline std::vector<int>
allowedCpus()
{
    std::vector<int> cpus;
    nex::platform::CpuMask mask;
    nex::platform::readProcessAffinity(mask);
    for (int c = 0; c < nex::platform::CpuMask::kMaxCpus; ++c) {
        if (mask.test(c)) cpus.push_back(c);
    }
    return cpus;
}

inline nex::platform::CpuMask
maskOf(std::initializer_list<int> cpus)
{
    nex::platform::CpuMask m;
    for (int c : cpus) m.set(c);
    return m;
}

/// A machine of two nodes made of the CPUs this process may use: node 0 holds the lowest
/// allowed CPU, node 1 the next one (the same one when only one CPU is allowed). Pinning a
/// thread to such a node never moves it outside the process's own CPUs.
inline nex::platform::CpuTopology
twoNodeTopology()
{
    const std::vector<int> cpus = allowedCpus();
    const int a = cpus.at(0);
    const int b = cpus.size() > 1 ? cpus[1] : cpus[0];
    nex::platform::CpuMask process;
    nex::platform::readProcessAffinity(process);
    return nex::platform::makeCpuTopology({maskOf({a}), maskOf({b})}, process);
}

/// A manager on which only the first `allowed` thread creations succeed.
class RationedManager : public ZUtils::WinThreadManager
{
public:
    explicit RationedManager(int allowed) : mAllowed(allowed) {}

protected:
    bool startThread(nex::platform::ThreadEntry entry, void* arg, size_t stack) override
    {
        if (mAllowed.fetch_sub(1) <= 0) return false;
        return WinThreadManager::startThread(entry, arg, stack);
    }

private:
    std::atomic<int> mAllowed;
};

} // namespace nextest

#endif
