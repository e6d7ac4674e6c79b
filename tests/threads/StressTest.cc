// Many short-lived job objects on one manager, driven from two threads at once while a
// third thread keeps handing single procedures to the same manager: every run must give
// complete results, nothing may deadlock, and every thread must come back to the pool.
#include "core/threads/CirParallel.h"
#include "core/threads/WinThreadManager.h"
#include "tests/support/OutputCapture.h"
#include "tests/threads/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using CIRUtils::CirParallel;
using CIRUtils::Job;
using nextest::eventually;

namespace {

/// Sums the squares of its items per job; the caller adds the job sums up.
class SumOfSquares : public CirParallel
{
public:
    explicit SumOfSquares(ZUtils::ThreadManager* m) : CirParallel(m) {}
    void process(Job& job) override
    {
        int64_t sum = 0;
        for (int64_t i = job.start; i < job.end; ++i) sum += i * i + job.pass;
        sums[job.index] = sum;
    }
    const char* getName() override { return "SumOfSquares"; }

    int64_t total() const
    {
        int64_t t = 0;
        for (int i = 0; i < numThreads; ++i) t += sums[i];
        return t;
    }

    int64_t sums[16] = {};
};

int64_t
expectedSum(int64_t n, int pass)
{
    return (n - 1) * n * (2 * n - 1) / 6 + n * pass;
}

class Counter : public ZUtils::ThreadProcedure
{
public:
    void run(int) override { runs.fetch_add(1); }
    const char* getName() override { return "Counter"; }
    std::atomic<int> runs{0};
};

TEST(Stress, cyclesOfJobObjectsOnOneManagerWhileProceduresKeepComing)
{
    constexpr int kCyclesPerDriver = 150;
    constexpr int kDrivers = 2;
    constexpr int kProcedures = 400;

    ZUtils::WinThreadManager manager;
    std::atomic<int> wrong{0};
    std::atomic<bool> driversDone{false};
    std::atomic<int> handedOut{0};
    Counter counter;

    auto drive = [&](int seed) {
        for (int cycle = 0; cycle < kCyclesPerDriver; ++cycle) {
            const int objects = 2 + (cycle + seed) % 2;
            std::vector<std::unique_ptr<SumOfSquares>> work;
            for (int o = 0; o < objects; ++o) {
                work.emplace_back(new SumOfSquares(&manager));
                work.back()->initThreads(1 + (cycle + o + seed) % 4);
            }
            for (int pass = 0; pass < 3; ++pass) {
                for (auto& w : work) {
                    const int64_t n = 50 + (cycle * 7 + pass * 13 + seed) % 300;
                    w->splitRange(n);
                    w->runJobs(pass);
                    if (w->total() != expectedSum(n, pass)) wrong.fetch_add(1);
                }
                // Now and then a new thread count in the middle of an object's life.
                if (pass == 1 && cycle % 5 == 0) work.front()->initThreads(1 + (cycle / 5) % 3);
            }
        }
    };

    std::thread procedures([&] {
        const auto handOut = [&](int arg) {
            if (manager.runProcedure(&counter, arg) == 0) {
                handedOut.fetch_add(1);
            } else {
                wrong.fetch_add(1);
            }
        };
        for (int i = 0; i < kProcedures; ++i) {
            handOut(i);
            if (i % 20 == 0) std::this_thread::yield();
        }
        // Keep feeding until the drivers are done, so the two kinds of work overlap.
        while (!driversDone.load()) {
            handOut(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; ++d) drivers.emplace_back(drive, d);
    for (auto& t : drivers) t.join();
    driversDone = true;
    procedures.join();

    EXPECT_EQ(wrong.load(), 0);
    // Every procedure handed out ran exactly once, and every thread came back.
    EXPECT_TRUE(eventually([&] { return manager.idleThreadCount() == manager.threadCount(); }));
    EXPECT_EQ(counter.runs.load(), handedOut.load());
    EXPECT_GE(counter.runs.load(), kProcedures);
}

} // namespace
