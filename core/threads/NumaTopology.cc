/*
 * Builds a NUMA node table with running CPU totals and deals threads over it. NodePlacer keeps a
 * CPU position, maps it to the node whose cumulative range holds it, and wraps at the total; it
 * reads the table by reference, so the table must outlive it.
 */
#include "core/threads/NumaTopology.h"

namespace ZUtils {

void
NumaTopology::clear()
{
    nodes.setSize(0, nullptr, true);
    nodesWithCpus = 0;
    totalCpus = 0;
    numEntries = -1;
}

void
NumaTopology::build(const nex::platform::CpuTopology& topology, bool affinityEnabled)
{
    clear();
    if (affinityEnabled) {
        uint32_t cumulative = 0;
        for (const nex::platform::CpuMask& mask : topology.nodes) {
            NumaNode node;
            node.group = 0;
            node.mask = mask;
            const int cpus = mask.count();
            if (cpus > 0) {
                cumulative += static_cast<uint32_t>(cpus);
                ++nodesWithCpus;
            }
            // Nodes of 8 and 8 CPUs store 8 and 16; an empty node repeats the previous total, so
            // next() steps over it.
            node.cumulativeCount = cumulative;
            if (!nodes.append(node)) {
                // No memory for the table: run without placement rather than half placed.
                clear();
                break;
            }
        }
        totalCpus = cumulative;
    }
    numEntries = nodes.size();
}

NodePlacer::NodePlacer(const NumaTopology& topology, const CIRUtils::CirArray<bool>* enabledNodes)
    : mTopology(topology), mEnabled(enabledNodes)
{
    if (mEnabled == nullptr) return;
    for (int k = 0; k < mTopology.nodes.size(); ++k) {
        // Skipping starts only when an enabled node has CPUs, which lets the loop in next() end.
        if (enabled(k) && !mTopology.nodes[k].mask.empty()) mSkip = true;
    }
}

bool
NodePlacer::enabled(int node) const
{
    return mEnabled != nullptr && node < mEnabled->size() && (*mEnabled)[node];
}

int
NodePlacer::next()
{
    if (!mTopology.placesThreads()) return -1;
    const int last = mTopology.nodes.size() - 1;
    for (;;) {
        while (mNode < last && mTopology.nodes[mNode].cumulativeCount <= mPosition) ++mNode;
        if (!mSkip || enabled(mNode)) break;
        // Step over the disabled node's CPUs; an enabled node with CPUs exists, so this
        // ends within one wrap.
        mPosition = mTopology.nodes[mNode].cumulativeCount;
        if (mPosition >= mTopology.totalCpus) {
            mPosition = 0;
            mNode = 0;
        }
    }
    const int node = mNode;
    if (++mPosition >= mTopology.totalCpus) {
        mPosition = 0;
        mNode = 0;
    }
    return node;
}

} // namespace ZUtils
