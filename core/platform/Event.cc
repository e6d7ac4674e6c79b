#include "core/platform/Event.h"

#include <chrono>
#include <thread>

namespace nex {
namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point
deadlineAfter(int timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

inline void
cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

template <class Ready>
bool
Event::spin(Ready ready) const
{
    if (mSpinMicros <= 0) return false;
    // A few rounds of pure spinning catch a partner running on another processor; after
    // that each test leaves the processor to others, as the partner may be waiting for one
    // (more threads than processors is common: every job object parks its own).
    constexpr int kPureRounds = 8;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(mSpinMicros);
    for (int i = 0;; ++i) {
        if (ready()) return true;
        if (i < kPureRounds) {
            cpuRelax();
            continue;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

Event::Event(Reset mode, bool initiallySet)
    : mCore(std::make_shared<Core>()), mManual(mode == kManualReset), mSignalled(initiallySet)
{
}

Event::Event(Reset mode, Event& partner)
    : mCore(partner.mCore), mManual(mode == kManualReset), mSignalled(false)
{
    std::lock_guard<std::mutex> lock(mCore->mutex);
    mCore->shared = true;
}

void
Event::set()
{
    // Notify while holding the lock: a waiter that sees the event set may destroy it (and
    // the core) as soon as it can take the lock, so nothing may touch them after the unlock.
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mManual) {
        mGeneration.fetch_add(1, std::memory_order_release);
        mSignalled.store(true, std::memory_order_release);
    } else {
        if (mSignalled.load(std::memory_order_relaxed)) return;
        mSignalled.store(true, std::memory_order_release);
    }
    if (mCore->waiters == 0) return;
    // Waiters of a shared core may be waiting for the other event; one auto-reset wake-up
    // could land on such a thread and be lost.
    if (mManual || mCore->shared) {
        mCore->wake.notify_all();
    } else {
        mCore->wake.notify_one();
    }
}

void
Event::reset()
{
    std::lock_guard<std::mutex> lock(mCore->mutex);
    mSignalled.store(false, std::memory_order_relaxed);
}

bool
Event::isSet() const
{
    std::lock_guard<std::mutex> lock(mCore->mutex);
    return mSignalled.load(std::memory_order_relaxed);
}

bool
Event::wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mCore->mutex);
    const uint64_t seen = mGeneration.load(std::memory_order_relaxed);
    if (!readyLocked(seen) && timeoutMs != 0 && mSpinMicros > 0) {
        lock.unlock();
        spin([&] { return readyLocked(seen); });
        lock.lock();
    }
    if (!readyLocked(seen)) {
        if (timeoutMs == 0) return false;
        ++mCore->waiters;
        if (timeoutMs < 0) {
            mCore->wake.wait(lock, [&] { return readyLocked(seen); });
        } else {
            mCore->wake.wait_until(lock, deadlineAfter(timeoutMs), [&] { return readyLocked(seen); });
        }
        --mCore->waiters;
        if (!readyLocked(seen)) return false;
    }
    consumeLocked();
    return true;
}

int
Event::waitAny(Event& first, Event& second, int timeoutMs)
{
    if (first.mCore != second.mCore) {
        // Separate locks cannot be waited on together: test both in turn, 1 ms apart.
        const Clock::time_point deadline = deadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            if (first.wait(0)) return 0;
            if (second.wait(0)) return 1;
            if (timeoutMs >= 0 && Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Core& core = *first.mCore;
    std::unique_lock<std::mutex> lock(core.mutex);
    const uint64_t seenFirst = first.mGeneration.load(std::memory_order_relaxed);
    const uint64_t seenSecond = second.mGeneration.load(std::memory_order_relaxed);
    auto ready = [&] { return first.readyLocked(seenFirst) || second.readyLocked(seenSecond); };
    if (!ready() && timeoutMs != 0 && first.mSpinMicros > 0) {
        lock.unlock();
        first.spin(ready);
        lock.lock();
    }
    if (!ready()) {
        if (timeoutMs == 0) return -1;
        ++core.waiters;
        if (timeoutMs < 0) {
            core.wake.wait(lock, ready);
        } else {
            core.wake.wait_until(lock, deadlineAfter(timeoutMs), ready);
        }
        --core.waiters;
    }
    if (first.readyLocked(seenFirst)) {
        first.consumeLocked();
        return 0;
    }
    if (second.readyLocked(seenSecond)) {
        second.consumeLocked();
        return 1;
    }
    return -1;
}

} // namespace platform
} // namespace nex
