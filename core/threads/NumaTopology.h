// The NUMA node table of the thread manager and the rule that spreads threads over nodes.
#ifndef NEX_CORE_THREADS_NUMATOPOLOGY_H
#define NEX_CORE_THREADS_NUMATOPOLOGY_H

#include "core/platform/CpuTopology.h"
#include "core/util/CirArray.h"

#include <cstdint>

namespace ZUtils {

/// One NUMA node of the table.
struct NumaNode
{
    uint16_t group = 0;                 ///< processor group; always 0 on this platform
    nex::platform::CpuMask mask;        ///< the node's CPUs that the process may use
    uint32_t cumulativeCount = 0;       ///< CPUs in this node and all nodes before it
};

/// The node table. Built once per manager; a table with fewer than two nodes that have
/// CPUs places nothing.
class NumaTopology
{
public:
    CIRUtils::CirArray<NumaNode> nodes;
    /// Nodes whose mask is not empty.
    int nodesWithCpus = 0;
    /// CPUs over all nodes (the last cumulative count).
    uint32_t totalCpus = 0;
    /// Number of entries; -1 until the table has been built.
    int numEntries = -1;

    bool built() const { return numEntries >= 0; }
    /// Whether threads are spread over nodes at all.
    bool placesThreads() const { return nodesWithCpus > 1 && totalCpus > 0; }

    /// Empties the table and marks it not built.
    void clear();

    /// Fills the table from topology (one entry per node, in node order). With affinity
    /// disabled, or without node information, the table is built with no entries.
    void build(const nex::platform::CpuTopology& topology, bool affinityEnabled);
};

/// Hands out the node of each thread of one run, in thread order. Threads fill the nodes in
/// order, in proportion to their CPU counts, and wrap around: with two nodes of 8 CPUs,
/// threads 0-7 go to node 0, 8-15 to node 1, 16-23 to node 0 again.
///
/// With enabled flags (one per node; missing flags count as false), disabled nodes are
/// skipped, but their CPUs still advance the running position, so the enabled nodes are
/// filled in the same proportions as without skipping. When no node with CPUs is enabled,
/// nothing is skipped.
class NodePlacer
{
public:
    explicit NodePlacer(const NumaTopology& topology,
                        const CIRUtils::CirArray<bool>* enabledNodes = nullptr);

    /// The node index of the next thread, or -1 when the table places nothing.
    int next();

private:
    bool enabled(int node) const;

    const NumaTopology& mTopology;
    const CIRUtils::CirArray<bool>* mEnabled;
    bool mSkip = false;
    uint32_t mPosition = 0;
    int mNode = 0;
};

} // namespace ZUtils

#endif
