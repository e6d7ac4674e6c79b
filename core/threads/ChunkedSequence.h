// An append-only sequence of fixed-capacity blocks whose elements never move.
//
// The thread manager keeps its slots, latches and queue nodes in these: other threads hold
// pointers to the elements, so growing must never relocate them. The manager's pools only
// grow while it lives, and a failed block allocation is an exception, not a null result,
// because the callers cannot go on without the element.
#ifndef NEX_CORE_THREADS_CHUNKEDSEQUENCE_H
#define NEX_CORE_THREADS_CHUNKEDSEQUENCE_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ZUtils {

/// Thrown when a container of the thread manager cannot get memory.
class ExceptionMsg
{
public:
    explicit ExceptionMsg(const char* message) : mMessage(message) {}
    const char* what() const { return mMessage; }

private:
    const char* mMessage; ///< a string literal
};

/// Where the blocks come from: the C heap.
struct BlockHeap
{
    static void* allocate(size_t bytes) { return std::malloc(bytes); }
    static void release(void* block) { std::free(block); }
};

template <class T, int BlockSize, class Heap = BlockHeap>
class ChunkedSequence
{
    static_assert(BlockSize > 0, "a block holds at least one element");

    struct Block
    {
        Block* next;
        int used;
        alignas(T) unsigned char storage[sizeof(T) * BlockSize];

        T* at(int i) { return reinterpret_cast<T*>(storage) + i; }
    };

public:
    static constexpr const char* kNoMemory = "[_SequenceBlock] Could not allocate memory";

    ChunkedSequence() = default;
    ChunkedSequence(const ChunkedSequence&) = delete;
    ChunkedSequence& operator=(const ChunkedSequence&) = delete;
    ~ChunkedSequence() { clear(); }

    /// Appends a copy of value; the new element's address stays valid until clear().
    /// Throws ExceptionMsg when a new block cannot be allocated.
    T* append(const T& value)
    {
        void* place = reserve();
        T* element = new (place) T(value);
        commit();
        return element;
    }

    /// Appends a default-constructed element (see append).
    T* emplace()
    {
        void* place = reserve();
        T* element = new (place) T();
        commit();
        return element;
    }

    int size() const { return mSize; }
    bool empty() const { return mSize == 0; }

    /// Destroys every element and frees every block.
    void clear()
    {
        Block* b = mHead;
        while (b != nullptr) {
            for (int i = 0; i < b->used; ++i) b->at(i)->~T();
            Block* next = b->next;
            Heap::release(b);
            b = next;
        }
        mHead = mTail = nullptr;
        mSize = 0;
    }

    /// Walks the elements in the order they were appended.
    class Cursor
    {
    public:
        explicit Cursor(Block* b) : mBlock(b) { skipEmpty(); }
        bool valid() const { return mBlock != nullptr; }
        T& operator*() const { return *mBlock->at(mIndex); }
        T* operator->() const { return mBlock->at(mIndex); }
        void next()
        {
            ++mIndex;
            skipEmpty();
        }

    private:
        void skipEmpty()
        {
            while (mBlock != nullptr && mIndex >= mBlock->used) {
                mBlock = mBlock->next;
                mIndex = 0;
            }
        }
        Block* mBlock;
        int mIndex = 0;
    };

    Cursor cursor() const { return Cursor(mHead); }

private:
    void* reserve()
    {
        if (mTail == nullptr || mTail->used == BlockSize) {
            Block* b = static_cast<Block*>(Heap::allocate(sizeof(Block)));
            if (b == nullptr) throw ExceptionMsg(kNoMemory);
            b->next = nullptr;
            b->used = 0;
            if (mTail != nullptr) {
                mTail->next = b;
            } else {
                mHead = b;
            }
            mTail = b;
        }
        return mTail->at(mTail->used);
    }

    void commit()
    {
        ++mTail->used;
        ++mSize;
    }

    Block* mHead = nullptr;
    Block* mTail = nullptr;
    int mSize = 0;
};

} // namespace ZUtils

#endif
