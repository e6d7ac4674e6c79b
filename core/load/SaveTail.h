// The end of a save that goes on after the save call returned.
//
// A VDB file is written grid by grid by threads of its own while the next grids are built;
// once the last grid is built, the writers still have a grid or two to write and the file
// to close. A frame loop can build the next frame's grids meanwhile: it opens a SaveTailSlot
// around a save, and a writer that sees the slot may hand over the rest of its work instead
// of waiting for it. The loop finishes the tail later and only then reports the frame.
#ifndef NEX_CORE_LOAD_SAVETAIL_H
#define NEX_CORE_LOAD_SAVETAIL_H

#include <memory>

namespace CacheIO {

/// What remains of a save. Destroyed without finish, it drops what it has not begun and
/// waits for the rest: the destination is then either as it was or the complete new file.
class SaveTail
{
public:
    virtual ~SaveTail() = default;
    /// Waits for the save to end. Its result (IO_OK or an IOError); on failure the calling
    /// thread's failure reason says why.
    virtual int finish() = 0;
    /// True once the save has ended: finish returns at once.
    virtual bool ended() const = 0;
};

/// Accepts at most one tail from the saves called on this thread while it lives.
/// anotherFollows: another save comes right after this one, so a writer may keep what it
/// allocated for it (else it frees it as early as it can).
class SaveTailSlot
{
public:
    explicit SaveTailSlot(bool anotherFollows = false);
    ~SaveTailSlot();
    SaveTailSlot(const SaveTailSlot&) = delete;
    SaveTailSlot& operator=(const SaveTailSlot&) = delete;

    /// The tail handed over, if any.
    std::unique_ptr<SaveTail> take() { return std::move(mTail); }

private:
    friend bool handOverSaveTail(std::unique_ptr<SaveTail>& tail);
    friend bool anotherSaveFollows();
    SaveTailSlot* mOuter;
    bool mAnotherFollows;
    std::unique_ptr<SaveTail> mTail;
};

/// For writers: whether the slot on this thread says that another save follows.
bool anotherSaveFollows();
/// For writers: hands tail over when a free slot takes it (tail is then empty); false
/// otherwise, and the writer finishes the save itself.
bool handOverSaveTail(std::unique_ptr<SaveTail>& tail);

} // namespace CacheIO

#endif
