// Non-throwing allocation of large blocks, with logged failures.
//
// Each function sets its out pointer to null first and reports the result as a bool.
// Blocks from newArray and newZeroedArray are released with std::free; objects from
// newObject with delete.
#ifndef NEX_CORE_UTIL_ALLOC_H
#define NEX_CORE_UTIL_ALLOC_H

#include "core/util/Report.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace CIRUtils {

namespace internal {

/// Byte size of count elements of size elemSize, or false when no object can be that large
/// (the allocation then fails without asking the allocator for a block that is too small).
inline bool
byteSize(uint64_t count, size_t elemSize, size_t& bytes)
{
    if (elemSize != 0 && count > static_cast<uint64_t>(PTRDIFF_MAX) / elemSize) return false;
    bytes = static_cast<size_t>(count) * elemSize;
    return true;
}

} // namespace internal

/// p = an uninitialised block of count elements of T. A plain null result gives false
/// without a message.
template <class T>
bool
newArray(T*& p, int64_t count)
{
    p = nullptr;
    try {
        size_t bytes = 0;
        if (internal::byteSize(static_cast<uint64_t>(count), sizeof(T), bytes)) {
            p = static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes));
        }
    } catch (...) {
        p = nullptr;
        report("[ERROR] newArray failed to allocate %.0f\n", static_cast<double>(count));
    }
    return p != nullptr;
}

/// p = a zero-filled block of count elements of T; falls back to newArray and memset.
template <class T>
bool
newZeroedArray(T*& p, int64_t count)
{
    p = nullptr;
    size_t bytes = 0;
    const bool fits = internal::byteSize(static_cast<uint64_t>(count), sizeof(T), bytes);
    try {
        errno = 0;
        p = fits ? static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T))) : nullptr;
        if (!fits) errno = ENOMEM;
        // errno says why only when there is no block: a successful calloc may leave it set.
        if (p == nullptr && errno == ENOMEM) {
            report("[ERROR] newZeroedArray failed to allocate ENOMEM %.0f\n",
                   static_cast<double>(count));
        }
    } catch (...) {
        p = nullptr;
        report("[ERROR] newZeroedArray failed to allocate except %.0f\n", static_cast<double>(count));
    }
    if (p != nullptr) return true;
    report("Retry newZeroedArray with newArray and memset\n");
    const bool ok = newArray(p, count);
    if (ok && fits) std::memset(static_cast<void*>(p), 0, bytes);
    report("Retry newZeroedArray with newArray and memset result = %d\n", ok ? 1 : 0);
    return ok;
}

/// p = a new default-constructed T, or null when allocation or construction fails.
template <class T>
bool
newObject(T*& p)
{
    p = nullptr;
    try {
        p = new (std::nothrow) T();
    } catch (...) {
        p = nullptr;
        report("[ERROR] newObject failed to allocate!\n");
    }
    return p != nullptr;
}

} // namespace CIRUtils

#endif
