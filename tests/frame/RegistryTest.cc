// The process-wide registry of frames: reference counting, its messages (the address at the
// full pointer width), destruction at the last release, and the report and destruction of
// frames that are still registered when the process ends.
#include "core/frame/CirrexFrameData.h"
#include "core/platform/DebugOutput.h"
#include "tests/support/OutputCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

/// A frame that counts its destruction.
class TrackedFrame : public CirrexFrameData
{
public:
    // Both pointers are optional and not owned; a null one skips counting or printing, so the same
    // class serves every test here.
    explicit TrackedFrame(std::atomic<int>* destroyed = nullptr, const char* goodbye = nullptr)
        : mDestroyed(destroyed), mGoodbye(goodbye)
    {
    }
    // Runs when the registry deletes the frame at its last release or at process exit. The counter
    // is atomic because one test releases from several threads, and the goodbye text goes to
    // stderr so the exit test can check its order against the registry's report.
    ~TrackedFrame() override
    {
        if (mDestroyed != nullptr) mDestroyed->fetch_add(1);
        if (mGoodbye != nullptr) std::fputs(mGoodbye, stderr);
    }

private:
    std::atomic<int>* mDestroyed;
    const char* mGoodbye;
};

// Formats the pointer cast to unsigned, so on platforms where unsigned is 32 bits it prints the
// low word as eight upper-case hex digits: 0x7f001234abcd gives "1234ABCD". The expected registry
// messages are built from this text.
std::string
address(const void* p)
{
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

// Copies the registry's list while holding its lock, so a test compares a snapshot in the
// registry's storage order and never iterates while another thread changes it.
std::vector<CirrexFrameData*>
registeredFrames()
{
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    registry.lock();
    std::vector<CirrexFrameData*> out(registry.frames.begin(), registry.frames.end());
    registry.unlock();
    return out;
}

/// Every test starts and ends with an empty registry.
class Registry : public ::testing::Test
{
protected:
    // Any frame left behind would be counted again by the next test's ordering and matching
    // checks, so a dirty registry stops the test at once.
    void SetUp() override { ASSERT_TRUE(registeredFrames().empty()) << "an earlier test left frames"; }
    void TearDown() override { EXPECT_TRUE(registeredFrames().empty()) << "this test left frames"; }
};

} // namespace

TEST_F(Registry, sameFrameTwiceIsCountedAndDestroyedAtTheLastRelease)
{
    nextest::OutputCapture capture;
    std::atomic<int> destroyed{0};
    // Allocated with new because the registry deletes the frame at its last release.
    auto* frame = new TrackedFrame(&destroyed);
    frame->sourcePath = "/caches/fire_0007.nex";
    const std::string at = address(frame);

    // Registering a pointer already in the registry raises its count and keeps one entry, as the
    // one-element list checked below shows.
    EXPECT_EQ(CirrexFrameData::registerFrame(frame, false), frame);
    EXPECT_EQ(CirrexFrameData::registerFrame(frame, false), frame);
    EXPECT_EQ(frame->refCount, 2);
    EXPECT_EQ(registeredFrames(), std::vector<CirrexFrameData*>{frame});

    CirrexFrameData::releaseFrame(frame);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(frame->refCount, 1);
    CirrexFrameData::releaseFrame(frame);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(registeredFrames().empty());

    const std::vector<std::string> expected = {
        "CirrexFrameData refCount=1 " + at + " 1, I:0, /caches/fire_0007.nex\n",
        "CirrexFrameData refCount++ " + at + " 2, I:0, /caches/fire_0007.nex\n",
        "CirrexFrameData refCount-- " + at + " 1, I:0, /caches/fire_0007.nex\n",
        "CirrexFrameData refCount-- " + at + " 0, I:0, /caches/fire_0007.nex\n",
    };
    EXPECT_EQ(capture.diagnostics(), expected);
    EXPECT_EQ(at.size(), 8u) << "the low word of the address, as %08X prints it";
}

TEST_F(Registry, headerOnlyBitIsPrintedAsI)
{
    struct Case
    {
        uint32_t flags;
        const char* expected;
    };
    // Only the header-only bit decides I: all bits set prints 1, and every bit but that one prints
    // 0.
    const Case cases[] = {{0, "I:0"},
                          {kFlagHeaderOnly, "I:1"},
                          {0xFFFFFFFFu, "I:1"},
                          {~uint32_t(kFlagHeaderOnly), "I:0"}};
    for (const Case& c : cases) {
        nextest::OutputCapture capture;
        auto* frame = new CirrexFrameData;
        frame->flags = c.flags;
        CirrexFrameData::registerFrame(frame, true);
        CirrexFrameData::releaseFrame(frame);
        // The frame has no source path, so each message ends right after the comma; one match for
        // count 1 and one for count 0 proves both messages were printed.
        EXPECT_EQ(capture.countContaining(std::string(" 1, ") + c.expected + ", \n"), 1) << c.flags;
        EXPECT_EQ(capture.countContaining(std::string(" 0, ") + c.expected + ", \n"), 1) << c.flags;
    }
}

TEST_F(Registry, unregisteredAndNullFramesAreLeftAlone)
{
    nextest::OutputCapture capture;
    std::atomic<int> destroyed{0};
    // Lives on the stack and is never registered, so a release must leave it alone rather than
    // delete it, and print nothing.
    TrackedFrame outside(&destroyed);
    CirrexFrameData::releaseFrame(&outside);
    CirrexFrameData::releaseFrame(nullptr);
    EXPECT_EQ(CirrexFrameData::registerFrame(nullptr, false), nullptr);
    EXPECT_EQ(CirrexFrameData::registerFrame(nullptr, true), nullptr);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(outside.refCount, 0);
    EXPECT_TRUE(capture.diagnostics().empty());
}

TEST_F(Registry, releasingMovesTheLastEntryIntoThePlaceOfTheDestroyedOne)
{
    CirrexFrameData* a = CirrexFrameData::registerFrame(new CirrexFrameData, true);
    CirrexFrameData* b = CirrexFrameData::registerFrame(new CirrexFrameData, true);
    CirrexFrameData* c = CirrexFrameData::registerFrame(new CirrexFrameData, true);
    EXPECT_EQ(registeredFrames(), (std::vector<CirrexFrameData*>{a, b, c}));
    // Removal swaps the last entry into the freed slot: releasing a from [a, b, c] moves c to the
    // front, giving [c, b].
    CirrexFrameData::releaseFrame(a);
    EXPECT_EQ(registeredFrames(), (std::vector<CirrexFrameData*>{c, b}));
    CirrexFrameData::releaseFrame(b);
    EXPECT_EQ(registeredFrames(), (std::vector<CirrexFrameData*>{c}));
    CirrexFrameData::releaseFrame(c);
}

TEST_F(Registry, matchingFrameIsSharedWithOneMoreReference)
{
    CirrexFrameData* a = CirrexFrameData::registerFrame(new CirrexFrameData, true);
    CirrexFrameData* b = CirrexFrameData::registerFrame(new CirrexFrameData, true);
    b->frameNumber = 8;
    CirrexFrame::FrameDataArray& registry = CirrexFrame::FrameDataArray::instance();
    // Returns the frame the predicate accepts with its count raised by one; with no match it
    // returns nullptr and leaves every count and the registry's size as they were.
    EXPECT_EQ(registry.acquireMatching([](CirrexFrameData* f) { return f->frameNumber == 8; }), b);
    EXPECT_EQ(b->refCount, 2);
    EXPECT_EQ(a->refCount, 1);
    EXPECT_EQ(registry.acquireMatching([](CirrexFrameData* f) { return f->frameNumber == 9; }), nullptr);
    EXPECT_EQ(registry.size(), 2);
    CirrexFrameData::releaseFrame(b);
    // b is released twice: once for its registration and once for the reference acquireMatching
    // added.
    CirrexFrameData::releaseFrame(b);
    CirrexFrameData::releaseFrame(a);
}

TEST_F(Registry, referencesTakenAndDroppedFromManyThreadsAreCountedExactly)
{
    std::atomic<int> destroyed{0};
    auto* frame = new TrackedFrame(&destroyed);
    // This first reference is held until the threads finish, so their paired register and release
    // calls never bring the count to zero and the frame survives the loop.
    CirrexFrameData::registerFrame(frame, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([frame] {
            for (int i = 0; i < 500; ++i) {
                CirrexFrameData::registerFrame(frame, false);
                CirrexFrameData::releaseFrame(frame);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(frame->refCount, 1);
    CirrexFrameData::releaseFrame(frame);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(RegistryAtExit, framesStillRegisteredAreReportedLastFirstAndDestroyed)
{
    // The threadsafe style runs the child in a newly started process, so the registry it fills is
    // its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At exit the registry reports each frame still held, the last registered first, with its
    // count, and destroys it whatever that count is; the text given must be found in the child's
    // stderr.
    EXPECT_EXIT(
        {
            nex::platform::setDiagnosticSink([](const char* text) { std::fputs(text, stderr); });
            auto* seven = new TrackedFrame(nullptr, "destroyed 7\n");
            seven->frameNumber = 7;
            CirrexFrameData::registerFrame(seven, false);
            CirrexFrameData::registerFrame(seven, false);
            auto* nine = new TrackedFrame(nullptr, "destroyed 9\n");
            nine->frameNumber = 9;
            CirrexFrameData::registerFrame(nine, true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Cirrex cache file not released 9 ref:1\ndestroyed 9\n"
        "Cirrex cache file not released 7 ref:2\ndestroyed 7\n");
}
