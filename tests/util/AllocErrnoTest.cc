// Allocations that succeed while leaving errno at ENOMEM, as glibc's calloc may when an arena
// cannot grow before it finds memory elsewhere (it happened when threads allocated side by
// side). This program is linked with calloc wrapped, so that every successful calloc can be
// made to leave errno so.
#include "core/util/Alloc.h"
#include "core/util/CirArray.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" void* __real_calloc(size_t count, size_t size);

namespace {
std::atomic<bool> gLeaveEnomem{false};
}

extern "C" void*
__wrap_calloc(size_t count, size_t size)
{
    void* p = __real_calloc(count, size);
    if (p != nullptr && gLeaveEnomem.load()) errno = ENOMEM;
    return p;
}

namespace {

/// Makes every successful calloc leave errno at ENOMEM while it lives.
struct EnomemAfterSuccess
{
    EnomemAfterSuccess() { gLeaveEnomem = true; }
    ~EnomemAfterSuccess() { gLeaveEnomem = false; }
};

TEST(AllocErrno, aZeroedArrayThatGotItsMemoryIsKeptWhateverErrnoSays)
{
    nextest::OutputCapture capture;
    EnomemAfterSuccess enomem;
    CIRUtils::CirArray<float, int64_t, 1> values; // the zero-filled kind, from calloc
    ASSERT_TRUE(values.setSize(100000, nullptr, true));
    EXPECT_EQ(values.count, 100000);
    for (int64_t i = 0; i < values.count; ++i) ASSERT_EQ(values[i], 0.0f);
    values[99999] = 1.0f;

    float* zeroed = nullptr;
    ASSERT_TRUE(CIRUtils::newZeroedArray(zeroed, 5000));
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(zeroed[i], 0.0f);
    std::free(zeroed);
    EXPECT_TRUE(capture.diagnostics().empty()) << "no failure is logged for memory that was given";
}

} // namespace
