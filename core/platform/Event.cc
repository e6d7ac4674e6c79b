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

} // namespace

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
        ++mGeneration;
        mSignalled = true;
    } else {
        if (mSignalled) return;
        mSignalled = true;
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
    mSignalled = false;
}

bool
Event::isSet() const
{
    std::lock_guard<std::mutex> lock(mCore->mutex);
    return mSignalled;
}

bool
Event::wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mCore->mutex);
    const uint64_t seen = mGeneration;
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
    const uint64_t seenFirst = first.mGeneration;
    const uint64_t seenSecond = second.mGeneration;
    auto ready = [&] { return first.readyLocked(seenFirst) || second.readyLocked(seenSecond); };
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
