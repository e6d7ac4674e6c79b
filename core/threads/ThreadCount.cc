#include "core/threads/ThreadCount.h"

#include <atomic>

#include <cstdlib>

namespace ZUtils {

namespace {

/// Reads a number the way atol does (leading blanks, a sign, digits up to the first other
/// character; 0 when there are none) but saturates instead of overflowing.
long long
readLeadingNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    constexpr long long kCap = 1000000000000LL;
    while (*p >= '0' && *p <= '9') {
        if (value < kCap) value = value * 10 + (*p - '0');
        ++p;
    }
    return negative ? -value : value;
}

struct StartupSettings
{
    bool affinity;
    int threads;

    StartupSettings()
    {
        const char* threadsValue = std::getenv("ZEDA_NUM_THREADS");
        const char* affinityValue = std::getenv("ZEDA_USE_THREAD_AFFINITY");
        affinity = threadAffinityEnabled(affinityValue);
        threads = computeDefaultNumThreads(threadsValue, affinityValue,
                                           nex::platform::systemCpuTopology());
    }
};

const StartupSettings&
startupSettings()
{
    static const StartupSettings settings;
    return settings;
}

// Computed before main: the environment of the start of the process decides, whatever the
// program changes later, and the first parallel job does not pay for reading sysfs.
const StartupSettings& gStartup = startupSettings();

} // namespace

bool
threadAffinityEnabled(const char* affinityValue)
{
    return affinityValue == nullptr || readLeadingNumber(affinityValue) != 0;
}

int
computeDefaultNumThreads(const char* numThreadsValue, const char* affinityValue,
                         const nex::platform::CpuTopology& topology)
{
    if (numThreadsValue != nullptr) {
        const long long n = readLeadingNumber(numThreadsValue);
        if (n > 0) return n > kMaxDefaultThreads ? kMaxDefaultThreads : static_cast<int>(n);
    }
    if (threadAffinityEnabled(affinityValue) && !topology.nodes.empty()) {
        int total = 0;
        for (const nex::platform::CpuMask& node : topology.nodes) total += node.count();
        if (total > 0) return total;
    }
    const int cpus = topology.processCpuCount();
    return cpus > 0 ? cpus : 1;
}

namespace {

// A program's own override of the start-up count (0: none).
std::atomic<int> gOverride{0};

} // namespace

int
defaultNumThreads()
{
    (void)gStartup;
    const int n = gOverride.load(std::memory_order_relaxed);
    return n > 0 ? n : startupSettings().threads;
}

void
setDefaultNumThreads(int count)
{
    gOverride.store(count > kMaxDefaultThreads ? kMaxDefaultThreads : (count > 0 ? count : 0),
                    std::memory_order_relaxed);
}

bool
processThreadAffinityEnabled()
{
    return startupSettings().affinity;
}

} // namespace ZUtils
