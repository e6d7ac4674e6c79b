// The parallel-for framework: ranges, runs, passes, holders, the barrier and abort, the
// single-threaded mode, thread reuse and placement, the global manager with its set and
// release counting, and jobs whose thread is late to quit.
#include "core/threads/CirParallel.h"
#include "core/threads/ThreadCount.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/OutputCapture.h"
#include "tests/threads/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

using CIRUtils::CirArray;
using CIRUtils::CirParallel;
using CIRUtils::Job;
using nextest::eventually;
using ZUtils::WinThreadManager;

namespace {

// The upper bound on job indices for the per-job arrays below. The tests keep their job counts at
// or below it.
constexpr int kMaxJobs = 64;

/// What one job saw in its last body call.
struct Seen
{
    int64_t start = -1;
    int64_t end = -1;
    int pass = -1;
    int index = -1;
    int numThreads = -1;
    // -2 is what process stores when no probe manager was given.
    int threadIndex = -2;
    pthread_t thread{};
    int calls = 0;
};

/// Records what each job sees and marks its items in out.
class RangeJob : public CirParallel
{
public:
    explicit RangeJob(ZUtils::ThreadManager* m = nullptr, WinThreadManager* probe = nullptr)
        : CirParallel(m), mProbe(probe)
    {
    }

    void process(Job& job) override
    {
        // Each job writes only its own slot, so the fields need no lock. The caller reads them
        // after runJobs returns.
        Seen& s = seen[job.index];
        s.start = job.start;
        s.end = job.end;
        s.pass = job.pass;
        s.index = job.index;
        s.numThreads = numThreads;
        // The probe's getThreadIndex is read from inside the body, on the thread that runs the
        // job.
        s.threadIndex = mProbe != nullptr ? mProbe->getThreadIndex() : -2;
        s.thread = pthread_self();
        ++s.calls;
        // Items past out.size() are skipped, so ranges longer than out are harmless.
        for (int64_t i = job.start; i < job.end && i < static_cast<int64_t>(out.size()); ++i) {
            // The value records who wrote the item. For example, pass 2 by job 1 writes 2001.
            out[static_cast<size_t>(i)] = job.pass * 1000 + job.index;
        }
    }
    const char* getName() override { return nameToGive; }
    // Counts job creations, so tests can tell whether initThreads rebuilt the jobs or kept them.
    Job* createJob() override
    {
        ++created;
        return CirParallel::createJob();
    }

    std::vector<Job*> jobList() const
    {
        std::vector<Job*> list;
        // Follows the jobs list through next in list order, which is also index order in these
        // tests.
        for (Job* j = jobs; j != nullptr; j = j->next) list.push_back(j);
        return list;
    }

    Seen seen[kMaxJobs];
    std::vector<int> out;
    int created = 0;
    const char* nameToGive = "RangeJob";

private:
    WinThreadManager* mProbe;
};

/// Debug messages of the job framework (managers of earlier tests may still be saying
/// goodbye from their threads).
std::vector<std::string>
jobMessages(const nextest::OutputCapture& capture)
{
    std::vector<std::string> out;
    for (const std::string& m : capture.debug()) {
        // rfind(..., 0) == 0 is a prefix test, so only messages that begin with
        // "[WinThreadManager]" are dropped.
        if (m.rfind("[WinThreadManager]", 0) != 0) out.push_back(m);
    }
    return out;
}

/// Tests that touch the process-wide global manager start and end with none installed.
class GlobalManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(CIRUtils::globalThreadManager(), nullptr) << "an earlier test left one";
    }
    void TearDown() override
    {
        // Sets are counted, so one release may not be enough. The loop stops once nothing is
        // installed and gives up after 8 tries.
        for (int i = 0; i < 8 && CIRUtils::globalThreadManager() != nullptr; ++i) {
            CIRUtils::releaseGlobalThreadManager();
        }
    }
};

// ---------------------------------------------------------------------------------------
// Ranges

struct SplitCase
{
    const char* label;
    int64_t total;
    int jobs;
    std::vector<std::pair<int64_t, int64_t>> ranges;
};

void
PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.label;
}

class SplitRange : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRange, jobsGetContiguousSharesEndingAtTheTotal)
{
    const SplitCase& c = GetParam();
    WinThreadManager manager;
    RangeJob job(&manager);
    job.initThreads(c.jobs);
    // The expected ranges put each boundary at floor(total · i / jobs). For 10 items and 3 jobs
    // that gives 3 and 6, and for 2 items and 4 jobs it gives 0, 1 and 1.
    job.splitRange(c.total);
    const std::vector<Job*> list = job.jobList();
    ASSERT_EQ(list.size(), c.ranges.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->start, c.ranges[i].first) << "job " << i;
        EXPECT_EQ(list[i]->end, c.ranges[i].second) << "job " << i;
        EXPECT_EQ(list[i]->count, c.ranges[i].second - c.ranges[i].first) << "job " << i;
    }
}

// Here total · 2 is 3 · 2^62, which is past INT64_MAX. Exact thirds at 2^61 and 2^62 show the
// split does not overflow.
constexpr int64_t kHuge = int64_t(3) << 61; // (total * i) overflows 64 bits for i >= 2

INSTANTIATE_TEST_SUITE_P(
    Table, SplitRange,
    ::testing::Values(
        SplitCase{"twoItemsFourJobs", 2, 4, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
        SplitCase{"tenItemsThreeJobs", 10, 3, {{0, 3}, {3, 6}, {6, 10}}},
        SplitCase{"noItems", 0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        SplitCase{"oneJob", 7, 1, {{0, 7}}},
        SplitCase{"hugeTotal", kHuge, 3,
                  {{0, int64_t(1) << 61}, {int64_t(1) << 61, int64_t(1) << 62}, {int64_t(1) << 62, kHuge}}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.label; });

TEST(CirParallel, splitRangeWithoutJobsStartsTheDefaultNumberOfThem)
{
    WinThreadManager manager;
    RangeJob job(&manager);
    // No initThreads call comes first, so splitRange itself must start the default number of jobs.
    job.splitRange(100);
    EXPECT_EQ(job.numThreads, ZUtils::defaultNumThreads());
    const std::vector<Job*> list = job.jobList();
    ASSERT_EQ(list.size(), static_cast<size_t>(ZUtils::defaultNumThreads()));
    EXPECT_EQ(list.front()->start, 0);
    EXPECT_EQ(list.back()->end, 100);
}

// ---------------------------------------------------------------------------------------
// Runs

TEST(CirParallel, runsGiveEveryJobItsRangePassAndIndexOnWorkerThreads)
{
    WinThreadManager manager;
    // The manager also serves as the probe, so each body records the index that the manager gives
    // its thread.
    RangeJob job(&manager, &manager);
    job.initThreads(3);
    const pthread_t caller = pthread_self();
    for (int pass = 0; pass < 5; ++pass) {
        // The totals are 10, 17, 24, 31 and 38, so the shares are uneven and change every pass.
        const int total = 10 + pass * 7;
        job.out.assign(static_cast<size_t>(total), -1);
        job.splitRange(total);
        job.runJobs(pass);
        // Everything the bodies wrote is visible here, without further synchronisation.
        for (int i = 0; i < total; ++i) {
            // Same boundaries as the split: for 17 items, 17 / 3 = 5 and 34 / 3 = 11.
            const int expectedJob = i < total / 3 ? 0 : (i < 2 * total / 3 ? 1 : 2);
            EXPECT_EQ(job.out[static_cast<size_t>(i)], pass * 1000 + expectedJob) << "item " << i;
        }
        for (int j = 0; j < 3; ++j) {
            const Seen& s = job.seen[j];
            EXPECT_EQ(s.pass, pass);
            EXPECT_EQ(s.index, j);
            EXPECT_EQ(s.numThreads, 3);
            EXPECT_EQ(s.calls, pass + 1);
            EXPECT_EQ(s.threadIndex, 0) << "a job runs as a single procedure";
            EXPECT_FALSE(pthread_equal(s.thread, caller));
            // threadHandles[j] must be the thread that ran job j.
            EXPECT_TRUE(pthread_equal(s.thread, job.threadHandles[j])) << "handle of job " << j;
        }
    }
    // Five runs with the same count built the jobs only once.
    EXPECT_EQ(job.created, 3);
}

TEST(CirParallel, jobThreadsAreNamedAfterTheirOwnerAskedAfresh)
{
    WinThreadManager manager;
    RangeJob job(&manager);
    job.initThreads(1);
    EXPECT_STREQ(job.name, "RangeJob");
    job.nameToGive = "RenamedJob";
    // The job asks its owner for the name on each call, while name keeps the value cached by
    // initThreads.
    EXPECT_STREQ(job.jobs->getName(), "RenamedJob");
    EXPECT_STREQ(job.name, "RangeJob") << "the cached name stays until the next initThreads";

    char threadName[32] = {};
    // The job thread takes the cached name. Linux limits thread names to 15 characters, and
    // "RangeJob" fits.
    pthread_getname_np(job.threadHandles[0], threadName, sizeof(threadName));
    EXPECT_STREQ(threadName, "RangeJob");

    Job orphan;
    EXPECT_STREQ(orphan.getName(), "MTJobWithoutOwner");
}

TEST(CirParallel, unchangedCountKeepsJobsAndThreadsWhileANewCountReplacesThem)
{
    WinThreadManager manager;
    RangeJob job(&manager);
    // -1 asks for the default count, as the creation count of defaultNumThreads() below confirms.
    job.initThreads(-1);
    const std::vector<Job*> first = job.jobList();
    const std::vector<pthread_t> handles(job.threadHandles.begin(), job.threadHandles.end());
    const int threadsBefore = manager.threadCount();

    job.initThreads(-1);
    // Same count: the job objects, their threads and the manager's thread total all stay as they
    // were.
    EXPECT_EQ(job.jobList(), first);
    EXPECT_EQ(job.created, ZUtils::defaultNumThreads());
    EXPECT_EQ(manager.threadCount(), threadsBefore);
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_TRUE(pthread_equal(job.threadHandles[static_cast<int>(i)], handles[i]));
    }

    job.initThreads(8);
    EXPECT_EQ(job.jobList().size(), 8u);
    job.initThreads(4);
    EXPECT_EQ(job.numThreads, 4);
    EXPECT_EQ(job.jobList().size(), 4u);
    EXPECT_EQ(job.threadHandles.size(), 4);
    // Each new count rebuilt every job: default, then 8, then 4.
    EXPECT_EQ(job.created, ZUtils::defaultNumThreads() + 8 + 4);
    job.out.assign(40, -1);
    job.splitRange(40);
    job.runJobs(1);
    // Every item is at least 1000, so after shrinking the four jobs still cover all 40 items in
    // pass 1.
    for (int v : job.out) EXPECT_GE(v, 1000);
}

TEST(CirParallel, countsBelowOneMeanOneJob)
{
    WinThreadManager manager;
    RangeJob job(&manager);
    for (int threads : {0, -5}) {
        job.initThreads(threads);
        EXPECT_EQ(job.numThreads, 1) << threads;
    }
}

TEST(CirParallel, progressCallbackIsFedWhileTheCallerWaits)
{
    struct Progress : ProgressCallback
    {
        // The fields are atomics because the waiting caller writes them while job 0 reads them.
        void setProgress(int v) override { last.store(v); }
        void update() override { updates.fetch_add(1); }
        std::atomic<int> last{-1};
        std::atomic<int> updates{0};
    } progress;

    class Reporting : public CirParallel
    {
    public:
        using CirParallel::CirParallel;
        void process(Job& job) override
        {
            // Only job 0 reports. The other job returns at once, so the run's length depends on
            // job 0's wait.
            if (job.index != 0 || progress == nullptr) return;
            progressCounter = 42;
            Progress* p = static_cast<Progress*>(progress);
            // Job 0 keeps the run open until the caller has forwarded 42 through setProgress and
            // called update. A caller that did not feed the callback while waiting would leave the
            // checks below to fail.
            eventually([&] { return p->last.load() == 42 && p->updates.load() > 0; });
        }
    };
    WinThreadManager manager;
    Reporting job(&manager);
    job.initThreads(2);
    job.runJobs(0, &progress);
    EXPECT_EQ(progress.last.load(), 42);
    EXPECT_GT(progress.updates.load(), 0);
    EXPECT_EQ(job.progress, &progress);
    job.runJobs(0);
    // The second run, without a callback, resets the counter to 0.
    EXPECT_EQ(job.progressCounter.load(), 0) << "each run starts from 0";
}

// ---------------------------------------------------------------------------------------
// Holders

class CountingHolder : public CIRUtils::TMTJobProcHolder<CountingHolder>
{
public:
    // Binds the holder to this object and body, so a run with the holder calls body instead of the
    // job's process.
    explicit CountingHolder(std::atomic<int>* destroyed)
        : TMTJobProcHolder(this, &CountingHolder::body), mDestroyed(destroyed)
    {
    }
    ~CountingHolder() override { mDestroyed->fetch_add(1); }
    // Each job index counts its own calls, so the check below can show each job ran the holder
    // exactly once.
    void body(Job& job) { calls[job.index].fetch_add(1); }
    std::atomic<int> calls[kMaxJobs] = {};

private:
    std::atomic<int>* mDestroyed;
};

TEST(CirParallel, holderRedirectsTheBodyUntilTheNextPlainRun)
{
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "single threaded");
        nextest::OutputCapture quiet;
        WinThreadManager manager;
        RangeJob job(threaded ? &manager : nullptr);
        // Without a manager the object runs single-threaded, so n comes from numThreads rather
        // than from the requested count.
        job.initThreads(threaded ? 3 : -1);
        const int n = job.numThreads;
        job.runJobs(7);

        std::atomic<int> destroyed{0};
        job.setHolder(new CountingHolder(&destroyed));
        auto* holder = new CountingHolder(&destroyed);
        job.setHolder(holder);
        // setHolder takes ownership: installing the second holder deleted the first.
        EXPECT_EQ(destroyed.load(), 1) << "the replaced holder is deleted";

        job.runJobsWithHolder();
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(holder->calls[j].load(), 1);
            EXPECT_EQ(job.seen[j].calls, 1) << "the holder ran instead of process";
        }
        // runJobsWithHolder keeps the pass from the previous run, 7.
        for (Job* j = job.jobs; j != nullptr; j = j->next) EXPECT_EQ(j->pass, 7) << "pass kept";

        job.runJobs(8);
        EXPECT_EQ(destroyed.load(), 2) << "a plain run deletes the holder";
        EXPECT_EQ(job.holder, nullptr);
        for (int j = 0; j < n; ++j) EXPECT_EQ(job.seen[j].calls, 2);

        job.runJobsWithHolder(); // no holder: nothing runs
        // After a plain run has removed the holder, a holder run still calls process when threaded
        // (3 calls), but does nothing single-threaded (calls stay at 2).
        for (int j = 0; j < n; ++j) EXPECT_EQ(job.seen[j].calls, threaded ? 3 : 2);
    }
}

TEST(CirParallel, holderWithoutObjectDoesNothing)
{
    // A holder with a null object must ignore process calls. The second holder shows that a bound
    // one forwards the job.
    CIRUtils::TMTJobProcHolder<RangeJob> empty(nullptr, &RangeJob::process);
    Job job;
    empty.process(job); // must not crash
    RangeJob target;
    CIRUtils::TMTJobProcHolder<RangeJob> full(&target, &RangeJob::process);
    job.index = 2;
    full.process(job);
    EXPECT_EQ(target.seen[2].calls, 1);
}

// ---------------------------------------------------------------------------------------
// Barrier and abort

/// Phases separated by barriers; each phase checks that every job finished the previous one.
class Phased : public CirParallel
{
public:
    using CirParallel::CirParallel;
    void process(Job& job) override
    {
        for (int phase = 1; phase <= 3; ++phase) {
            mark[job.index].store(phase);
            // Job 0 raises the abort flag before the barrier of the chosen phase; 0 chooses none.
            if (abortInPhase == phase && job.index == 0) abortFlag = 1;
            // barrier returns 0 when all jobs met and nonzero when the run was aborted. The result
            // is kept for each job and phase.
            results[job.index][phase] = barrier();
            if (results[job.index][phase] != 0) return;
            for (int j = 0; j < numThreads; ++j) {
                // Any job whose mark is still behind this phase means the barrier let someone
                // through early.
                if (mark[j].load() < phase) torn.fetch_add(1);
            }
            // Nobody may start the next phase before everyone has read this one.
            if (barrier() != 0) return;
        }
    }
    std::atomic<int> mark[kMaxJobs] = {};
    int results[kMaxJobs][4] = {};
    int abortInPhase = 0;
    std::atomic<int> torn{0};
};

TEST(Barrier, allJobsMeetBeforeAnyGoesOn)
{
    WinThreadManager manager;
    Phased job(&manager);
    job.initThreads(4);
    for (int run = 0; run < 20; ++run) {
        // The marks still hold phase 3 from the last run, so they must be reset before each run.
        for (auto& m : job.mark) m = 0;
        job.runJobs(0);
    }
    EXPECT_EQ(job.torn.load(), 0);
    // A 0 in phase 3 means no barrier reported an abort in any of the 20 runs.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(job.results[j][3], 0);
}

TEST(Barrier, abortedRunGivesOneToEveryJob)
{
    struct Aborting : ProgressCallback
    {
        // Always asks to abort, so the first barrier of the run already reports it.
        int checkAbort() override { return 1; }
    } aborting;

    for (bool viaCallback : {false, true}) {
        SCOPED_TRACE(viaCallback ? "progress callback" : "abort flag");
        WinThreadManager manager;
        Phased job(&manager);
        job.initThreads(4);
        job.abortInPhase = viaCallback ? 0 : 2;
        job.runJobs(0, viaCallback ? &aborting : nullptr);
        // Through the callback, phase 1 sees the abort. Through the flag raised in phase 2, phase
        // 2 sees it.
        const int phase = viaCallback ? 1 : 2;
        for (int j = 0; j < 4; ++j) EXPECT_EQ(job.results[j][phase], 1) << "job " << j;
        EXPECT_EQ(job.isAborted(), 1);
    }
}

TEST(Barrier, runAfterAnAbortedRunDoesNotPassThroughItsBarrier)
{
    // Job 1 holds back from the barrier for a while; if job 0 gets through alone, the
    // barrier let a job pass before all arrived.
    class Probe : public CirParallel
    {
    public:
        using CirParallel::CirParallel;
        void process(Job& job) override
        {
            if (abortNow) {
                abortFlag = 1;
                // In the first run every job aborts and meets the barrier, which leaves the
                // barrier in its aborted state.
                barrier();
                return;
            }
            if (job.index == 0) {
                barrier();
                zeroPassed = true;
            } else {
                // Job 1 gives job 0 a short time to get through alone. If zeroPassed turns true,
                // the barrier let a job pass while job 1 was absent.
                if (eventually([&] { return zeroPassed.load(); }, 50)) {
                    earlyPass = true; // and stay away, or this job would wait forever
                    return;
                }
                barrier();
            }
        }
        bool abortNow = false;
        std::atomic<bool> zeroPassed{false};
        std::atomic<bool> earlyPass{false};
    };
    WinThreadManager manager;
    Probe job(&manager);
    job.initThreads(2);
    job.abortNow = true;
    job.runJobs(0);
    job.abortNow = false;
    job.runJobs(0);
    EXPECT_FALSE(job.earlyPass.load());
    // zeroPassed is true: job 0 did pass once job 1 had arrived.
    EXPECT_TRUE(job.zeroPassed.load());
}

TEST(Barrier, singleJobPassesStraightThrough)
{
    nextest::OutputCapture quiet;
    // Constructed with no manager, and with no global one installed (checked next), the object
    // runs single-threaded.
    Phased job; // no manager: single-threaded
    ASSERT_EQ(CIRUtils::globalThreadManager(), nullptr);
    job.initThreads(-1);
    job.runJobs(0);
    EXPECT_EQ(job.results[0][3], 0);
    EXPECT_EQ(job.torn.load(), 0);
}

// ---------------------------------------------------------------------------------------
// Without a manager

TEST_F(GlobalManager, withoutManagerOneJobRunsOnTheCallerAndSaysSo)
{
    nextest::OutputCapture capture;
    RangeJob job;
    // Asking for 8 jobs without any manager produces the three debug messages below. The count is
    // then forced to 1.
    job.initThreads(8);
    const std::vector<std::string> debug = jobMessages(capture);
    ASSERT_EQ(debug.size(), 3u);
    // The texts are matched exactly as the framework writes them.
    EXPECT_EQ(debug[0], "Using CirParallel without a thread manager. The code will run in single "
                        "threaded mode.\n");
    EXPECT_EQ(debug[1], "Please check the RangeJob implementation.\n");
    EXPECT_EQ(debug[2], "Using CirParallel without threadManager with 'threads' != -1!When the "
                        "thread manager is missing 'threads' value is FORCED to 1.This may BREAK "
                        "YOUR code!\n");
    ASSERT_EQ(capture.diagnostics().size(), 1u);
    EXPECT_EQ(capture.diagnostics()[0], "[WARNING] Using CirParallel without a thread manager. The "
                                        "code will run in single threaded mode.\n");
    EXPECT_EQ(job.numThreads, 1);
    EXPECT_EQ(job.jobList().size(), 1u);
    // No thread handles exist: the single job runs on the caller, as the next checks show.
    EXPECT_EQ(job.threadHandles.size(), 0);

    job.out.assign(10, -1);
    job.splitRange(10);
    EXPECT_EQ(job.jobs->start, 0);
    EXPECT_EQ(job.jobs->end, 10);
    job.runJobs(2);
    EXPECT_TRUE(pthread_equal(job.seen[0].thread, pthread_self()));
    for (int v : job.out) EXPECT_EQ(v, 2000);

    // Every call says it again; with -1 the third message is not needed.
    capture.clear();
    job.initThreads(-1);
    // -1 is the default request, so only the first two messages appear.
    EXPECT_EQ(jobMessages(capture).size(), 2u);
    EXPECT_EQ(capture.diagnostics().size(), 1u);
}

TEST_F(GlobalManager, objectMadeSingleThreadedMovesToThreadsWhenAManagerAppears)
{
    // With a default count of one, the job count does not change when the manager comes;
    // the job must still move from the caller onto a thread.
    class OneThread : public RangeJob
    {
    public:
        using RangeJob::RangeJob;
        // A default of one job means initThreads(-1) keeps the same count once the manager
        // appears, so the move to a thread is tested on its own.
        int getDefaultNumThreads() override { return 1; }
    };
    nextest::OutputCapture quiet;
    WinThreadManager manager;
    // The manager goes in only as the probe. The object gets it later, through the global manager.
    OneThread job(nullptr, &manager);
    job.initThreads(-1);
    ASSERT_EQ(job.manager, nullptr);

    // The first set installs the manager and returns false, as the next test also shows.
    ASSERT_FALSE(CIRUtils::setGlobalThreadManager(&manager));
    job.initThreads(-1);
    EXPECT_EQ(job.manager, &manager);
    ASSERT_EQ(job.threadHandles.size(), 1) << "the job was not moved onto a thread";
    job.splitRange(5);
    job.runJobs(0);
    EXPECT_EQ(job.seen[0].threadIndex, 0) << "ran on a worker";
    CIRUtils::releaseGlobalThreadManager();
}

// ---------------------------------------------------------------------------------------
// The global manager

TEST_F(GlobalManager, setsAndReleasesAreCountedAndTheLastReleaseDetachesLiveObjects)
{
    nextest::OutputCapture capture;
    WinThreadManager manager;
    WinThreadManager own;
    // Setting the same manager again returns true. Both sets are counted, so two releases are
    // needed.
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(&manager));
    EXPECT_TRUE(CIRUtils::setGlobalThreadManager(&manager));
    EXPECT_EQ(CIRUtils::globalThreadManager(), &manager);

    // No manager is passed, so the object takes the global one.
    RangeJob global(nullptr, &manager);
    global.initThreads(2);
    EXPECT_EQ(global.manager, &manager);
    RangeJob withOwn(&own);
    withOwn.initThreads(2);

    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), &manager) << "one set is still counted";
    EXPECT_EQ(global.numThreads, 2);

    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), nullptr);
    // The last release detaches every live object, including the one with its own manager: no
    // jobs, zero threads, no manager.
    for (RangeJob* job : {&global, &withOwn}) {
        EXPECT_EQ(job->jobs, nullptr);
        EXPECT_EQ(job->numThreads, 0);
        EXPECT_EQ(job->manager, nullptr) << "detached whether or not its manager was global";
    }
    // Their threads went back to the managers.
    EXPECT_TRUE(eventually([&] { return manager.idleThreadCount() == manager.threadCount(); }));
    EXPECT_TRUE(eventually([&] { return own.idleThreadCount() == own.threadCount(); }));

    // A detached object starts over: with no manager left it runs single-threaded.
    global.initThreads(-1);
    EXPECT_EQ(global.numThreads, 1);
    // One initThreads without a manager adds one debug message and one diagnostic that contain the
    // phrase, hence 2.
    EXPECT_EQ(capture.countContaining("single threaded mode"), 2);

    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(capture.count("[ERROR] More releases than sets of the global thread manager!\n"), 1);

    // The surplus release does not spoil the next pair.
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(&manager));
    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), nullptr);
}

TEST_F(GlobalManager, differentManagerIsRefusedAndTheFirstStaysInUse)
{
    nextest::OutputCapture capture;
    WinThreadManager first;
    WinThreadManager second;
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(&first));
    // The different manager is refused with one error and does not replace the first. It is still
    // counted, as the three releases below show.
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(&second));
    EXPECT_EQ(capture.count("[ERROR] A different thread manager was set from the one already in "
                            "use by this DLL!\n"),
              1);
    // A null set adds to the count without a message.
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(nullptr)) << "null is counted, not reported";
    EXPECT_EQ(capture.countContaining("different thread manager"), 1);
    EXPECT_EQ(CIRUtils::globalThreadManager(), &first);

    RangeJob job(nullptr, &first);
    job.initThreads(2);
    job.runJobs(0);
    EXPECT_EQ(job.manager, &first);
    EXPECT_EQ(job.seen[0].threadIndex, 0) << "ran on a thread of the first manager";

    // Three sets were counted: only the third release uninstalls.
    CIRUtils::releaseGlobalThreadManager();
    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), &first);
    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), nullptr);
}

TEST_F(GlobalManager, nullSetWhileNothingIsInstalledLetsTheNextManagerIn)
{
    WinThreadManager manager;
    // The null set is counted. The next set still installs the manager, and two releases are
    // needed to clear it.
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(nullptr));
    EXPECT_FALSE(CIRUtils::setGlobalThreadManager(&manager));
    EXPECT_EQ(CIRUtils::globalThreadManager(), &manager);
    CIRUtils::releaseGlobalThreadManager();
    CIRUtils::releaseGlobalThreadManager();
    EXPECT_EQ(CIRUtils::globalThreadManager(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Ending jobs

TEST(CirParallel, destroyingParkedJobsHandsEveryThreadBack)
{
    nextest::OutputCapture capture;
    WinThreadManager manager;
    {
        RangeJob job(&manager);
        job.initThreads(4);
        job.splitRange(8);
        job.runJobs(0);
        // Parked jobs keep their threads after the run, so none is idle.
        EXPECT_EQ(manager.idleThreadCount(), 0) << "parked jobs keep their threads";
    }
    // After destruction all four threads are idle, the manager made no new ones, and no "Job not
    // found" message appeared.
    EXPECT_TRUE(eventually([&] { return manager.idleThreadCount() == 4; }));
    EXPECT_EQ(manager.threadCount(), 4);
    EXPECT_EQ(capture.countContaining("Job not found"), 0);
}

// A signal handler cannot capture state, so it talks to the test through these globals. Both are
// atomics because the handler and the test read them on different threads.
std::atomic<bool> gHoldThread{false};
std::atomic<bool> gThreadHeld{false};

void
holdThread(int)
{
    // Tells the test that the handler is running, then spins until gHoldThread is cleared.
    gThreadHeld.store(true);
    while (gHoldThread.load()) sched_yield();
}

TEST(CirParallel, jobLateToQuitIsReportedAndItsThreadLeavesSafelyLater)
{
    // The job's thread is held inside a signal handler while the object is destroyed, so
    // it cannot see the quit signal in time. The destructor reports it and returns; when the
    // thread resumes, it must find its events still alive.
    nextest::OutputCapture capture;
    WinThreadManager manager;
    struct sigaction hold = {};
    struct sigaction previous = {};
    hold.sa_handler = holdThread;
    sigemptyset(&hold.sa_mask);
    // The handler is installed for the whole process. The old one is kept and restored at the end.
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);

    auto job = std::make_unique<RangeJob>(&manager);
    job->initThreads(1);
    // One run leaves the job's thread parked on the job, ready to receive the signal.
    job->runJobs(0);
    gHoldThread = true;
    gThreadHeld = false;
    // pthread_kill sends SIGUSR1 to that thread only, which then spins in holdThread.
    ASSERT_EQ(pthread_kill(job->threadHandles[0], SIGUSR1), 0);
    ASSERT_TRUE(eventually([] { return gThreadHeld.load(); }));

    // Let the thread go as soon as the destructor has given up on it, from another thread:
    // a destructor that still waited for the thread (or for its events' waiters) would
    // otherwise never return.
    const char* kLate = "[ERROR] Job of RangeJob did not exit properly!\n";
    // The releaser frees the held thread only after the late-quit error appears, so the destructor
    // must give up without waiting for it.
    std::thread releaser([&] {
        eventually([&] { return capture.count(kLate) == 1; });
        gHoldThread = false;
    });
    job.reset();
    releaser.join();
    EXPECT_EQ(capture.count(kLate), 1);
    // Once freed, the thread finishes and goes back to the manager as idle.
    EXPECT_TRUE(eventually([&] { return manager.idleThreadCount() == 1; }));
    sigaction(SIGUSR1, &previous, nullptr);
}

// ---------------------------------------------------------------------------------------
// Refused threads

TEST(CirParallel, fewerThreadsThanAskedStillCoverTheWholeRange)
{
    struct Case
    {
        int allowed;
        int numThreads;
        bool onCaller;
    };
    // When two threads start, two jobs run on them. When none start, one job runs on the caller.
    for (const Case& c : {Case{2, 2, false}, Case{0, 1, true}}) {
        SCOPED_TRACE(c.allowed);
        nextest::OutputCapture capture;
        nextest::RationedManager manager(c.allowed);
        RangeJob job(&manager, &manager);
        job.initThreads(4);
        EXPECT_EQ(job.numThreads, c.numThreads);
        // The error text names how many of the four threads started.
        EXPECT_EQ(capture.count("[ERROR] RangeJob: could start only " + std::to_string(c.allowed) +
                                " of 4 job threads\n"),
                  1);
        job.out.assign(30, -1);
        job.splitRange(30);
        job.runJobs(1);
        // Every item of 30 carries pass 1 whatever the number of jobs, so the range was fully
        // covered.
        for (int v : job.out) EXPECT_GE(v, 1000);
        EXPECT_EQ(pthread_equal(job.seen[0].thread, pthread_self()) != 0, c.onCaller);
    }
}

// ---------------------------------------------------------------------------------------
// NUMA placement on an injected machine

TEST(CirParallel, jobThreadsArePlacedOnEnabledNodes)
{
    const nex::platform::CpuTopology machine = nextest::twoNodeTopology();
    ZUtils::NumaTopology topology;
    // The injected two-node machine must let the topology place threads; otherwise the rest of the
    // test means nothing.
    topology.build(machine, true);
    ASSERT_TRUE(topology.placesThreads());
    nex::platform::CpuMask all;
    nex::platform::readProcessAffinity(all);

    WinThreadManager manager;
    RangeJob job(&manager);
    auto affinityOf = [&](int i) {
        nex::platform::CpuMask m;
        nex::platform::getThreadAffinity(job.threadHandles[i], m);
        return m;
    };

    // No flags: no placement, so each thread keeps the process's full affinity.
    job.initThreads(4, &topology, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(affinityOf(i) == all) << "no flags: no placement";

    CirArray<bool> both;
    both.append(true);
    both.append(true);
    // The count is unchanged, so no jobs are rebuilt (created stays 4). The threads alternate
    // between the nodes, i % 2.
    job.initThreads(4, &topology, &both); // same count: placement only
    EXPECT_EQ(job.created, 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(affinityOf(i) == machine.nodes[i % 2]) << i;

    CirArray<bool> second;
    second.append(false);
    second.append(true);
    // With only node 1 enabled, every thread lands on node 1.
    job.initThreads(4, &topology, &second);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(affinityOf(i) == machine.nodes[1]) << i;

    // Threads handed back and reused by the manager run on the whole process again.
    job.initThreads(2);
    nex::platform::CpuMask seen[2];
    class Probe : public CirParallel
    {
    public:
        Probe(ZUtils::ThreadManager* m, nex::platform::CpuMask* out) : CirParallel(m), mOut(out) {}
        void process(Job& j) override { nex::platform::getThreadAffinity(pthread_self(), mOut[j.index]); }

    private:
        nex::platform::CpuMask* mOut;
    };
    // Waits until at least two threads are idle, so the probe's jobs can get the threads that were
    // handed back.
    ASSERT_TRUE(eventually([&] { return manager.idleThreadCount() >= 2; }));
    Probe probe(&manager, seen);
    probe.initThreads(2);
    probe.runJobs(0);
    // Handed-back threads lose their placement: the probe's threads run on the whole process mask.
    for (const auto& m : seen) EXPECT_TRUE(m == all);
}

} // namespace
