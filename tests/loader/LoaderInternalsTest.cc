// What a host cannot see of the loader library: which frames it still holds, and the file
// names it tries for the plug-ins.
#include "core/channels/Plugins.h"
#include "core/frame/CirrexFrameData.h"
#include "loader/FrameHandout.h"
#include "loader/nexloader.h"
#include "tests/loader/LoaderFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nextest::TempDir;

int
registeredFrames()
{
    // Counts the frames held in the shared registry, not the unshared ones that the handout tracks
    // on its own.
    return CirrexFrame::FrameDataArray::instance().size();
}

TEST(LoaderHandout, deleteDestroysSharedFramesAtTheLastReferenceAndUnsharedFramesAtOnce)
{
    TempDir dir;
    loadertest::NexFixtures files(dir.path());
    const char* path = files.plainColour.c_str();
    INex* shared = newINex(path);
    INex* again = newINex(path);
    INex* budget = newINexMaxVox(path, 1000, false);
    INex* header = newINexMaxVox(path, -1, true);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(budget, nullptr);
    ASSERT_NE(header, nullptr);
    // The two newINex calls on one path share a single registered frame. The two newINexMaxVox
    // calls give separate unshared frames, whether they use a voxel budget or the header flag.
    EXPECT_EQ(registeredFrames(), 1);
    EXPECT_EQ(nexloader::unsharedFrameCount(), 2);

    deleteINex(budget);
    deleteINex(header);
    EXPECT_EQ(nexloader::unsharedFrameCount(), 0);
    // Deleting a pointer the handout no longer knows must do nothing.
    deleteINex(budget); // already gone: ignored
    deleteINex(again);
    // One reference to the shared frame is still held by shared, so the frame stays registered.
    EXPECT_EQ(registeredFrames(), 1);
    deleteINex(shared);
    EXPECT_EQ(registeredFrames(), 0);
}

TEST(LoaderHandout, anUnsharedFrameDestroyedThroughItsDestructorIsForgotten)
{
    TempDir dir;
    loadertest::NexFixtures files(dir.path());
    INex* budget = newINexMaxVox(files.plainColour.c_str(), 1000, false);
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(nexloader::unsharedFrameCount(), 1);
    // A plain delete, and not deleteINex, must still remove the frame from the unshared count.
    delete budget;
    EXPECT_EQ(nexloader::unsharedFrameCount(), 0);
}

TEST(LoaderHandout, aFailedOpenLeavesNothingBehind)
{
    TempDir dir;
    EXPECT_EQ(newINex(dir.file("missing.nex").c_str()), nullptr);
    EXPECT_EQ(newINexMaxVox(dir.file("missing.nex").c_str(), 10, true), nullptr);
    // A missing file must not leave a registry entry or an unshared frame behind.
    EXPECT_EQ(registeredFrames(), 0);
    EXPECT_EQ(nexloader::unsharedFrameCount(), 0);
}

TEST(PluginPath, theFirstDirectoryOfTheListHoldingThePluginIsTaken)
{
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    // Sets up a with only vdbbridge_X.so and b with both plug-ins, so search order decides which
    // directory wins.
    ASSERT_EQ(system(("mkdir -p '" + a + "' '" + b + "' && touch '" + b + "/f3dbridge_X.so' '" + a +
                      "/vdbbridge_X.so' '" + b + "/vdbbridge_X.so'")
                         .c_str()),
              0);
    const struct
    {
        const char* base;
        std::string dirs;
        // A non-empty suffix becomes "_" + suffix before ".so". An empty suffix gives base +
        // ".so", with no directory, and counts as found.
        const char* suffix;
        bool found;
        std::string path;
    } cases[] = {
        {"f3dbridge", a + "/;" + b, "X", true, b + "/f3dbridge_X.so"},
        {"vdbbridge", a + "/;" + b, "X", true, a + "/vdbbridge_X.so"},
        {"vdbbridge", b + ";" + a, "X", true, b + "/vdbbridge_X.so"},
        {"f3dbridge", b + "/", "X", true, b + "/f3dbridge_X.so"},
        // Pieces shorter than two characters before a ';' are skipped.
        {"f3dbridge", "x;;" + b, "X", true, b + "/f3dbridge_X.so"},
        {"f3dbridge", a, "X", false, ""},
        {"f3dbridge", a + ";", "X", false, ""},
        {"f3dbridge", b, "Y", false, ""},
        {"f3dbridge", "", "_cir", true, "f3dbridge__cir.so"},
        {"f3dbridge", b, "", true, "f3dbridge.so"},
        {"vdbbridge", "", "", true, "vdbbridge.so"},
    };
    for (const auto& c : cases) {
        char out[CacheIO::kPluginPathSize];
        // Filling the buffer with 'z' makes a result that was not written or not terminated fail
        // the comparison; a not-found result must leave an empty string.
        std::memset(out, 'z', sizeof(out));
        EXPECT_EQ(CacheIO::makePluginPath(out, c.base, c.dirs.c_str(), c.suffix), c.found) << c.dirs;
        EXPECT_EQ(std::string(out), c.path) << c.dirs;
    }
}

TEST(PluginPath, namesAreCutToTheBuffer)
{
    const std::string longSuffix(2000, 's');
    char out[CacheIO::kPluginPathSize];
    EXPECT_TRUE(CacheIO::makePluginPath(out, "f3dbridge", nullptr, longSuffix.c_str()));
    // A 2000-character suffix is cut to kPluginPathSize - 1 characters plus the terminator, and
    // the call still reports found.
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(CacheIO::kPluginPathSize - 1));
    // With null directories the name has no directory part and begins with the base name and the
    // separating underscore.
    EXPECT_EQ(std::string(out).rfind("f3dbridge_sss", 0), 0u);
}

} // namespace
