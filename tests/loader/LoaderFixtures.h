// Nex frames for the loader tests, written with the core's writer, and the same files read
// back by the core (the reference the library's frames are compared with).
#ifndef NEX_TESTS_LOADER_LOADERFIXTURES_H
#define NEX_TESTS_LOADER_LOADERFIXTURES_H

#include "core/frame/CirrexFrameData.h"

#include <memory>
#include <string>

namespace loadertest {

/// Frame 1 of the sample fire (packed colour; a group "sparks" whose channels use every
/// particle method, and a group "dust" without positions) and frame 2 (three colour
/// channels), small, as dir/fire_0001.nex and dir/fire_0002.nex.
struct NexFixtures
{
    explicit NexFixtures(const std::string& dir, int nx = 24, int ny = 20, int nz = 28, int particles = 600);
    std::string packedColour; ///< frame 1
    std::string plainColour;  ///< frame 2
};

/// The frame the core's own reader makes of path (null when it cannot read it).
std::unique_ptr<CirrexFrameData> readWithCore(const std::string& path);

/// Sets the file's modification time `seconds` later than it is.
bool touchLater(const std::string& path, int seconds);

/// The directory of the test plug-ins and the loader library built with the tests.
std::string pluginDir();
std::string loaderLibraryPath();

} // namespace loadertest

#endif
