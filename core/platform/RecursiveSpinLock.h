// A lock that the thread holding it may take again, and that spins briefly before it gives
// the processor away.
//
// Made for locks held around short work that may call back into itself (a frame's channel
// decoding derives some channels from others): no system call while the lock is free.
#ifndef NEX_CORE_PLATFORM_RECURSIVESPINLOCK_H
#define NEX_CORE_PLATFORM_RECURSIVESPINLOCK_H

#include <atomic>
#include <cstdint>

namespace nex {
namespace platform {

class RecursiveSpinLock
{
public:
    RecursiveSpinLock() = default;
    RecursiveSpinLock(const RecursiveSpinLock&) = delete;
    RecursiveSpinLock& operator=(const RecursiveSpinLock&) = delete;

    void lock();
    /// Releases one level; the lock is free once every lock() of its holder is matched.
    void unlock();

private:
    std::atomic<int32_t> mWord{0};
    std::atomic<int32_t> mOwner{0}; ///< tag of the holding thread, 0 when free
    int32_t mDepth = 0;             ///< touched by the holder only
};

} // namespace platform
} // namespace nex

#endif
