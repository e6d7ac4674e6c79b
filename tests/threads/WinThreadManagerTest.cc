// The default thread manager: group runs with progress and abort, single procedures,
// thread reuse and termination, thread index, priority, stack size, NUMA placement on an
// injected machine, and what happens when the system refuses threads.
#include "core/platform/Thread.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/OutputCapture.h"
#include "tests/threads/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using nex::platform::CpuMask;
using nextest::eventually;
using ZUtils::WinThreadManager;

namespace {

/// A single procedure running a function.
class Procedure : public ZUtils::ThreadProcedure
{
public:
    // The name is kept as a pointer, so it must outlive the procedure; the tests pass string
    // literals.
    explicit Procedure(std::function<void(int)> body, const char* name = "TestProcedure")
        : mBody(std::move(body)), mName(name)
    {
    }
    void run(int arg) override
    {
        // finished is raised only after the body returns. A test that sees the count change can
        // then read everything the body wrote.
        mBody(arg);
        finished.fetch_add(1);
    }
    const char* getName() override { return mName; }

    // The number of completed runs. runProcedure returns before the work is done, so tests poll
    // this to know when it is.
    std::atomic<int> finished{0};

private:
    std::function<void(int)> mBody;
    const char* mName;
};

/// A group procedure running a function per thread.
class Group : public MTThreadProcedure
{
public:
    using Body = std::function<void(int32_t* abort, int32_t* progress, int index, int n)>;
    explicit Group(Body body) : mBody(std::move(body)) {}
    void run(int32_t* abort, int32_t* progress, int index, int n) override
    {
        mBody(abort, progress, index, n);
    }
    const char* getName() override { return "TestGroup"; }

private:
    Body mBody;
};

/// Records every call the manager makes, in order.
class RecordingProgress : public ProgressCallback
{
public:
    void setProgress(int value) override
    {
        record("progress");
        lastProgress.store(value);
    }
    int checkAbort() override
    {
        record("abort");
        return abortAnswer;
    }
    int wantsUpdates() override { return wants; }
    void update() override { record("update"); }
    // Formats into a 256-byte buffer; vsnprintf cuts longer text. The recorded entry is "message",
    // the kind, the display time and the text.
    void message(int kind, int displayMs, const char* format, ...) override
    {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        record("message " + std::to_string(kind) + " " + std::to_string(displayMs) + " " + text);
    }
    void begin() override { record("begin"); }
    void end() override { record("end"); }

    // Returns a copy made under the lock, because worker threads or the waiting caller may still
    // be recording.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    // Plain fields, set before the run starts and only read during it.
    int abortAnswer = 0;
    int wants = 0;
    // -1 until the first setProgress, so a reported 0 can be told apart from no report.
    std::atomic<int> lastProgress{-1};

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(call);
    }
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

int
threadNice()
{
    // On Linux the nice value is per thread, so it is asked for the calling thread's kernel id
    // rather than the process id.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

CpuMask
processMask()
{
    CpuMask m;
    nex::platform::readProcessAffinity(m);
    return m;
}

// ---------------------------------------------------------------------------------------
// Group runs

TEST(WinThreadManager, runThreadsRunsEveryIndexOnceOnWorkers)
{
    WinThreadManager manager;
    const pthread_t caller = pthread_self();
    // Requesting 0 threads means the default count, which n mirrors so the checks know how many
    // shares to expect.
    for (int requested : {4, 0}) {
        const int n = requested > 0 ? requested : ZUtils::defaultNumThreads();
        std::vector<std::atomic<int>> ran(n);
        std::atomic<int> wrong{0};
        Group group([&](int32_t*, int32_t*, int index, int count) {
            ran[index].fetch_add(1);
            // Each share must get the same total n and a thread index equal to its share index,
            // and no share may run on the calling thread.
            if (count != n || manager.getThreadIndex() != index) wrong.fetch_add(1);
            if (pthread_equal(pthread_self(), caller)) wrong.fetch_add(1);
        });
        group.abortCode = 9; // cleared by the run
        EXPECT_EQ(manager.runThreads(requested, &group, nullptr, false), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << "index " << i;
        EXPECT_EQ(wrong.load(), 0);
    }
    // Threads are reused: a second run of the same size creates none.
    const int before = manager.threadCount();
    Group nothing([](int32_t*, int32_t*, int, int) {});
    // Wait until every worker is parked; a worker still finishing would otherwise make the next
    // run create another thread.
    ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == before; }));
    manager.runThreads(before, &nothing, nullptr, false);
    EXPECT_EQ(manager.threadCount(), before);
}

TEST(WinThreadManager, progressCallbackSeesSetUpProgressAndCompletionInOrder)
{
    WinThreadManager manager;
    RecordingProgress progress;
    progress.wants = 1;
    Group group([&](int32_t*, int32_t* counter, int, int) {
        // Two threads each add 7, so the counters total 14.
        __atomic_fetch_add(counter, 7, __ATOMIC_RELAXED);
        // Keep running until the waiting caller has reported both counters.
        eventually([&] { return progress.lastProgress.load() == 14; });
    });
    EXPECT_EQ(manager.runThreads(2, &group, &progress, true), 0);
    EXPECT_EQ(progress.lastProgress.load(), 14) << "sum of the base and both counters";

    const std::vector<std::string> calls = progress.calls();
    // At least eight calls: the set-up message and begin, one update, progress and abort step,
    // then end, the completion message and the final update.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(calls[0], "message 0 30000 Setting up 2 thread(s)\n");
    EXPECT_EQ(calls[1], "begin");
    const size_t n = calls.size();
    EXPECT_EQ(calls[n - 3], "end");
    EXPECT_EQ(calls[n - 2], "message 0 30000 Threads completed\n");
    EXPECT_EQ(calls[n - 1], "update");
    // Each waiting step: update, the progress value, then the abort query. (Updates alone
    // may come first, while new threads start.)
    int steps = 0;
    // Scans only the calls between begin and end for waiting steps.
    for (size_t i = 2; i < n - 3; ++i) {
        if (calls[i] != "progress") continue;
        ++steps;
        EXPECT_EQ(calls[i - 1], "update");
        EXPECT_EQ(calls[i + 1], "abort");
    }
    EXPECT_GE(steps, 1);
}

TEST(WinThreadManager, abortAnswerOfTheProgressCallbackIsTheResult)
{
    WinThreadManager manager;
    RecordingProgress progress;
    // A nonzero abort answer; wants stays 0.
    progress.abortAnswer = 5;
    std::atomic<int> seen{0};
    Group group([&](int32_t* abort, int32_t*, int, int) {
        // Each share waits until the abort word turns nonzero, so the run cannot end before the
        // caller has asked checkAbort.
        eventually([&] { return __atomic_load_n(abort, __ATOMIC_ACQUIRE) != 0; });
        seen.store(__atomic_load_n(abort, __ATOMIC_ACQUIRE));
    });
    EXPECT_EQ(manager.runThreads(3, &group, &progress, false), 5);
    EXPECT_EQ(seen.load(), 5);
    EXPECT_EQ(group.abortCode, 5);
    // wants is 0, so setProgress is never called during the wait.
    for (const std::string& call : progress.calls()) EXPECT_NE(call, "progress") << "not asked";
}

TEST(WinThreadManager, threadIndexDependsOnWhereItIsAsked)
{
    WinThreadManager manager;
    WinThreadManager other;
    // The creating thread is not a worker, so it has no index.
    EXPECT_EQ(manager.getThreadIndex(), -1) << "the creating thread";

    std::atomic<int> inSingle{-5};
    std::atomic<int> otherManager{-5};
    Procedure single([&](int) {
        inSingle = manager.getThreadIndex();
        otherManager = other.getThreadIndex();
    });
    ASSERT_EQ(manager.runProcedure(&single, 3), 0);
    ASSERT_TRUE(eventually([&] { return single.finished.load() == 1; }));
    // A single procedure's thread reports index 0.
    EXPECT_EQ(inSingle.load(), 0);
    EXPECT_EQ(otherManager.load(), -1) << "a worker of another manager";

    std::vector<std::atomic<int>> inGroup(3);
    Group group([&](int32_t*, int32_t*, int index, int) { inGroup[index] = manager.getThreadIndex(); });
    manager.runThreads(3, &group, nullptr, false);
    // In a group run each worker's index equals the index of the share it ran.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inGroup[i].load(), i);
}

// ---------------------------------------------------------------------------------------
// Single procedures, reuse, termination

TEST(WinThreadManager, runProcedurePassesTheArgumentAndNamesTheThread)
{
    WinThreadManager manager;
    std::atomic<int> arg{0};
    char name[32] = {};
    Procedure proc(
        [&](int a) {
            arg = a;
            // Reads the name the manager gave the worker thread.
            pthread_getname_np(pthread_self(), name, sizeof(name));
        },
        "ProcedureWithALongName");
    for (int round = 1; round <= 3; ++round) {
        // Negative arguments are passed through unchanged.
        ASSERT_EQ(manager.runProcedure(&proc, -round * 1000), 0);
        ASSERT_TRUE(eventually([&] { return proc.finished.load() == round; }));
        // Wait for the worker to park before the next round, so that round reuses it instead of
        // starting another.
        ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));
        EXPECT_EQ(arg.load(), -round * 1000);
        EXPECT_EQ(manager.threadCount(), 1) << "an idle thread is reused";
    }
    // Linux limits thread names to 16 bytes including the terminator, so only the first 15
    // characters of the procedure name remain.
    EXPECT_STREQ(name, "ProcedureWithAL");
    // A null procedure is refused with -1.
    EXPECT_EQ(manager.runProcedure(nullptr, 0), -1);
}

TEST(WinThreadManager, terminateEndsIdleThreadsAndNewWorkStartsFreshOnes)
{
    // Captures the manager's printed output for the counts below.
    nextest::OutputCapture capture;
    {
        WinThreadManager manager;
        Procedure proc([](int) {});
        ASSERT_EQ(manager.runProcedure(&proc, 0), 0);
        ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));

        manager.terminateThreads(false);
        EXPECT_EQ(manager.threadCount(), 0);
        EXPECT_EQ(capture.count("[WinThreadManager] Terminating 1 threads\n"), 1);
        EXPECT_EQ(capture.count("[WinThreadManager] Waiting for ZGL thread to finish...\n"), 1);
        EXPECT_EQ(capture.count("[WinThreadManager] Terminating thread 0\n"), 1);
        EXPECT_EQ(capture.count("[WinThreadManager] All threads terminated\n"), 1);
        EXPECT_EQ(capture.countContaining("did not terminate"), 0);

        // After termination there is no idle thread, so this run starts a new one.
        ASSERT_EQ(manager.runProcedure(&proc, 0), 0);
        ASSERT_TRUE(eventually([&] { return proc.finished.load() == 2; }));
        EXPECT_EQ(manager.threadCount(), 1) << "a fresh thread";
        ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));
    }
    EXPECT_EQ(capture.count("[WinThreadManager] Constructor.\n"), 1);
    EXPECT_EQ(capture.count("[WinThreadManager] Destructor.\n"), 1);
    // The destructor terminates threads again, adding a second "All threads terminated".
    EXPECT_EQ(capture.count("[WinThreadManager] All threads terminated\n"), 2);
}

TEST(WinThreadManager, threadThatDoesNotFinishIsReportedAndLeftRunning)
{
    nextest::OutputCapture capture;
    WinThreadManager manager;
    std::atomic<bool> release{false};
    // The body's 60-second limit outlasts the termination wait, so the thread is still inside its
    // work when terminateThreads gives up.
    Procedure stuck([&](int) { eventually([&] { return release.load(); }, 60000); });
    ASSERT_EQ(manager.runProcedure(&stuck, 0), 0);

    manager.terminateThreads(true); // waits its 2 seconds, then gives up on the thread
    EXPECT_EQ(capture.count("[WinThreadManager] Thread did not terminate for the timeout interval\n"),
              1);
    EXPECT_EQ(capture.count("[WinThreadManager] All threads terminated\n"), 1);
    EXPECT_EQ(manager.threadCount(), 0);
    EXPECT_EQ(stuck.finished.load(), 0) << "the thread was not killed";

    // Once its work ends, the thread sees the termination it was sent and ends on its own.
    release = true;
    // The thread prints its own "Terminating thread 0" only after its work ends.
    EXPECT_TRUE(eventually([&] {
        return capture.count("[WinThreadManager] Terminating thread 0\n") == 1;
    }));
    EXPECT_EQ(stuck.finished.load(), 1);
}

/// A manager whose new threads wait at a gate before they start their loop.
class GatedManager : public WinThreadManager
{
public:
    std::atomic<bool> open{false};

protected:
    bool startThread(nex::platform::ThreadEntry entry, void* arg, size_t stack) override
    {
        struct Start
        {
            GatedManager* manager;
            nex::platform::ThreadEntry entry;
            void* arg;
        };
        // The start data goes on the heap because the new thread may read it after this call
        // returns. The trampoline copies it and frees it.
        auto* start = new Start{this, entry, arg};
        const bool ok = WinThreadManager::startThread(
            [](void* p) {
                // Copied before the delete, because the fields are used after it.
                const Start s = *static_cast<Start*>(p);
                delete static_cast<Start*>(p);
                eventually([&] { return s.manager->open.load(); }, 60000);
                s.entry(s.arg);
            },
            start, stack);
        // If the thread was not started, the trampoline never runs to free the data, so it is
        // freed here.
        if (!ok) delete start;
        return ok;
    }
};

TEST(WinThreadManager, threadTerminatedBeforeItStartedStillFindsItsSlot)
{
    nextest::OutputCapture capture;
    GatedManager manager;
    Procedure proc([](int) {});
    // The worker is created but held at the gate, so it has not picked up the procedure yet.
    ASSERT_EQ(manager.runProcedure(&proc, 0), 0);

    // The registry gives the slot up after the time-out while the thread has not run yet.
    manager.terminateThreads(false);
    EXPECT_EQ(capture.count("[WinThreadManager] Thread did not terminate for the timeout interval\n"),
              1);
    EXPECT_EQ(manager.threadCount(), 0);

    // The thread starts late, does what it was sent, in order, and ends.
    manager.open = true;
    // Once released, the thread first runs the procedure and then handles the termination.
    EXPECT_TRUE(eventually([&] {
        return capture.count("[WinThreadManager] Terminating thread 0\n") == 1;
    }));
    EXPECT_EQ(proc.finished.load(), 1);
}

// ---------------------------------------------------------------------------------------
// Thread settings

TEST(WinThreadManager, lowPriorityFlagLowersTheThreadsGivenWorkAfterwards)
{
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // A nice value of 19 is the lowest priority, so there is no room to lower it by one.
    if (base >= 19) GTEST_SKIP() << "the process already runs at the lowest priority";
    WinThreadManager manager;
    std::atomic<int> nice{-100};
    Procedure probe([&](int) { nice = threadNice(); });

    // Set before any thread exists; the probe and both group threads must then run one nice step
    // below the process.
    manager.setLowPriority(1);
    ASSERT_EQ(manager.runProcedure(&probe, 0), 0);
    ASSERT_TRUE(eventually([&] { return probe.finished.load() == 1; }));
    EXPECT_EQ(nice.load(), base + 1);

    std::vector<std::atomic<int>> groupNice(2);
    Group group([&](int32_t*, int32_t*, int index, int) { groupNice[index] = threadNice(); });
    manager.runThreads(2, &group, nullptr, false);
    for (auto& n : groupNice) EXPECT_EQ(n.load(), base + 1);
}

TEST(WinThreadManager, stackSizeAppliesToThreadsCreatedAfterwards)
{
    WinThreadManager manager;
    const int requested = 4 * 1024 * 1024;
    manager.setStackSize(requested);
    std::atomic<size_t> stack{0};
    Procedure probe([&](int) {
        pthread_attr_t attr;
        size_t size = 0;
        // Reads the running thread's actual stack size. The check is "at least" because the system
        // may round the size up.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        stack = size;
    });
    ASSERT_EQ(manager.runProcedure(&probe, 0), 0);
    ASSERT_TRUE(eventually([&] { return probe.finished.load() == 1; }));
    EXPECT_GE(stack.load(), static_cast<size_t>(requested));
    // Leaves the worker parked before the manager goes out of scope.
    ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));
}

// ---------------------------------------------------------------------------------------
// NUMA placement on an injected machine

struct AffinityCase
{
    const char* label;
    bool twoNodes;
    bool affinityEnabled;
    bool pinned;
};

void
PrintTo(const AffinityCase& c, std::ostream* os)
{
    *os << c.label;
}

class Affinity : public ::testing::TestWithParam<AffinityCase> {};

TEST_P(Affinity, groupThreadsArePinnedOnlyOnAMachineWithSeveralNodes)
{
    const AffinityCase& c = GetParam();
    const CpuMask all = processMask();
    const std::vector<int> cpus = nextest::allowedCpus();
    nex::platform::CpuTopology topology = nextest::twoNodeTopology();
    // Without two nodes, the topology is a single node of the lowest allowed CPU, with the process
    // mask unchanged.
    if (!c.twoNodes) topology = nex::platform::makeCpuTopology({nextest::maskOf({cpus[0]})}, all);

    // The injected topology and affinity switch replace the real machine's for this manager.
    WinThreadManager manager(topology, c.affinityEnabled);
    std::vector<CpuMask> seen(4);
    std::atomic<int> running{0};
    Group group([&](int32_t*, int32_t*, int index, int) {
        nex::platform::getThreadAffinity(pthread_self(), seen[index]);
        // Wait for each other: four shares on four threads.
        running.fetch_add(1);
        // Every share waits for all four, so each runs on its own thread and each reads its own
        // mask.
        eventually([&] { return running.load() == 4; });
    });
    manager.runThreads(4, &group, nullptr, false);
    for (int i = 0; i < 4; ++i) {
        // Nodes of one CPU each: threads alternate between them.
        const CpuMask expected = c.pinned ? topology.nodes[i % 2] : all;
        EXPECT_TRUE(seen[i] == expected) << "thread " << i;
    }
    // Pinning happens only when the table places threads: two nodes with CPUs and affinity
    // enabled.
    EXPECT_EQ(manager.numaTopology().placesThreads(), c.pinned);

    // Work given by runProcedure runs on the whole process mask again. The probes wait for
    // each other, so they occupy the four (pinned) threads at once.
    if (c.pinned) {
        // All four pinned workers must be parked, so the four probes reuse them rather than start
        // new threads.
        ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 4; }));
        std::vector<CpuMask> single(4);
        std::atomic<int> started{0};
        std::vector<std::unique_ptr<Procedure>> probes;
        for (int i = 0; i < 4; ++i) {
            // i is captured by value; each probe writes its own slot.
            probes.emplace_back(new Procedure([&, i](int) {
                nex::platform::getThreadAffinity(pthread_self(), single[i]);
                started.fetch_add(1);
                // The probes wait for each other, so four run at once and every pinned thread
                // takes one.
                eventually([&] { return started.load() == 4; });
            }));
        }
        for (int i = 0; i < 4; ++i) ASSERT_EQ(manager.runProcedure(probes[i].get(), i), 0);
        ASSERT_TRUE(eventually([&] {
            int done = 0;
            for (auto& p : probes) done += p->finished.load();
            return done == 4;
        }));
        EXPECT_EQ(manager.threadCount(), 4) << "the four pinned threads were reused";
        // Each reused thread is back on the whole process mask, not on its node's single CPU.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(single[i] == all) << "probe " << i;
        ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 4; }));
    }
}

// Pinning is expected only when both conditions hold: two nodes and affinity on.
INSTANTIATE_TEST_SUITE_P(Table, Affinity,
                         ::testing::Values(AffinityCase{"twoNodes", true, true, true},
                                           AffinityCase{"affinityDisabled", true, false, false},
                                           AffinityCase{"oneNode", false, true, false}),
                         [](const ::testing::TestParamInfo<AffinityCase>& info) {
                             return info.param.label;
                         });

TEST(Affinity, groupRunsWithoutPlacementLeaveAThreadsAffinityAlone)
{
    const std::vector<int> cpus = nextest::allowedCpus();
    const CpuMask one = nextest::maskOf({cpus[0]});
    // One node covering the whole process mask: the table is built but places no threads.
    nex::platform::CpuTopology topology = nex::platform::makeCpuTopology({processMask()}, processMask());
    WinThreadManager manager(topology, true);

    // A procedure pins its own thread (as a job framework may do)...
    Procedure pin([&](int) { nex::platform::setThreadAffinity(pthread_self(), one); });
    ASSERT_EQ(manager.runProcedure(&pin, 0), 0);
    // The pinning procedure must be done and its thread parked, so the group run below reuses that
    // thread.
    ASSERT_TRUE(eventually([&] { return pin.finished.load() == 1 && manager.idleThreadCount() == 1; }));

    // ...and a group run on a machine of one node, which places nothing, keeps that pin.
    CpuMask seen;
    Group group([&](int32_t*, int32_t*, int, int) { nex::platform::getThreadAffinity(pthread_self(), seen); });
    // The single share runs on the one pinned worker, as threadCount staying 1 shows.
    manager.runThreads(1, &group, nullptr, false);
    EXPECT_EQ(manager.threadCount(), 1);
    EXPECT_TRUE(seen == one);
}

// ---------------------------------------------------------------------------------------
// Refused threads

TEST(WinThreadManager, refusedThreadIsReportedAndItsGroupShareRunsOnTheCaller)
{
    nextest::OutputCapture capture;
    // Only the first thread creation succeeds; every later one is refused.
    nextest::RationedManager manager(1);
    std::vector<std::atomic<int>> ran(3);
    std::atomic<int> onCaller{0};
    const pthread_t caller = pthread_self();
    Group group([&](int32_t*, int32_t*, int index, int) {
        ran[index].fetch_add(1);
        if (pthread_equal(pthread_self(), caller)) onCaller.fetch_add(1);
        // The one worker stays busy until the caller has done the other two shares, so no
        // share can be handed to it again.
        if (index == 0) eventually([&] { return ran[1].load() == 1 && ran[2].load() == 1; });
    });
    // The run still succeeds with result 0 although two of its three threads were refused.
    EXPECT_EQ(manager.runThreads(3, &group, nullptr, false), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[i].load(), 1) << "index " << i;
    EXPECT_EQ(onCaller.load(), 2);
    // One refusal message for each thread that could not start.
    EXPECT_EQ(capture.count("[WinThreadManager] Could not start a thread\n"), 2);

    // A single procedure cannot run on the caller: it is refused.
    std::atomic<bool> release{false};
    Procedure hold([&](int) { eventually([&] { return release.load(); }); });
    // The one worker must be parked so hold can take it.
    ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));
    EXPECT_EQ(manager.runProcedure(&hold, 0), 0) << "the one thread there is";
    Procedure refused([](int) {});
    // The only thread is busy and no new one can start, so the procedure is refused with a nonzero
    // result.
    EXPECT_NE(manager.runProcedure(&refused, 0), 0);
    release = true;
    ASSERT_TRUE(eventually([&] { return hold.finished.load() == 1; }));
    // The refused procedure never runs, not even after the worker becomes free.
    EXPECT_EQ(refused.finished.load(), 0);
}

// ---------------------------------------------------------------------------------------
// A program that never destroys its manager

TEST(WinThreadManager, managerThatIsNeverDestroyedIsNotALeak)
{
    // Like the converter: created once, never deleted. The leak checker runs when this
    // program exits and must find the manager and its parked threads still reachable.
    WinThreadManager* forever = new WinThreadManager;
    Procedure* proc = new Procedure([](int) {});
    ASSERT_EQ(forever->runProcedure(proc, 0), 0);
    ASSERT_TRUE(eventually([&] { return forever->idleThreadCount() == 1; }));
    // The procedure is deleted only after the thread has finished it and parked.
    delete proc;
    // A second manager that never started a thread is also left undeleted.
    WinThreadManager* withoutThreads = new WinThreadManager;
    (void)withoutThreads;
}

} // namespace
