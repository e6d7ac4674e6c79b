// The Linux layer under the thread manager: events (reset modes, timeouts, waiting for one
// of two), CPU lists and NUMA nodes from sysfs, and the thread helpers.
#include "core/platform/CpuTopology.h"
#include "core/platform/Event.h"
#include "core/platform/Thread.h"
#include "tests/support/TempDir.h"
#include "tests/threads/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using nex::platform::CpuMask;
using nex::platform::CpuTopology;
using nex::platform::Event;
using nextest::eventually;
using nextest::maskOf;

namespace {

// ---------------------------------------------------------------------------------------
// Event

TEST(Event, resetModesDecideWhetherAWaitConsumesTheSignal)
{
    // Each row gives the reset mode, whether the event starts signalled, and the expected results
    // of two back-to-back zero-timeout waits.
    struct Case
    {
        Event::Reset mode;
        bool initiallySet;
        bool firstWait;
        bool secondWait;
    };
    // A set manual-reset event answers true to both waits, while a set auto-reset event is
    // consumed by the first wait, so the second returns false. A clear event returns false in
    // either mode.
    const Case cases[] = {
        {Event::kManualReset, true, true, true},
        {Event::kManualReset, false, false, false},
        {Event::kAutoReset, true, true, false},
        {Event::kAutoReset, false, false, false},
    };
    for (const Case& c : cases) {
        Event e(c.mode, c.initiallySet);
        SCOPED_TRACE(std::string(c.mode == Event::kManualReset ? "manual" : "auto") +
                     (c.initiallySet ? " set" : " clear"));
        EXPECT_EQ(e.wait(0), c.firstWait);
        // The second wait is what tells the modes apart: it shows whether the first wait cleared
        // the signal.
        EXPECT_EQ(e.wait(0), c.secondWait);
        // From here on both modes behave alike: set makes isSet true, and reset makes a zero wait
        // and a 5 ms timed wait return false.
        e.set();
        EXPECT_TRUE(e.isSet());
        e.reset();
        EXPECT_FALSE(e.wait(0)) << "reset clears";
        EXPECT_FALSE(e.wait(5)) << "a timed wait on a clear event times out";
    }
}

// Three threads block on one auto-reset event, and each set should let exactly one of them
// through.
TEST(Event, autoResetReleasesOneWaiterPerSet)
{
    Event e(Event::kAutoReset);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            e.wait();
            released.fetch_add(1);
        });
    }
    for (int round = 1; round <= 3; ++round) {
        e.set();
        // eventually polls until the count reaches this round, and the following EXPECT_EQ catches
        // overshoot. In round 1, for example, a count of 2 would mean one set woke two waiters.
        ASSERT_TRUE(eventually([&] { return released.load() >= round; }));
        EXPECT_EQ(released.load(), round) << "one set released more than one waiter";
    }
    for (auto& t : waiters) t.join();
    // Three sets were consumed by three waits, so nothing is left signalled.
    EXPECT_FALSE(e.isSet()) << "the last waiter consumed the last signal";
}

TEST(Event, manualResetReleasesEveryWaiterAndStaysSet)
{
    Event e(Event::kManualReset);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            e.wait();
            released.fetch_add(1);
        });
    }
    // The single set happens before the joins. All joins can only finish if every waiter gets
    // through, whether it was already blocked or arrives later to a still-set event.
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(e.isSet());
}

TEST(Event, waitAnyPrefersTheFirstAndClearsOnlyWhatItReturns)
{
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared lock" : "separate locks");
        Event go(Event::kManualReset);
        // quit is built with go as the second argument; the loop runs the same checks on this quit
        // (traced as "shared lock") and on an independently built one.
        Event quitShared(Event::kAutoReset, go);
        Event quitOwn(Event::kAutoReset);
        Event& quit = shared ? quitShared : quitOwn;

        // With neither event set, waitAny returns -1 both for a zero timeout and for a 3 ms
        // timeout.
        EXPECT_EQ(Event::waitAny(go, quit, 0), -1);
        EXPECT_EQ(Event::waitAny(go, quit, 3), -1);

        go.set();
        quit.set();
        // With both events set, waitAny returns 0, the index of its first argument, and leaves
        // quit untouched.
        EXPECT_EQ(Event::waitAny(go, quit, 0), 0) << "go wins over a simultaneous quit";
        EXPECT_TRUE(quit.isSet()) << "the quit signal is kept for the next wait";
        go.reset();
        // Once go is cleared, waitAny returns 1, and because quit is auto-reset that return
        // consumes its signal.
        EXPECT_EQ(Event::waitAny(go, quit, 0), 1);
        EXPECT_FALSE(quit.isSet()) << "an auto-reset event is consumed by the wait";

        // -2 is never a waitAny result, so a stale value would show up as a failure.
        std::atomic<int> result{-2};
        // With no timeout, waitAny blocks until quit is set below, and the join waits for that
        // return.
        std::thread waiter([&] { result = Event::waitAny(go, quit); });
        quit.set();
        waiter.join();
        EXPECT_EQ(result.load(), 1);
    }
}

TEST(Event, spinningWaitsKeepTheSameSemantics)
{
    // Each check runs once with no spin and once with 300 microseconds of spinning before
    // blocking.
    for (int spin : {0, 300}) {
        SCOPED_TRACE(spin);
        Event go(Event::kManualReset);
        Event quit(Event::kAutoReset, go);
        Event done(Event::kAutoReset);
        go.setSpinMicros(spin);
        done.setSpinMicros(spin);
        // Timed waits must still time out with spinning enabled and no signal.
        EXPECT_FALSE(done.wait(2)) << "a spin does not turn a timeout into a signal";
        EXPECT_EQ(Event::waitAny(go, quit, 2), -1);

        // Ping-pong: each side waits (spinning first) for the other's signal.
        std::atomic<int> rounds{0};
        std::thread partner([&] {
            // go is manual-reset, so the partner clears it before signalling done. Otherwise its
            // next waitAny would return 0 again at once. The loop ends on quit (index 1).
            while (Event::waitAny(go, quit) == 0) {
                go.reset();
                rounds.fetch_add(1);
                done.set();
            }
        });
        // Each round sets go and then consumes done, so the rounds strictly alternate between the
        // two threads.
        for (int i = 0; i < 200; ++i) {
            go.set();
            ASSERT_TRUE(done.wait());
        }
        // go was cleared by the partner before its last done.set, so this quit makes its next
        // waitAny return 1.
        quit.set();
        partner.join();
        EXPECT_EQ(rounds.load(), 200);
        EXPECT_FALSE(done.isSet()) << "every signal was consumed by its own wait";
    }
}

// ---------------------------------------------------------------------------------------
// CPU lists and nodes

TEST(CpuList, parsesKernelListsAndRejectsMalformedOnes)
{
    // Each row gives the input text, whether parsing should succeed, and the CPUs expected on
    // success.
    struct Case
    {
        const char* text;
        bool ok;
        std::vector<int> cpus;
    };
    // Empty and newline-only lists parse as no CPUs, and out-of-range CPUs (1024 to 5000, or a
    // huge number) are silently dropped. Reversed ranges, letters, a trailing comma or dash,
    // spaces and a leading minus are all rejected.
    const Case cases[] = {
        {"0-3\n", true, {0, 1, 2, 3}},
        {"0,2,4-5", true, {0, 2, 4, 5}},
        {"7", true, {7}},
        {"\n", true, {}},
        {"", true, {}},
        {"0-1,1023-5000\n", true, {0, 1, 1023}}, // beyond the mask: dropped, not wrapped
        {"99999999999999999999", true, {}},
        {"3-1", false, {}},
        {"a", false, {}},
        {"1,", false, {}},
        {"1-", false, {}},
        {"1 2", false, {}},
        {"-1", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CpuMask mask;
        // CPU 900 is preset so that a parse that merged into the mask instead of replacing it
        // would fail the comparison.
        mask.set(900); // replaced, never merged
        EXPECT_EQ(nex::platform::parseCpuList(c.text, mask), c.ok);
        // The mask's contents after a rejected parse are not checked.
        if (!c.ok) continue;
        CpuMask expected;
        for (int cpu : c.cpus) expected.set(cpu);
        EXPECT_TRUE(mask == expected);
        EXPECT_EQ(mask.count(), static_cast<int>(c.cpus.size()));
    }
    CpuMask m;
    // A null text is rejected.
    EXPECT_FALSE(nex::platform::parseCpuList(nullptr, m));
}

// Builds a fake NUMA node directory inside a temporary directory.
class NodeDirectory : public ::testing::Test
{
protected:
    // A null cpulist creates the directory without a cpulist file, for entries that must be
    // skipped or that make reading fail.
    void addNode(const std::string& entry, const char* cpulist)
    {
        const std::string dir = tmp.file(entry);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        if (cpulist == nullptr) return;
        // The bytes are written without the terminating NUL.
        std::vector<unsigned char> bytes(cpulist, cpulist + std::strlen(cpulist));
        ASSERT_TRUE(nextest::writeFileBytes(dir + "/cpulist", bytes));
    }

    nextest::TempDir tmp;
};

TEST_F(NodeDirectory, nodesAreReadInNumericOrderAndOtherEntriesIgnored)
{
    // node10 is created before node2, and "node10" sorts before "node2" as text, so the expected
    // order shows nodes are sorted by number. nodeX, power and the possible file are ignored.
    addNode("node10", "6\n");
    addNode("node2", "2-3\n");
    addNode("node0", "0-1\n");
    addNode("nodeX", nullptr);
    addNode("power", nullptr);
    ASSERT_TRUE(nextest::writeFileBytes(tmp.file("possible"), {'0', '\n'}));

    std::vector<CpuMask> nodes;
    ASSERT_TRUE(nex::platform::readNumaNodes(tmp.path(), nodes));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes[0] == maskOf({0, 1}));
    EXPECT_TRUE(nodes[1] == maskOf({2, 3}));
    EXPECT_TRUE(nodes[2] == maskOf({6}));

    // Nodes are reduced to the process's CPUs; a node left without CPUs keeps its entry.
    const CpuTopology t = nex::platform::makeCpuTopology(nodes, maskOf({1, 2, 3}));
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_TRUE(t.nodes[0] == maskOf({1}));
    EXPECT_TRUE(t.nodes[1] == maskOf({2, 3}));
    EXPECT_TRUE(t.nodes[2].empty());
    EXPECT_EQ(t.processCpuCount(), 3);
}

TEST_F(NodeDirectory, unreadableOrMalformedNodesGiveNoNodes)
{
    std::vector<CpuMask> nodes;
    // Reading fails both for a missing directory and for a directory with no node entries.
    EXPECT_FALSE(nex::platform::readNumaNodes(tmp.file("missing"), nodes));
    EXPECT_FALSE(nex::platform::readNumaNodes(tmp.path(), nodes)) << "no node at all";

    addNode("node0", "0-1\n");
    addNode("node1", nullptr); // no cpulist
    // One node without a cpulist fails the whole read and leaves nodes empty, even though node0 is
    // readable.
    EXPECT_FALSE(nex::platform::readNumaNodes(tmp.path(), nodes));
    EXPECT_TRUE(nodes.empty());
}

TEST_F(NodeDirectory, malformedCpuListGivesNoNodes)
{
    addNode("node0", "0-1\n");
    addNode("node1", "garbage\n");
    std::vector<CpuMask> nodes;
    EXPECT_FALSE(nex::platform::readNumaNodes(tmp.path(), nodes));
    EXPECT_TRUE(nodes.empty());

    // Without nodes, the topology still knows the process's CPUs.
    const CpuTopology t = nex::platform::readCpuTopology(tmp.path());
    EXPECT_TRUE(t.nodes.empty());
    EXPECT_GE(t.processCpuCount(), 1);
}

TEST(CpuTopology, systemTopologyCoversTheProcessMask)
{
    const CpuTopology& t = nex::platform::systemCpuTopology();
    CpuMask process;
    ASSERT_TRUE(nex::platform::readProcessAffinity(process));
    EXPECT_TRUE(t.processMask == process);
    // Each node must be a subset of the process mask: ANDing it with the mask changes nothing.
    for (const CpuMask& node : t.nodes) EXPECT_TRUE((node & process) == node);
}

// ---------------------------------------------------------------------------------------
// Thread helpers

TEST(Thread, detachedThreadRunsWithTheRequestedStackAndACutName)
{
    // Filled in by the detached thread. done is stored last, so once the main thread sees it,
    // stack and name are already written.
    struct Probe
    {
        std::atomic<bool> done{false};
        size_t stack = 0;
        char name[32] = {};
    } probe;
    // 3 MiB. The stack check below uses >=, since the reported size may be larger than requested.
    const size_t requested = 3 * 1024 * 1024;
    ASSERT_TRUE(nex::platform::startDetachedThread(
        [](void* p) {
            Probe* probe = static_cast<Probe*>(p);
            // This name is 28 characters; Linux keeps thread names to 15 characters plus the
            // terminator, so it reads back as "AThreadNameLong".
            nex::platform::setCurrentThreadName("AThreadNameLongerThanFifteen");
            pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
            pthread_attr_t attr;
            // If the attributes cannot be read, stack stays 0 and the size expectation fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &probe->stack);
                pthread_attr_destroy(&attr);
            }
            probe->done.store(true);
        },
        &probe, requested));
    ASSERT_TRUE(eventually([&] { return probe.done.load(); }));
    EXPECT_GE(probe.stack, requested);
    EXPECT_STREQ(probe.name, "AThreadNameLong");
}

TEST(Thread, affinityCanBeSetAndReadBack)
{
    // The last allowed CPU is used as the single-CPU mask.
    const std::vector<int> cpus = nextest::allowedCpus();
    CpuMask all;
    ASSERT_TRUE(nex::platform::readProcessAffinity(all));
    // The affinity changes are made in a separate thread so the test thread's own affinity is left
    // untouched.
    std::thread t([&] {
        const nex::platform::ThreadHandle self = nex::platform::currentThread();
        CpuMask got;
        EXPECT_TRUE(nex::platform::setThreadAffinity(self, maskOf({cpus.back()})));
        EXPECT_TRUE(nex::platform::getThreadAffinity(self, got));
        EXPECT_TRUE(got == maskOf({cpus.back()}));
        EXPECT_FALSE(nex::platform::setThreadAffinity(self, CpuMask())) << "empty mask";
        // Restores the full process mask after the empty mask is rejected.
        EXPECT_TRUE(nex::platform::setThreadAffinity(self, all));
    });
    t.join();
}

} // namespace
