// A waitable event with manual or automatic reset, on a mutex and a condition variable.
//
// A manual-reset event stays set until reset and releases every waiter. Setting it also
// releases the threads that were waiting at that moment even if someone resets it before
// they run, so a set followed at once by a reset is never lost. An auto-reset event releases
// one waiter and clears itself as that waiter returns.
//
// Two events can share their lock and wake-up (the second constructor); a thread can then
// wait for whichever of the two is set first (waitAny).
#ifndef NEX_CORE_PLATFORM_EVENT_H
#define NEX_CORE_PLATFORM_EVENT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nex {
namespace platform {

class Event
{
public:
    enum Reset { kAutoReset, kManualReset };

    /// Timeout value of the waits meaning "no limit".
    static constexpr int kInfinite = -1;

    explicit Event(Reset mode, bool initiallySet = false);
    /// A non-signalled event that shares partner's lock and wake-up, so that one thread can
    /// wait for either of the two. The shared part lives as long as either event.
    Event(Reset mode, Event& partner);
    ~Event() = default;

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();

    /// Waits until the event is set or timeoutMs milliseconds have passed (kInfinite: no
    /// limit; 0: only test). Returns true when the event was set; an auto-reset event is
    /// cleared by the wait that returns true.
    bool wait(int timeoutMs = kInfinite);

    /// Whether the event is set, without waiting and without clearing it.
    bool isSet() const;

    /// Lets waits on this event (and waitAny with it first) watch it for up to micros
    /// microseconds before they sleep. For events whose partner usually answers within
    /// microseconds: a sleeping thread costs a kernel wake-up, several microseconds more.
    /// 0 (the default) sleeps at once.
    void setSpinMicros(int micros) { mSpinMicros = micros > 0 ? micros : 0; }

    /// Waits until first or second is set. Returns 0 for first (which wins when both are
    /// set), 1 for second, -1 on timeout. Only the returned event is cleared (if auto-reset).
    /// The two events must share their lock (second constructor); otherwise the wait polls.
    static int waitAny(Event& first, Event& second, int timeoutMs = kInfinite);

private:
    struct Core
    {
        std::mutex mutex;
        std::condition_variable wake;
        int waiters = 0;   ///< threads inside a wait on any event of this core
        bool shared = false;
    };

    /// Whether a waiter that started at generation `seen` may return. Exact under the core
    /// lock; without it, a hint for spinning (the lock is taken before acting on it).
    bool readyLocked(uint64_t seen) const
    {
        return mSignalled.load(std::memory_order_acquire) ||
               (mManual && mGeneration.load(std::memory_order_acquire) != seen);
    }
    /// Under the core lock, after readyLocked: clears an auto-reset event.
    void consumeLocked()
    {
        if (!mManual) mSignalled.store(false, std::memory_order_relaxed);
    }
    /// Watches ready() for up to mSpinMicros; true when it became true.
    template <class Ready>
    bool spin(Ready ready) const;

    std::shared_ptr<Core> mCore;
    bool mManual;
    int mSpinMicros = 0;
    // Changed only under the core lock; atomic so that spinning waiters may peek.
    std::atomic<bool> mSignalled;
    std::atomic<uint64_t> mGeneration{0}; ///< counts sets of a manual event (file comment)
};

} // namespace platform
} // namespace nex

#endif
