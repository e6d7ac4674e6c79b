#include "core/platform/CpuTopology.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

namespace nex {
namespace platform {

const char* const kSysNodeDirectory = "/sys/devices/system/node";

void
CpuMask::set(int cpu)
{
    if (cpu < 0 || cpu >= kMaxCpus) return;
    words[cpu / 64] |= uint64_t(1) << (cpu % 64);
}

bool
CpuMask::test(int cpu) const
{
    if (cpu < 0 || cpu >= kMaxCpus) return false;
    return (words[cpu / 64] >> (cpu % 64)) & 1u;
}

int
CpuMask::count() const
{
    int n = 0;
    for (uint64_t w : words) n += __builtin_popcountll(w);
    return n;
}

CpuMask
CpuMask::operator&(const CpuMask& other) const
{
    CpuMask r;
    for (int i = 0; i < kWords; ++i) r.words[i] = words[i] & other.words[i];
    return r;
}

bool
CpuMask::operator==(const CpuMask& other) const
{
    return std::memcmp(words, other.words, sizeof(words)) == 0;
}

namespace {

bool
isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Reads a decimal number at *p; large values saturate so that they are dropped, not wrapped.
bool
readNumber(const char*& p, long& value)
{
    if (!isDigit(*p)) return false;
    value = 0;
    while (isDigit(*p)) {
        if (value < 1000000000L) value = value * 10 + (*p - '0');
        ++p;
    }
    return true;
}

} // namespace

bool
parseCpuList(const char* text, CpuMask& mask)
{
    mask = CpuMask();
    if (text == nullptr) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n') return true;
    for (;;) {
        long first = 0;
        if (!readNumber(p, first)) return false;
        long last = first;
        if (*p == '-') {
            ++p;
            if (!readNumber(p, last) || last < first) return false;
        }
        // Only the CPUs a mask can hold are walked; the rest of a huge range is dropped.
        const long stop = std::min<long>(last, CpuMask::kMaxCpus - 1);
        for (long cpu = first; cpu <= stop; ++cpu) mask.set(static_cast<int>(cpu));
        if (*p == ',') {
            ++p;
            continue;
        }
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        return *p == '\0';
    }
}

bool
readNumaNodes(const std::string& nodeDirectory, std::vector<CpuMask>& nodes)
{
    nodes.clear();
    DIR* dir = opendir(nodeDirectory.c_str());
    if (dir == nullptr) return false;
    std::vector<long> numbers;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "node", 4) != 0 || !isDigit(name[4])) continue;
        const char* p = name + 4;
        long n = 0;
        if (!readNumber(p, n) || *p != '\0') continue;
        numbers.push_back(n);
    }
    closedir(dir);
    if (numbers.empty()) return false;
    std::sort(numbers.begin(), numbers.end());

    for (long n : numbers) {
        const std::string path = nodeDirectory + "/node" + std::to_string(n) + "/cpulist";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) {
            nodes.clear();
            return false;
        }
        // A cpulist of 1024 CPUs written as single numbers fits in well under 8 KiB.
        char text[8192];
        const size_t got = std::fread(text, 1, sizeof(text) - 1, f);
        const bool complete = std::feof(f) != 0 && std::ferror(f) == 0;
        std::fclose(f);
        text[got] = '\0';
        CpuMask mask;
        if (!complete || !parseCpuList(text, mask)) {
            nodes.clear();
            return false;
        }
        nodes.push_back(mask);
    }
    return true;
}

bool
readProcessAffinity(CpuMask& mask)
{
    mask = CpuMask();
    cpu_set_t set;
    CPU_ZERO(&set);
    // The process id names the main thread: the mask the process was started with, not
    // whatever a worker thread has been pinned to.
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) return false;
    const int limit = std::min<int>(CPU_SETSIZE, CpuMask::kMaxCpus);
    for (int cpu = 0; cpu < limit; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask.set(cpu);
    }
    return !mask.empty();
}

CpuTopology
makeCpuTopology(const std::vector<CpuMask>& nodes, const CpuMask& processMask)
{
    CpuTopology topology;
    topology.processMask = processMask;
    topology.nodes.reserve(nodes.size());
    for (const CpuMask& node : nodes) topology.nodes.push_back(node & processMask);
    return topology;
}

CpuTopology
readCpuTopology(const std::string& nodeDirectory)
{
    CpuMask process;
    if (!readProcessAffinity(process)) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online < 1) online = 1;
        for (long cpu = 0; cpu < online && cpu < CpuMask::kMaxCpus; ++cpu) {
            process.set(static_cast<int>(cpu));
        }
    }
    std::vector<CpuMask> nodes;
    readNumaNodes(nodeDirectory, nodes); // no nodes: the callers fall back to the process
    return makeCpuTopology(nodes, process);
}

const CpuTopology&
systemCpuTopology()
{
    // Never destroyed: worker threads may ask for it while static destructors run.
    static const CpuTopology* topology = new CpuTopology(readCpuTopology());
    return *topology;
}

} // namespace platform
} // namespace nex
