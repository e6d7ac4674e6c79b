// Allocation functions, the shared string buffer and the diagnostic log.
#include "core/util/Alloc.h"
#include "core/util/Report.h"
#include "core/util/SharedString.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Alloc, newArrayAndNewZeroedArray)
{
    nextest::OutputCapture capture;
    int* p = reinterpret_cast<int*>(0x1);
    ASSERT_TRUE(CIRUtils::newArray(p, 100));
    std::free(p);
    float* z = nullptr;
    ASSERT_TRUE(CIRUtils::newZeroedArray(z, 1000));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(z[i], 0.0f);
    std::free(z);
    EXPECT_TRUE(capture.diagnostics().empty());
}

TEST(Alloc, impossibleSizesFailAndReport)
{
    nextest::OutputCapture capture;
    // Starts non-null so the test can see that a failed call sets the pointer to null.
    double* p = reinterpret_cast<double*>(0x1);
    // A count of the largest int64 cannot be given; newArray fails without logging anything.
    EXPECT_FALSE(CIRUtils::newArray(p, std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(capture.diagnostics().empty()) << "a plain null result has no message";

    EXPECT_FALSE(CIRUtils::newZeroedArray(p, std::numeric_limits<int64_t>::max() / 2));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(capture.count("Retry newZeroedArray with newArray and memset\n"), 1);
    EXPECT_EQ(capture.count("Retry newZeroedArray with newArray and memset result = 0\n"), 1);
}

struct Throws
{
    // A constructor that always throws, to drive newObject's failure path.
    Throws() { throw 1; }
};

TEST(Alloc, newObjectReportsAThrowingConstructor)
{
    nextest::OutputCapture capture;
    Throws* t = reinterpret_cast<Throws*>(0x1);
    // The throw does not escape: newObject returns false, nulls the pointer and logs one error
    // line.
    EXPECT_FALSE(CIRUtils::newObject(t));
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(capture.count("[ERROR] newObject failed to allocate!\n"), 1);
    std::string* s = nullptr;
    // With a type that constructs normally, newObject gives a default-constructed object that the
    // caller frees with delete.
    ASSERT_TRUE(CIRUtils::newObject(s));
    EXPECT_TRUE(s->empty());
    delete s;
}

TEST(SharedString, handlesShareUntilWritten)
{
    ZUtils::SharedString a("hello");
    ZUtils::SharedString b(a);
    // Equal pointers, not just equal text: the copy holds the same buffer.
    EXPECT_EQ(a.text(), b.text()) << "copies share the buffer";
    // a still reads "hello" afterwards, so writing through b first gives b its own buffer.
    b.append(ZUtils::SharedString(" world"));
    EXPECT_STREQ(a.text(), "hello");
    EXPECT_STREQ(b.text(), "hello world");
    b = b;
    EXPECT_STREQ(b.text(), "hello world");
    ZUtils::SharedString cut("abcdef", 3);
    EXPECT_STREQ(cut.text(), "abc");
    // The length 5 takes in a null byte at index 2, so text() reads as "ab".
    ZUtils::SharedString stops("ab\0cd", 5);
    EXPECT_STREQ(stops.text(), "ab");
    // A null pointer and a zero length both leave text() null rather than an empty string.
    ZUtils::SharedString none(nullptr), zero("abc", 0);
    EXPECT_EQ(none.text(), nullptr);
    EXPECT_EQ(zero.text(), nullptr);
    EXPECT_EQ(none.length(), 0);
    none.append(a);
    EXPECT_STREQ(none.text(), "hello");
    // Self-append doubles the text, while none, which took a's text earlier, still reads "hello".
    a.append(a);
    EXPECT_STREQ(a.text(), "hellohello");
    EXPECT_STREQ(none.text(), "hello");
}

TEST(Report, onlyHashMessagesReachTheDebugOutput)
{
    nextest::OutputCapture capture;
    // A null format is accepted and adds nothing to either stream.
    report(nullptr);
    // Messages starting with '#' go to the debug output, all others to the diagnostics.
    report("#bad particles found in group %s, count:%d\n", "smoke", 3);
    report("[ERROR] plain %d\n", 1);
    EXPECT_EQ(capture.debug(), std::vector<std::string>{"#bad particles found in group smoke, count:3\n"});
    EXPECT_EQ(capture.diagnostics(), std::vector<std::string>{"[ERROR] plain 1\n"});
}

TEST(Report, longHashMessagesAreCut)
{
    nextest::OutputCapture capture;
    const std::string name(5000, 'g');
    report("#bad particles found in group %s, count:%d\n", name.c_str(), 1);
    ASSERT_EQ(capture.debug().size(), 1u);
    // The formatted message is far longer than the buffer; it is cut to one less than
    // kReportBufferSize characters, keeping its beginning.
    EXPECT_EQ(capture.debug()[0].size(), static_cast<size_t>(kReportBufferSize - 1));
    EXPECT_EQ(capture.debug()[0].substr(0, 30), "#bad particles found in group ");
}

TEST(Report, concurrentMessagesDoNotInterleave)
{
    nextest::OutputCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Four threads of 200 messages each must give exactly 800 lines, every one starting
            // with "#thread ".
            for (int i = 0; i < 200; ++i) report("#thread %d message %d\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = capture.debug();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("#thread ", 0), 0u);
}

} // namespace
