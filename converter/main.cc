#include "converter/Converter.h"

#include <malloc.h>

namespace {

/// A conversion allocates and frees the same large blocks frame after frame (decoded
/// channels of tens of megabytes, hundreds of thousands of small grid leaves). By default
/// the C library hands such blocks back to the system when they are freed and the next
/// frame faults every page in and clears it again, about a third of a real run. Keeping
/// freed memory in the process for reuse costs no extra peak: the next frame needs as much.
/// The large blocks are all allocated by the main thread (grid leaves too: see the VDB
/// export), so they share one heap and reuse each other's freed memory; the number of heaps
/// is left alone, since the VDB library's writer threads allocate small buffers all the time
/// and a single heap for every thread would make them queue on its lock.
void
keepFreedMemory()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);        // large blocks from the heap, reused after free
    mallopt(M_TRIM_THRESHOLD, 0x7fffffff);     // never shrink the heap at free
    mallopt(M_TOP_PAD, 64 << 20);              // grow it in large steps
}

} // namespace

int
main(int argc, char** argv)
{
    keepFreedMemory();
    return runConverter(argc, argv);
}
