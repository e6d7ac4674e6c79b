// Which CPUs the process may run on and how they group into NUMA nodes.
//
// Nodes come from the kernel's sysfs node directory (node<N>/cpulist), each reduced to the
// CPUs of the process's affinity mask. Every input can be replaced, so tests describe the
// machine they need instead of depending on the one they run on.
#ifndef NEX_CORE_PLATFORM_CPUTOPOLOGY_H
#define NEX_CORE_PLATFORM_CPUTOPOLOGY_H

#include <cstdint>
#include <string>
#include <vector>

namespace nex {
namespace platform {

/// A set of CPU numbers 0 to kMaxCpus - 1. Plain data: safe to copy and to move by bytes.
struct CpuMask
{
    static constexpr int kMaxCpus = 1024;
    static constexpr int kWords = kMaxCpus / 64;

    uint64_t words[kWords] = {};

    /// Adds cpu; numbers outside 0 to kMaxCpus - 1 are ignored.
    void set(int cpu);
    bool test(int cpu) const;
    /// Number of CPUs in the set.
    int count() const;
    bool empty() const { return count() == 0; }
    /// The CPUs in both sets.
    CpuMask operator&(const CpuMask& other) const;
    bool operator==(const CpuMask& other) const;
    bool operator!=(const CpuMask& other) const { return !(*this == other); }
};

/// Parses a kernel CPU list such as "0-3,8,10-11\n" into mask (replacing its contents).
/// An empty list is valid (a node without CPUs). Returns false on malformed text; CPU numbers
/// beyond CpuMask::kMaxCpus are dropped.
bool parseCpuList(const char* text, CpuMask& mask);

/// The machine as the thread code sees it.
struct CpuTopology
{
    /// One mask per NUMA node in node-number order, already reduced to processMask.
    /// Empty when the node directory could not be read.
    std::vector<CpuMask> nodes;
    /// The CPUs the process may run on.
    CpuMask processMask;

    int processCpuCount() const { return processMask.count(); }
};

/// Where the kernel lists the NUMA nodes.
extern const char* const kSysNodeDirectory;

/// Reads the masks of node<N>/cpulist under nodeDirectory, sorted by N. False when the
/// directory cannot be listed, a list cannot be read or parsed, or no node is found.
bool readNumaNodes(const std::string& nodeDirectory, std::vector<CpuMask>& nodes);

/// The affinity mask of the process (its main thread), false when the kernel refuses.
bool readProcessAffinity(CpuMask& mask);

/// Builds a topology from raw node masks and the process mask (nodes are reduced to it).
CpuTopology makeCpuTopology(const std::vector<CpuMask>& nodes, const CpuMask& processMask);

/// Reads nodes from nodeDirectory and the process mask from the kernel. When the process
/// mask cannot be read, every CPU the system reports online is taken instead.
CpuTopology readCpuTopology(const std::string& nodeDirectory = kSysNodeDirectory);

/// The topology of this machine, read once on first use.
const CpuTopology& systemCpuTopology();

} // namespace platform
} // namespace nex

#endif
