/*
 * Slots nest per thread: constructing one makes it the innermost, and destroying it restores the
 * outer one, so writers see only the innermost slot.
 */
#include "core/load/SaveTail.h"

namespace CacheIO {
namespace {

thread_local SaveTailSlot* tSlot = nullptr;

} // namespace

SaveTailSlot::SaveTailSlot(bool anotherFollows) : mOuter(tSlot), mAnotherFollows(anotherFollows) { tSlot = this; }

SaveTailSlot::~SaveTailSlot() { tSlot = mOuter; }

bool
anotherSaveFollows()
{
    return tSlot != nullptr && tSlot->mAnotherFollows;
}

bool
handOverSaveTail(std::unique_ptr<SaveTail>& tail)
{
    // Refused once the slot already holds a tail.
    if (tSlot == nullptr || tSlot->mTail != nullptr || tail == nullptr) return false;
    tSlot->mTail = std::move(tail);
    return true;
}

} // namespace CacheIO
