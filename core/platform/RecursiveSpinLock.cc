#include "core/platform/RecursiveSpinLock.h"

#include <thread>

namespace nex {
namespace platform {
namespace {

/// A small non-zero identifier per thread.
int32_t
currentThreadTag()
{
    static std::atomic<int32_t> next{1};
    thread_local int32_t tag = next.fetch_add(1, std::memory_order_relaxed);
    return tag;
}

} // namespace

void
RecursiveSpinLock::lock()
{
    const int32_t me = currentThreadTag();
    if (mOwner.load(std::memory_order_relaxed) == me) {
        ++mDepth;
        return;
    }
    // The holder may be decoding a large channel with every worker busy: spin briefly, then
    // give the processor away instead of burning it.
    for (int spins = 0; mWord.exchange(1, std::memory_order_acquire) != 0; ++spins) {
        if (spins < 64) continue;
        std::this_thread::yield();
    }
    mOwner.store(me, std::memory_order_relaxed);
    mDepth = 1;
}

void
RecursiveSpinLock::unlock()
{
    if (--mDepth > 0) return;
    mOwner.store(0, std::memory_order_relaxed);
    mWord.exchange(0, std::memory_order_release);
}

} // namespace platform
} // namespace nex
