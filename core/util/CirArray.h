// The growable array that holds nearly all data of the core library.
//
// Elements are moved between storage blocks by a plain byte copy: every element type must
// be trivially relocatable (hold mutexes and other immovable objects through a pointer).
// Nothing here throws; failures are false results and, for negative sizes, a logged line.
#ifndef NEX_CORE_UTIL_CIRARRAY_H
#define NEX_CORE_UTIL_CIRARRAY_H

#include "core/util/Report.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace CIRUtils {

/// Fields and virtual operations shared by every CirArray. Index is the type of sizes and
/// positions; B is 1 in every instance and has no effect.
template <class T, class Index = int, int B = 1>
class CirArrayBase
{
public:
    CirArrayBase() = default;
    virtual ~CirArrayBase() = default;

    /// Order predicate consulted by sort: true when *a must be placed after *b.
    /// The base never reorders.
    virtual bool isAfter(const T* a, const T* b) const
    {
        (void)a;
        (void)b;
        return false;
    }

    T* data = nullptr;     ///< the elements; null when nothing was ever allocated
    Index count = 0;       ///< live elements
    Index capacity = 0;    ///< element places in data
    Index growth = 4;      ///< growth divisor of non-exact resizes

protected:
    CirArrayBase(const CirArrayBase&) {}
    CirArrayBase& operator=(const CirArrayBase&) { return *this; }
};

/// The growable array. Z = 1 obtains storage zero-filled (calloc), Z = 0 uninitialised.
template <class T, class Index = int, int Z = 0, int B = 1>
class CirArray : public CirArrayBase<T, Index, B>
{
    using Base = CirArrayBase<T, Index, B>;

public:
    using value_type = T;
    using index_type = Index;

    CirArray() = default;

    /// Deep copy; the growth divisor is 4 whatever the source's is.
    CirArray(const CirArray& other) : Base()
    {
        if (setSize(other.count, nullptr, true)) copyElementsFrom(other);
    }

    /// Deep copy; keeps this array's growth divisor. Returns what the resize returned:
    /// false when the storage could not be obtained (the array is then empty).
    bool operator=(const CirArray& other) { return assign(other); }

    /// Copy assignment with its result: false when the storage could not be obtained.
    bool assign(const CirArray& other)
    {
        if (this == &other) return true;
        if (!setSize(other.count, nullptr, true)) return false;
        copyElementsFrom(other);
        return true;
    }

    ~CirArray() override { release(); }

    /// Destroys every element and frees the storage.
    void release()
    {
        setSize(0, nullptr, true);
        std::free(static_cast<void*>(this->data));
        this->data = nullptr;
        this->capacity = 0;
    }

    T& operator[](Index i) { return this->data[i]; }
    const T& operator[](Index i) const { return this->data[i]; }
    Index size() const { return this->count; }
    bool empty() const { return this->count == 0; }
    T* begin() { return this->data; }
    T* end() { return this->data + this->count; }
    const T* begin() const { return this->data; }
    const T* end() const { return this->data + this->count; }

    /// The only operation that changes count or capacity.
    /// Growing beyond the capacity allocates newsz (exact) or newsz + max(8, newsz / growth)
    /// places; a failed allocation empties the array (old elements gone, count 0) and
    /// returns false. New places become copies of *fill, or default-constructed elements
    /// (plain numbers and pointers are left as the storage holds them) when fill is null.
    /// Shrinking destroys the cut elements and never frees storage.
    bool setSize(Index newsz, const T* fill, bool exact)
    {
        if constexpr (std::is_signed<Index>::value) {
            if (newsz < 0) {
                report("[ERROR] CirArray setSize() with a negative newsz!\n");
                return false;
            }
        }
        if (newsz < this->count) {
            destroyRange(newsz, this->count);
            this->count = newsz;
            return true;
        }
        if (newsz == this->count) return true;

        bool result = true;
        const Index oldCount = this->count;
        if (newsz > this->capacity) {
            Index extra = 0;
            if (!exact) {
                extra = newsz / this->growth;
                if (extra < 8) extra = 8;
            }
            Index newCapacity = newsz;
            if (extra > std::numeric_limits<Index>::max() - newsz) {
                newCapacity = std::numeric_limits<Index>::max(); // fails below
            } else {
                newCapacity = newsz + extra;
            }
            T* block = allocate(newCapacity);
            if (block != nullptr) {
                if (oldCount > 0) {
                    std::memcpy(static_cast<void*>(block), static_cast<const void*>(this->data),
                                static_cast<size_t>(oldCount) * sizeof(T));
                }
                this->capacity = newCapacity;
            } else {
                // A failed growth empties the array; destroy the old elements so that
                // whatever they own is not leaked.
                destroyRange(0, oldCount);
                this->capacity = 0;
                result = false;
                newsz = 0;
            }
            std::free(static_cast<void*>(this->data));
            this->data = block;
            if (!result) {
                this->count = 0;
                return false;
            }
        }
        constructRange(oldCount, newsz, fill);
        this->count = newsz;
        return result;
    }

    /// Appends one element (the callers' idiom of setSize(count + 1) then assignment).
    bool append(const T& value)
    {
        if (!setSize(this->count + 1, nullptr, false)) return false;
        this->data[this->count - 1] = value;
        return true;
    }

    /// Sorts [start, start + n) by the order predicate; n = 0 sorts from start to the end of
    /// the array (the array's count from start would run past its last element).
    /// Up to 6 elements: exchange sort. Above: stable merge sort through scratch storage for
    /// n elements (allocated here when scratch is null). Returns false, leaving the range
    /// unsorted, when that storage cannot be obtained.
    bool sort(int start = 0, int n = 0, T* scratch = nullptr)
    {
        if (n == 0) n = static_cast<int>(this->count) - start;
        if (n <= 1) return true;
        T* owned = nullptr;
        if (n > 6 && scratch == nullptr) {
            owned = static_cast<T*>(std::malloc(static_cast<size_t>(n) * sizeof(T)));
            if (owned == nullptr) return false;
            scratch = owned;
        }
        sortRange(this->data + start, n, scratch);
        std::free(static_cast<void*>(owned));
        return true;
    }

private:
    static T* allocate(Index n)
    {
        // Larger than any object can be: fail without asking the allocator.
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(T)) {
            return nullptr;
        }
        const size_t bytes = static_cast<size_t>(n) * sizeof(T);
        if constexpr (Z == 1) {
            // Only a null result is a failure: glibc's calloc may leave errno at ENOMEM on
            // success (an arena that could not grow before another source of memory was
            // found), and taking that as a failure lost frames whenever threads allocated
            // side by side.
            return static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
        } else {
            return static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes));
        }
    }

    void destroyRange(Index from, Index to)
    {
        if constexpr (!std::is_trivially_destructible<T>::value) {
            for (Index i = from; i < to; ++i) this->data[i].~T();
        } else {
            (void)from;
            (void)to;
        }
    }

    void constructRange(Index from, Index to, const T* fill)
    {
        if constexpr (std::is_copy_constructible<T>::value) {
            if (fill != nullptr) {
                // fill must not point into this array: its old block may be gone by now.
                for (Index i = from; i < to; ++i) new (static_cast<void*>(this->data + i)) T(*fill);
                return;
            }
        }
        if constexpr (!std::is_trivially_default_constructible<T>::value) {
            for (Index i = from; i < to; ++i) new (static_cast<void*>(this->data + i)) T();
        }
    }

    void copyElementsFrom(const CirArray& other)
    {
        for (Index i = 0; i < this->count; ++i) this->data[i] = other.data[i];
    }

    static void swapBytes(T* a, T* b)
    {
        alignas(T) unsigned char tmp[sizeof(T)];
        std::memcpy(tmp, static_cast<const void*>(a), sizeof(T));
        std::memcpy(static_cast<void*>(a), static_cast<const void*>(b), sizeof(T));
        std::memcpy(static_cast<void*>(b), tmp, sizeof(T));
    }

    void sortRange(T* r, int n, T* scratch) const
    {
        if (n <= 6) {
            for (int i = 0; i + 1 < n; ++i) {
                for (int j = i + 1; j < n; ++j) {
                    if (this->isAfter(r + i, r + j)) swapBytes(r + i, r + j);
                }
            }
            return;
        }
        const int h = n / 2;
        sortRange(r, h, scratch);
        sortRange(r + h, n - h, scratch + h);
        // Merge into scratch; on ties the first run's head goes first (stable).
        int a = 0, b = h, o = 0;
        while (a < h && b < n) {
            const T* src = this->isAfter(r + a, r + b) ? r + b++ : r + a++;
            std::memcpy(static_cast<void*>(scratch + o++), static_cast<const void*>(src), sizeof(T));
        }
        if (a < h) {
            std::memcpy(static_cast<void*>(scratch + o), static_cast<const void*>(r + a),
                        static_cast<size_t>(h - a) * sizeof(T));
            o += h - a;
        }
        if (b < n) {
            std::memcpy(static_cast<void*>(scratch + o), static_cast<const void*>(r + b),
                        static_cast<size_t>(n - b) * sizeof(T));
        }
        std::memcpy(static_cast<void*>(r), static_cast<const void*>(scratch),
                    static_cast<size_t>(n) * sizeof(T));
    }
};

/// Byte buffers (compressed streams, particle channels): zero-filled storage, 64-bit index.
using ByteArray = CirArray<char, int64_t, 1>;
/// Voxel arrays: zero-filled storage, 64-bit index.
using FloatArray = CirArray<float, int64_t, 1>;
/// Integer work arrays.
using IntArray = CirArray<int, int, 1>;

} // namespace CIRUtils

#endif
