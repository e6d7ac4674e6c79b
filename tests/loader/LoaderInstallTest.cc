// The installed package from a host's side: the library, headers, CMake package and
// pkg-config file are installed into a fresh prefix, a host project of its own is configured
// and built against that prefix alone, and its dump of every frame must equal the dump of
// what the core reads from the same files.
#include "core/api/ICirrexPrtGroup.h"
#include "core/api/INex.h"
#include "tests/loader/LoaderFixtures.h"
#include "tests/loader/host/FrameDump.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using nextest::TempDir;

std::string
shellQuoted(const std::string& s)
{
    return "'" + s + "'";
}

int
run(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command;
    return status;
}


TEST(LoaderInstall, aHostBuiltAgainstTheInstalledPackageReadsWhatTheCoreReads)
{
    TempDir dir;
    loadertest::NexFixtures files(dir.path());
    const std::string prefix = dir.file("prefix");
    const std::string cmake = shellQuoted(NEX_CMAKE);
    for (const char* component : {"loader", "headers"}) {
        ASSERT_EQ(run(cmake + " --install " + shellQuoted(NEX_BUILD_DIR) + " --prefix " + shellQuoted(prefix) +
                      " --component " + component + " >/dev/null"),
                  0);
    }
    for (const char* installed : {"lib/libnexloader.so", "include/nexloader/nexloader.h", "include/nexloader/INex.h",
                                  "include/nexloader/ICirrexPrtGroup.h", "include/nexloader/ThreadManager.h",
                                  "lib/cmake/nexloader/nexloaderConfig.cmake", "lib/pkgconfig/nexloader.pc"}) {
        EXPECT_TRUE(nextest::fileExists(prefix + "/" + installed)) << installed;
    }

    const std::string build = dir.file("host-build");
    std::string configure = cmake + " -S " + shellQuoted(NEX_HOST_SOURCE_DIR) + " -B " + shellQuoted(build) + " -G Ninja" +
                            " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix) + " -DCMAKE_CXX_COMPILER=" +
                            shellQuoted(NEX_CXX_COMPILER) + " -DCMAKE_BUILD_TYPE=Debug" +
                            " -DCMAKE_CXX_FLAGS=" + shellQuoted(NEX_HOST_CXX_FLAGS);
    if (std::string(NEX_CCACHE).size() > 0) configure += " -DCMAKE_CXX_COMPILER_LAUNCHER=" + shellQuoted(NEX_CCACHE);
    ASSERT_EQ(run(configure + " >" + shellQuoted(dir.file("configure.log")) + " 2>&1"), 0) << nextest::readFileText(dir.file("configure.log"));
    ASSERT_EQ(run(cmake + " --build " + shellQuoted(build) + " >" + shellQuoted(dir.file("build.log")) + " 2>&1"), 0)
        << nextest::readFileText(dir.file("build.log"));

    const std::string out = dir.file("host.out");
    ASSERT_EQ(run(shellQuoted(build + "/nexhost") + " " + shellQuoted(dir.file("no-plugins")) +
                  " -group sparks -group dust -group none " + shellQuoted(files.packedColour) + " " +
                  shellQuoted(files.plainColour) + " >" + shellQuoted(out)),
              0);

    std::string expected = "version 31400\n";
    for (const std::string& path : {files.packedColour, files.plainColour}) {
        std::unique_ptr<CirrexFrameData> reference = loadertest::readWithCore(path);
        ASSERT_NE(reference, nullptr);
        expected += "file " + path + " shared yes\n";
        expected += framedump::dumpFrame(*reference, {"sparks", "dust", "none"});
    }
    EXPECT_EQ(nextest::readFileText(out), expected);
}

} // namespace
