// How many threads and where: the default thread count from the environment and the
// machine, the NUMA node table, the rule that spreads threads over nodes, and the chunked
// sequence that keeps the manager's pools.
#include "core/threads/ChunkedSequence.h"
#include "core/threads/NumaTopology.h"
#include "core/threads/ThreadCount.h"
#include "tests/threads/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using nex::platform::CpuMask;
using nex::platform::CpuTopology;
using nextest::maskOf;
using ZUtils::NodePlacer;
using ZUtils::NumaTopology;

namespace {

/// Node masks of consecutive CPUs with the given sizes, the process allowed on all of them.
CpuTopology
machine(const std::vector<int>& nodeSizes)
{
    std::vector<CpuMask> nodes;
    CpuMask process;
    // The counter keeps running across nodes, so {4, 0, 2} gives node 0 CPUs 0 to 3, node 1 no
    // CPUs and node 2 CPUs 4 and 5, while the process mask collects all six.
    int cpu = 0;
    for (int size : nodeSizes) {
        CpuMask node;
        for (int i = 0; i < size; ++i, ++cpu) {
            node.set(cpu);
            process.set(cpu);
        }
        nodes.push_back(node);
    }
    return nex::platform::makeCpuTopology(nodes, process);
}

// ---------------------------------------------------------------------------------------
// Default thread count

TEST(DefaultThreadCount, followsTheEnvironmentThenTheNodesThenTheProcess)
{
    // Nodes of 4 and 2 CPUs, of which the process may use 5.
    const CpuTopology numa =
        nex::platform::makeCpuTopology(machine({4, 2}).nodes, maskOf({0, 1, 2, 3, 4}));
    // A copy of the same machine with its node list emptied, for the cases that have no node
    // information.
    CpuTopology noNodes = numa;
    noNodes.nodes.clear();
    // The only node holds CPU 9, which the process may not use, so no node CPU lies within the
    // process's two CPUs.
    CpuTopology nodesOutsideProcess = nex::platform::makeCpuTopology({maskOf({9})}, maskOf({0, 1}));

    struct Case
    {
        const char* numThreads;
        const char* affinity;
        const CpuTopology* topology;
        int expected;
    };
    // With numa, nodes {0..3} and {4,5} meet the process mask {0..4} in 5 CPUs, and the process
    // alone also has 5. Every fallback case therefore reads 5. Leading blanks and trailing text
    // after the digits still give 12, and the 20-digit value is clamped to kMaxDefaultThreads. An
    // explicit count such as 2 wins even with affinity off.
    const Case cases[] = {
        {"3", nullptr, &numa, 3},
        {"  12abc", nullptr, &numa, 12},
        {"0", nullptr, &numa, 5},        // not above 0: ignored
        {"-4", nullptr, &numa, 5},
        {"many", nullptr, &numa, 5},
        {"", nullptr, &numa, 5},
        {"99999999999999999999", nullptr, &numa, ZUtils::kMaxDefaultThreads},
        {nullptr, "1", &numa, 5},        // node CPUs within the process
        {nullptr, "0", &numa, 5},        // process CPUs
        {nullptr, "0", &noNodes, 5},
        {nullptr, nullptr, &noNodes, 5}, // no node information: the process count
        {nullptr, nullptr, &nodesOutsideProcess, 2},
        {"2", "0", &numa, 2},
    };
    for (const Case& c : cases) {
        // Names each case in a failure report; null inputs are shown as (unset) because a null
        // pointer cannot be appended to std::string.
        SCOPED_TRACE(std::string("threads=") + (c.numThreads ? c.numThreads : "(unset)") +
                     " affinity=" + (c.affinity ? c.affinity : "(unset)"));
        EXPECT_EQ(ZUtils::computeDefaultNumThreads(c.numThreads, c.affinity, *c.topology),
                  c.expected);
    }

    // The node count and the process count differ when CPUs lie outside every node.
    CpuTopology partial = nex::platform::makeCpuTopology({maskOf({0, 1})}, maskOf({0, 1, 2}));
    // With affinity on, the count is the node CPUs within the process, {0,1} of {0,1,2}, so 2;
    // with affinity "0" it is the process's 3 CPUs.
    EXPECT_EQ(ZUtils::computeDefaultNumThreads(nullptr, nullptr, partial), 2);
    EXPECT_EQ(ZUtils::computeDefaultNumThreads(nullptr, "0", partial), 3);

    CpuTopology empty;
    // An empty topology has zero CPUs everywhere, and the result is still raised to one.
    EXPECT_EQ(ZUtils::computeDefaultNumThreads(nullptr, "0", empty), 1) << "never below one";
}

TEST(DefaultThreadCount, affinitySwitchIsOnUnlessTheValueReadsAsZero)
{
    struct Case
    {
        const char* value;
        bool enabled;
    };
    // Empty text and non-numeric text such as off read as zero, like 0 and 00, and switch affinity
    // off. Unset, negative and space-led numbers keep it on.
    const Case cases[] = {
        {nullptr, true}, {"1", true},  {"7", true},    {"-1", true}, {" 2", true},
        {"0", false},    {"", false},  {"off", false}, {"00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ZUtils::threadAffinityEnabled(c.value), c.enabled);
    }
}

TEST(DefaultThreadCount, processValueIsComputedFromTheRealEnvironment)
{
    // The expectation is built from the same inputs defaultNumThreads reads: both environment
    // variables and the system topology. The test therefore holds on any machine and under any
    // setting.
    const int expected = ZUtils::computeDefaultNumThreads(
        std::getenv("ZEDA_NUM_THREADS"), std::getenv("ZEDA_USE_THREAD_AFFINITY"),
        nex::platform::systemCpuTopology());
    EXPECT_EQ(ZUtils::defaultNumThreads(), expected);
    EXPECT_GE(ZUtils::defaultNumThreads(), 1);
}

// ---------------------------------------------------------------------------------------
// NUMA node table

TEST(NumaTable, entriesCarryCumulativeCountsAndEmptyNodesAreNotCounted)
{
    // Three nodes, the middle one without CPUs.
    CpuTopology t = machine({4, 0, 2});
    NumaTopology table;
    EXPECT_FALSE(table.built());
    table.build(t, true);
    ASSERT_TRUE(table.built());
    // The empty node still gets an entry; its cumulative count repeats the previous 4 because it
    // adds no CPUs. Only the two nodes with CPUs count in nodesWithCpus.
    ASSERT_EQ(table.numEntries, 3);
    EXPECT_EQ(table.nodes[0].cumulativeCount, 4u);
    EXPECT_EQ(table.nodes[1].cumulativeCount, 4u);
    EXPECT_EQ(table.nodes[2].cumulativeCount, 6u);
    EXPECT_EQ(table.nodes[2].group, 0);
    EXPECT_TRUE(table.nodes[2].mask == maskOf({4, 5}));
    EXPECT_EQ(table.nodesWithCpus, 2);
    EXPECT_EQ(table.totalCpus, 6u);
    EXPECT_TRUE(table.placesThreads());
}

TEST(NumaTable, disabledAffinityOrOneNodeMeansNoPlacement)
{
    NumaTopology table;
    // With affinity disabled the table is marked built but holds no entries, and a placer on it
    // answers -1, meaning no node.
    table.build(machine({4, 4}), false);
    EXPECT_TRUE(table.built()) << "built (empty): not built again";
    EXPECT_EQ(table.numEntries, 0);
    EXPECT_FALSE(table.placesThreads());
    EXPECT_EQ(NodePlacer(table).next(), -1);

    // Rebuilding the same table object: a single node gives one entry, but there is nothing to
    // spread threads over.
    table.build(machine({8}), true);
    EXPECT_EQ(table.numEntries, 1);
    EXPECT_FALSE(table.placesThreads());
    EXPECT_EQ(NodePlacer(table).next(), -1);

    // Two entries, but only one of them has CPUs, so placement stays off.
    table.build(machine({8, 0}), true);
    EXPECT_EQ(table.nodesWithCpus, 1) << "a node without CPUs does not make two";
    EXPECT_FALSE(table.placesThreads());
}

struct PlacementCase
{
    const char* label;
    std::vector<int> nodeSizes;
    // Flags are given per node index; a node beyond the end of the list has no flag.
    std::vector<int> enabled; // empty: no flags given; else 0/1 per node
    std::vector<int> nodes;   // expected node of threads 0, 1, 2, ...
};

void
PrintTo(const PlacementCase& c, std::ostream* os)
{
    *os << c.label;
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, threadsFillNodesInProportionAndWrapAround)
{
    const PlacementCase& c = GetParam();
    NumaTopology table;
    table.build(machine(c.nodeSizes), true);
    CIRUtils::CirArray<bool> flags;
    for (int f : c.enabled) flags.append(f != 0);
    // An empty flag list passes a null pointer, so the placer gets no flags at all. The case with
    // all flags zero shows that this behaves the same way.
    NodePlacer placer(table, c.enabled.empty() ? nullptr : &flags);
    std::vector<int> got;
    for (size_t i = 0; i < c.nodes.size(); ++i) got.push_back(placer.next());
    EXPECT_EQ(got, c.nodes);
}

// Threads take positions 0, 1, 2, ... modulo the total CPU count, and each position maps to the
// node whose cumulative range holds it. For {1, 3} the total is 4: position 0 goes to node 0,
// positions 1 to 3 go to node 1, and position 4 wraps back to node 0. Empty nodes own no
// positions. A disabled node is passed over, as in {1, 3, 1} with node 1 off, which yields 0, 2,
// 0, 2. Flags that enable no node with CPUs are treated as no flags.
INSTANTIATE_TEST_SUITE_P(
    Table, Placement,
    ::testing::Values(
        PlacementCase{"twoEqualNodes", {2, 2}, {}, {0, 0, 1, 1, 0, 0, 1}},
        PlacementCase{"unevenNodes", {1, 3}, {}, {0, 1, 1, 1, 0, 1}},
        PlacementCase{"emptyNodeInBetween", {2, 0, 1}, {}, {0, 0, 2, 0, 0, 2}},
        PlacementCase{"emptyFirstNode", {0, 1, 1}, {}, {1, 2, 1, 2}},
        PlacementCase{"middleNodeSkipped", {2, 2, 2}, {1, 0, 1}, {0, 0, 2, 2, 0, 0, 2}},
        PlacementCase{"firstNodeSkipped", {2, 2}, {0, 1}, {1, 1, 1, 1}},
        PlacementCase{"skippedNodesStillAdvanceThePosition", {1, 3, 1}, {1, 0, 1},
                      {0, 2, 0, 2}},
        PlacementCase{"noFlagSetSkipsNothing", {2, 2}, {0, 0}, {0, 0, 1, 1}},
        PlacementCase{"onlyAnEmptyNodeEnabledSkipsNothing", {2, 0, 2}, {0, 1, 0}, {0, 0, 2, 2}},
        PlacementCase{"missingFlagsCountAsDisabled", {2, 2, 2}, {0, 1}, {1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.label; });

TEST(Placement, twoNodesOfEightCpusAlternateEveryEightThreads)
{
    NumaTopology table;
    table.build(machine({8, 8}), true);
    NodePlacer placer(table);
    for (int thread = 0; thread < 40; ++thread) {
        // With 8 CPUs per node, threads 0 to 7 go to node 0, threads 8 to 15 to node 1, then 16 to
        // 23 to node 0 again, up to thread 39.
        EXPECT_EQ(placer.next(), (thread / 8) % 2) << "thread " << thread;
    }
}

// ---------------------------------------------------------------------------------------
// Chunked sequence

TEST(ChunkedSequence, elementsKeepTheirAddressesAndOrderAcrossBlocks)
{
    // Three elements per block, so ten appends need four blocks. The recorded addresses show
    // whether any earlier element moved when a new block was added.
    ZUtils::ChunkedSequence<int, 3> seq;
    std::vector<int*> addresses;
    for (int i = 0; i < 10; ++i) addresses.push_back(seq.append(i * 10));
    EXPECT_EQ(seq.size(), 10);
    int i = 0;
    // The cursor walks the elements in append order across block boundaries; i counts the steps
    // and must end at 10.
    for (auto c = seq.cursor(); c.valid(); c.next(), ++i) {
        EXPECT_EQ(&*c, addresses[i]) << "element " << i << " moved";
        EXPECT_EQ(*c, i * 10);
    }
    EXPECT_EQ(i, 10);
    seq.clear();
    EXPECT_TRUE(seq.empty());
    EXPECT_FALSE(seq.cursor().valid());
    // After clear the sequence takes new elements again; emplace with no arguments yields an int
    // of 0.
    EXPECT_EQ(*seq.emplace(), 0) << "usable again after clear";
}

/// A heap that gives out `blocksLeft` blocks, then none.
struct RationedHeap
{
    // Static, so the static allocate the sequence calls and the test that sets the ration share
    // one counter.
    static int blocksLeft;
    static void* allocate(size_t bytes)
    {
        // Running out returns null rather than throwing; the sequence must turn that null into its
        // own exception.
        if (blocksLeft <= 0) return nullptr;
        --blocksLeft;
        return std::malloc(bytes);
    }
    static void release(void* block) { std::free(block); }
};
int RationedHeap::blocksLeft = 0;

TEST(ChunkedSequence, blockThatCannotBeAllocatedThrowsExceptionMsgAndKeepsTheElements)
{
    // One block of two elements holds 1 and 2, so the third append needs a second block, which the
    // heap refuses.
    RationedHeap::blocksLeft = 1;
    ZUtils::ChunkedSequence<int, 2, RationedHeap> seq;
    int* first = seq.append(1);
    seq.append(2);
    try {
        seq.append(3);
        FAIL() << "a block was allocated from an empty heap";
    } catch (const ZUtils::ExceptionMsg& e) {
        EXPECT_STREQ(e.what(), "[_SequenceBlock] Could not allocate memory");
    }
    // The failed append leaves the count at 2 and does not disturb the first block.
    EXPECT_EQ(seq.size(), 2);
    EXPECT_EQ(*first, 1) << "earlier elements are untouched";
    // Granting one more block lets the same append succeed.
    RationedHeap::blocksLeft = 1;
    EXPECT_EQ(*seq.append(3), 3) << "usable again once memory is there";
    EXPECT_EQ(seq.size(), 3);
}

} // namespace
