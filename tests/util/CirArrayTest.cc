// CirArray: the growth rule, failed growth, negative sizes, copies and the sort.
#include "core/util/CirArray.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using CIRUtils::CirArray;

namespace {

// One row of the growth table: the size set first with an exact fit, the size set next, whether
// that second call asks for an exact fit, and the capacity it must leave.
struct GrowthCase
{
    int from;
    int to;
    bool exact;
    int capacity;
};

class CirArrayGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(CirArrayGrowth, capacityFollowsTheGrowthRule)
{
    const GrowthCase c = GetParam();
    CirArray<int> a;
    // An exact first call makes the starting capacity equal to from.
    ASSERT_TRUE(a.setSize(c.from, nullptr, true));
    ASSERT_TRUE(a.setSize(c.to, nullptr, c.exact));
    EXPECT_EQ(a.count, c.to);
    EXPECT_EQ(a.capacity, c.capacity);
}

// Each non-exact row fits capacity = to + max(8, to / 4): 1 gives 9, 10 gives 18 and 6 gives 14,
// while 100 gives 125 and 1000 gives 1250; the exact row gets exactly 7.
INSTANTIATE_TEST_SUITE_P(Table, CirArrayGrowth,
                         ::testing::Values(GrowthCase{0, 1, false, 9}, GrowthCase{0, 100, false, 125},
                                           GrowthCase{0, 10, false, 18}, GrowthCase{5, 6, false, 14},
                                           GrowthCase{0, 7, true, 7}, GrowthCase{0, 1000, false, 1250}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                             const GrowthCase& c = info.param;
                             // The name is built from the row, for example from0to7exact, so a
                             // failing row can be told apart.
                             return "from" + std::to_string(c.from) + "to" + std::to_string(c.to) +
                                    (c.exact ? "exact" : "");
                         });

TEST(CirArray, fillCopiesAndAppendsGrowGeometrically)
{
    CirArray<int> a;
    const int v = 42;
    // A non-null value pointer fills each new element with it, and the exact fit leaves capacity
    // 5.
    ASSERT_TRUE(a.setSize(5, &v, true));
    EXPECT_EQ(a.capacity, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], 42);
    // Growing by one element without an exact fit takes capacity to 6 + 8 = 14.
    ASSERT_TRUE(a.setSize(6, nullptr, false));
    EXPECT_EQ(a.capacity, 14);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], 42) << "old elements survive the move";
}

TEST(CirArray, shrinkingKeepsStorageAndGrowingBackDoesNotClear)
{
    CirArray<int> a;
    ASSERT_TRUE(a.setSize(10, nullptr, true));
    for (int i = 0; i < 10; ++i) a[i] = i + 1;
    // Shrinking lowers count but keeps capacity and contents, so growing back within capacity
    // brings the old values back.
    ASSERT_TRUE(a.setSize(3, nullptr, true));
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(a.capacity, 10);
    ASSERT_TRUE(a.setSize(10, nullptr, true));
    EXPECT_EQ(a[9], 10) << "places cut off are not cleared when they come back";
}

TEST(CirArray, negativeSizeIsLoggedAndChangesNothing)
{
    nextest::OutputCapture capture;
    CirArray<int> a;
    ASSERT_TRUE(a.setSize(4, nullptr, true));
    a[0] = 7;
    // A negative size fails, logs one error line and leaves count, capacity and data as they were.
    EXPECT_FALSE(a.setSize(-1, nullptr, true));
    EXPECT_EQ(a.count, 4);
    EXPECT_EQ(a.capacity, 4);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(capture.count("[ERROR] CirArray setSize() with a negative newsz!\n"), 1);
}

TEST(CirArray, failedGrowthEmptiesTheArray)
{
    CirArray<double, int64_t> a;
    ASSERT_TRUE(a.setSize(16, nullptr, true));
    // A size whose byte count cannot be allocated.
    EXPECT_FALSE(a.setSize(std::numeric_limits<int64_t>::max() / 4, nullptr, true));
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.data, nullptr);
    // The array stays usable.
    EXPECT_TRUE(a.setSize(3, nullptr, false));
}

TEST(CirArray, zeroFilledStorageStartsAtZero)
{
    // The third template argument 1 selects the zero-filled storage, so all 1000 fresh elements
    // read 0.
    CirArray<float, int64_t, 1> a;
    ASSERT_TRUE(a.setSize(1000, nullptr, true));
    for (int64_t i = 0; i < a.count; ++i) ASSERT_EQ(a[i], 0.0f);
}

TEST(CirArray, copiesAreDeepAndHaveGrowthDivisorFour)
{
    CirArray<std::string> a;
    // A copy takes divisor 4 whatever the source has, while assignment keeps the target's own
    // divisor, 3 below.
    a.growth = 2;
    a.append("one");
    a.append("two");
    CirArray<std::string> b(a);
    EXPECT_EQ(b.growth, 4);
    ASSERT_EQ(b.count, 2);
    EXPECT_EQ(b[1], "two");
    b[1] = "changed";
    EXPECT_EQ(a[1], "two");

    CirArray<std::string> c;
    c.growth = 3;
    // Assignment yields a truth value, the success of the resize behind it.
    EXPECT_TRUE(c = a) << "assignment gives the result of its resize";
    EXPECT_EQ(c.growth, 3) << "assignment keeps the target's divisor";
    EXPECT_EQ(c[0], "one");
}

TEST(CirArray, elementsWithOwnersSurviveByteMoves)
{
    // Growing many times moves std::string objects by byte copy; under the sanitizers a
    // broken move would show as a leak or a use after free.
    CirArray<std::string> a;
    // 500 appends force repeated growth; letters cycle through the alphabet, so element 499 holds
    // 40 copies of 'f'.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(a.append(std::string(40, static_cast<char>('a' + i % 26))));
    EXPECT_EQ(a[499], std::string(40, static_cast<char>('a' + 499 % 26)));
    ASSERT_TRUE(a.setSize(10, nullptr, true));
}

// Sort element: key sets the order, and serial records the position before sorting so stability
// can be checked.
struct Keyed
{
    int key;
    int serial;
};

class ByKey : public CirArray<Keyed>
{
public:
    // a belongs after b when its key is larger, which gives ascending keys.
    bool isAfter(const Keyed* a, const Keyed* b) const override { return a->key > b->key; }
};

TEST(CirArray, baseOrderLeavesSortedArrayUnchanged)
{
    // Under the base class's ordering, sort returns true and moves nothing.
    CirArray<int> a;
    for (int v : {5, 3, 9, 1, 7, 2, 8, 6}) a.append(v);
    EXPECT_TRUE(a.sort());
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), (std::vector<int>{5, 3, 9, 1, 7, 2, 8, 6}));
}

TEST(CirArray, sortOrdersByPredicateAndMergeIsStable)
{
    for (int n : {2, 6, 7, 13, 100, 1001}) {
        ByKey a;
        // (i * 7919) % 10 equals (9 * i) % 10, so keys repeat every 10 elements and arrays of 13
        // or more hold equal keys.
        for (int i = 0; i < n; ++i) a.append(Keyed{(i * 7919) % 10, i});
        ASSERT_TRUE(a.sort());
        for (int i = 1; i < n; ++i) {
            ASSERT_LE(a[i - 1].key, a[i].key) << "n=" << n;
            // Stability is only required above 6 elements; for 6 or fewer, only the key order is
            // checked.
            if (n > 6 && a[i - 1].key == a[i].key) {
                ASSERT_LT(a[i - 1].serial, a[i].serial) << "merge keeps equal elements in order, n=" << n;
            }
        }
    }
}

TEST(CirArray, sortOfASubrangeLeavesTheRestAlone)
{
    ByKey a;
    for (int k : {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}) a.append(Keyed{k, 0});
    // sort(2, 5) covers the five elements from index 2, keys 7, 6, 5, 4, 3, which become 3 to 7
    // while the rest keep their places.
    ASSERT_TRUE(a.sort(2, 5));
    const std::vector<int> expected{9, 8, 3, 4, 5, 6, 7, 2, 1, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i].key, expected[static_cast<size_t>(i)]);
}

} // namespace
