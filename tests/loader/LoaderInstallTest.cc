// The installed package from a host's side: the library, its format plug-ins, headers, CMake
// package and pkg-config file are installed into a fresh prefix, a host project of its own is
// configured and built against that prefix alone, and its dump of every frame (nex, and VDB
// and Field3D through the installed plug-ins) must equal the dump of what the core reads from
// the same files.
#include "core/api/ICirrexPrtGroup.h"
#include "core/api/INex.h"
#include "core/channels/Discovery.h"
#include "core/channels/Plugins.h"
#include "core/load/FrameLoader.h"
#include "tests/loader/LoaderFixtures.h"
#include "tests/loader/host/FrameDump.h"
#include "tests/support/TempDir.h"
#ifdef NEX_INSTALL_TEST_F3D
#include "tests/f3d/F3dTestFiles.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using nextest::TempDir;

// Wraps s in single quotes so that spaces and other shell metacharacters in paths and flags reach
// the command run by std::system as one word.
std::string
shellQuoted(const std::string& s)
{
    return "'" + s + "'";
}

// Runs command through the shell and returns the raw status from std::system. A nonzero status
// adds a non-fatal failure that names the command. The callers' ASSERT_EQ on the result is what
// stops the test.
int
run(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command;
    return status;
}

/// What the core reads from path with the default mapping of its name (foreign files through
/// the plug-ins of the build tree).
std::unique_ptr<CirrexFrameData>
readForeignWithCore(const std::string& path)
{
    auto f = std::make_unique<CirrexFrameData>();
    // The mapping string is built from the path alone, the same way for every foreign file, so the
    // reference read depends on nothing but the file.
    const CIRUtils::CirString mapping = CacheIO::makeDefaultMappingString(path.c_str());
    // Any nonzero result from readFrameFile gives nullptr, which the test's ASSERT_NE then reports
    // together with the path.
    if (readFrameFile(*f, path.c_str(), mapping.c_str(), 0.0, -1, true, false) != 0) return nullptr;
    return f;
}

/// The foreign files of the test: a VDB file written by the VDB plug-in from a nex frame, and
/// a Field3D file in each container. Empty when the build has no such plug-in.
std::vector<std::string>
writeForeignFiles(const TempDir& dir, const std::string& nexFrame)
{
    std::vector<std::string> files;
#ifdef NEX_BUILD_PLUGIN_DIR
    // Binds the Field3D plug-in of the build tree with the "_cir" suffix so that
    // readForeignWithCore can read the .f3d files later. The result is ignored here; a failed
    // binding shows up as a null reference read.
    CacheIO::bindPlugin(CacheIO::kPluginF3D, NEX_BUILD_PLUGIN_DIR, "_cir");
#endif
#ifdef NEX_INSTALL_TEST_VDB
    // The VDB file is written only when the plug-in binds. Otherwise one failure is recorded, and
    // no VDB path is added to the list.
    if (CacheIO::bindPlugin(CacheIO::kPluginVDB, NEX_BUILD_PLUGIN_DIR, "_cir")) {
        std::unique_ptr<CirrexFrameData> frame = loadertest::readWithCore(nexFrame);
        const std::string vdb = dir.file("fire_0001.vdb");
        const CacheIO::PluginExportFrameFn exportFrame = CacheIO::pluginBinding(CacheIO::kPluginVDB).exportFrame;
        // Export runs only when the nex frame was read and the plug-in has an exportFrame entry
        // point. A return of 0 counts as written.
        if (frame != nullptr && exportFrame != nullptr &&
            exportFrame(vdb.c_str(), frame.get(), static_cast<int>(frame->frameTag)) == 0) {
            files.push_back(vdb);
        } else {
            ADD_FAILURE() << "the VDB plug-in did not write " << vdb;
        }
    } else {
        ADD_FAILURE() << "vdbbridge not bound from " << NEX_BUILD_PLUGIN_DIR;
    }
#endif
#ifdef NEX_INSTALL_TEST_F3D
    f3dtest::LayerDesc density;
    // The data window lies inside the extents: for example i runs 1..8 of 0..9 and k runs 2..5.
    density.extents = f3dtest::box(0, 0, 0, 9, 7, 5);
    density.dataWindow = f3dtest::box(1, 0, 2, 8, 6, 5);
    // Values change with every index, so a misplaced voxel changes the hash. For example, at (1,
    // 0, 2) the value is 0.25 - 0 + 6 = 6.25. The component argument is ignored because density
    // has one component.
    density.value = [](int i, int j, int k, int) { return 0.25 * i - j + 3.0 * k; };
    f3dtest::LayerDesc velocity = density;
    velocity.name = "vel";
    velocity.components = 3;
    // velocity copies density's windows, then replaces its name, component count and values. For
    // example, at c = 0, i = 1, j = 0, k = 2 the value is 1 * (1 + 0) - 2 = -1.
    velocity.value = [](int i, int j, int k, int c) { return (c + 1) * (i + 2 * j) - k; };
    f3dtest::PartitionDesc partition;
    partition.group = "smoke.0";
    // One mapping sample at time 0, whose matrix is the product of a uniform 0.5 scale and a
    // translation by (1, 2, 3).
    partition.mapping.samples = {std::make_pair(0.0f, f3dtest::operator*(f3dtest::scaleMatrix(0.5, 0.5, 0.5), f3dtest::translateMatrix(1, 2, 3)))};
    partition.layers = {density, velocity};
    const std::string ogawa = dir.file("smoke_0001.f3d"), hdf5 = dir.file("smoke_0002.f3d");
    EXPECT_TRUE(f3dtest::writeOgawa(ogawa, {partition}));
    EXPECT_TRUE(f3dtest::writeHdf5(hdf5, {partition}));
    // Both paths are kept even if a write failed, so the failure also surfaces later as a null
    // reference read for that path.
    files.push_back(ogawa);
    files.push_back(hdf5);
#endif
    return files;
}

TEST(LoaderInstall, aHostBuiltAgainstTheInstalledPackageReadsWhatTheCoreReads)
{
    TempDir dir;
    loadertest::NexFixtures files(dir.path());
    const std::string prefix = dir.file("prefix");
    const std::string cmake = shellQuoted(NEX_CMAKE);
    // Only the loader and headers components go into the fresh prefix. A failed install stops the
    // test before any host is built.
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
#ifdef NEX_BUILD_PLUGIN_DIR
    // Each plug-in must be installed exactly when the build tree has it, so a missing plug-in in
    // the build passes here and is not checked further.
    for (const char* plugin : {"vdbbridge__cir.so", "f3dbridge__cir.so"}) {
        EXPECT_EQ(nextest::fileExists(std::string(NEX_BUILD_PLUGIN_DIR) + "/" + plugin),
                  nextest::fileExists(prefix + "/lib/nexloader/plugins/" + plugin))
            << plugin;
    }
#endif

    const std::string build = dir.file("host-build");
    // CMAKE_PREFIX_PATH names only the fresh prefix, so the host's find_package can resolve the
    // package only from what was just installed.
    std::string configure = cmake + " -S " + shellQuoted(NEX_HOST_SOURCE_DIR) + " -B " + shellQuoted(build) + " -G Ninja" +
                            " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix) + " -DCMAKE_CXX_COMPILER=" +
                            shellQuoted(NEX_CXX_COMPILER) + " -DCMAKE_BUILD_TYPE=Debug" +
                            " -DCMAKE_CXX_FLAGS=" + shellQuoted(NEX_HOST_CXX_FLAGS);
    // A compiler launcher is passed only when NEX_CCACHE is non-empty.
    if (std::string(NEX_CCACHE).size() > 0) configure += " -DCMAKE_CXX_COMPILER_LAUNCHER=" + shellQuoted(NEX_CCACHE);
    // Output goes to a log that is printed only when configuring fails.
    ASSERT_EQ(run(configure + " >" + shellQuoted(dir.file("configure.log")) + " 2>&1"), 0) << nextest::readFileText(dir.file("configure.log"));
    ASSERT_EQ(run(cmake + " --build " + shellQuoted(build) + " >" + shellQuoted(dir.file("build.log")) + " 2>&1"), 0)
        << nextest::readFileText(dir.file("build.log"));

    // The host finds the plug-ins where the package installed them.
    const std::vector<std::string> foreign = writeForeignFiles(dir, files.packedColour);
    std::string arguments;
    // The nex files come first and the foreign files follow. This is the order in which the host
    // prints them and in which expected is built below.
    for (const std::string& path : {files.packedColour, files.plainColour}) arguments += " " + shellQuoted(path);
    for (const std::string& path : foreign) arguments += " " + shellQuoted(path);
    const std::string out = dir.file("host.out");
    ASSERT_EQ(run(shellQuoted(build + "/nexhost") + " " + shellQuoted(prefix + "/lib/nexloader/plugins") +
                  " -group sparks -group dust -group none" + arguments + " >" + shellQuoted(out)),
              0)
        << nextest::readFileText(out);

    // The host prints the version with %x, so this line holds that hex text.
    std::string expected = "version 31400\n";
    for (const std::string& path : {files.packedColour, files.plainColour}) {
        std::unique_ptr<CirrexFrameData> reference = loadertest::readWithCore(path);
        ASSERT_NE(reference, nullptr);
        // The host opens each file twice and prints "shared yes" only when both opens return the
        // same INex pointer.
        expected += "file " + path + " shared yes\n";
        // The names match the host's -group flags, including "none", so both dumps make the same
        // by-name lookups.
        expected += framedump::dumpFrame(*reference, {"sparks", "dust", "none"});
    }
    const std::string text = nextest::readFileText(out);
    // Checks each foreign file separately first, so a file the host skipped or could not share is
    // named by its path before the whole-text comparison.
    for (const std::string& path : foreign) EXPECT_NE(text.find("file " + path + " shared yes\n"), std::string::npos) << path;
    for (const std::string& path : foreign) {
        std::unique_ptr<CirrexFrameData> reference = readForeignWithCore(path);
        ASSERT_NE(reference, nullptr) << path;
        expected += "file " + path + " shared yes\n";
        expected += framedump::dumpFrame(*reference, {"sparks", "dust", "none"});
    }
    // The full text must match byte for byte, hashes included.
    EXPECT_EQ(text, expected);
}

} // namespace
