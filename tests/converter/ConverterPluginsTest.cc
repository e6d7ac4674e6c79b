// The Field3D plug-in as the converter finds it: beside its executable (or, installed, in
// ../lib/nexloader/plugins), never in the working directory; a broken one stops nothing but
// the Field3D frames; a working one gets the thread manager after its initialisation and
// gives it back before the converter ends. The converter runs as a copy in a directory of
// the test, with the plug-in under test beside it.
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using nextest::TempDir;


int
shell(const std::string& command)
{
    return std::system(command.c_str());
}

int
countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ConverterPlugins : public ::testing::Test
{
protected:
    void SetUp() override
    {
        work = dir.file("work");
        ASSERT_EQ(shell("mkdir -p '" + work + "' '" + dir.file("bin") + "' '" + dir.file("lib/nexloader/plugins") + "'"), 0);
        converter = dir.file("bin/nexconvert");
        ASSERT_EQ(shell("ln '" NEXCONVERT "' '" + converter + "' 2>/dev/null || cp '" NEXCONVERT "' '" + converter + "'"), 0);
        ASSERT_EQ(shell("cd '" + work + "' && '" NEXSAMPLE "' . 3 12 10 16 60 >/dev/null"), 0);
        log = dir.file("calls.log");
    }

    /// Runs the converter in the working directory; its standard output.
    std::string convert(const std::string& args)
    {
        const std::string out = dir.file("out.txt");
        shell("cd '" + work + "' && NEX_TEST_PLUGIN_LOG='" + log + "' '" + converter + "' " + args + " >'" + out +
              "' 2>/dev/null");
        return nextest::readFileText(out);
    }

    void placePlugin(const std::string& where)
    {
        ASSERT_EQ(shell("cp '" NEX_TEST_PLUGIN_DIR "/f3dbridge_ok.so' '" + where + "/f3dbridge__cir.so'"), 0);
    }

    TempDir dir;
    std::string work, converter, log;
};

TEST_F(ConverterPlugins, aBrokenFieldPluginStopsOnlyTheFieldFrames)
{
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("bin/f3dbridge__cir.so"), {'n', 'o', 't', '\n'}));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(nextest::writeFileBytes(work + "/smoke_000" + std::to_string(i) + ".f3d", {1, 2, 3, 4}));
    }
    const std::string nex = convert("-srcfile fire_####.nex -dstfile copy_####.nex -start 1 -end 3");
    EXPECT_EQ(countOf(nex, "...100 | "), 3) << nex;
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(nextest::fileExists(work + "/copy_000" + std::to_string(i) + ".nex"));
    const std::string f3d = convert("-srcfile smoke_####.f3d -dstfile smoke_####.nex -start 1 -end 3");
    EXPECT_EQ(countOf(f3d, "Unable to load source cache"), 3) << f3d;
}

TEST_F(ConverterPlugins, thePluginGetsTheManagerAfterItsInitialisationAndGivesItBackAtTheEnd)
{
    placePlugin(dir.file("bin"));
    const std::string out = convert("-srcfile fire_####.nex -dstfile copy_####.nex -start 1 -end 2");
    EXPECT_EQ(countOf(out, "...100 | "), 2) << out;
    const std::string calls = nextest::readFileText(log);
    std::istringstream lines(calls);
    std::string a, b, c, rest;
    std::getline(lines, a);
    std::getline(lines, b);
    std::getline(lines, c);
    std::getline(lines, rest, '\0');
    EXPECT_EQ(a, "f3d Initialize") << calls;
    EXPECT_EQ(b.rfind("f3d SetThreadManager 0x", 0), 0u) << calls;
    EXPECT_EQ(c, "f3d ReleaseThreadManager") << calls;
    EXPECT_EQ(rest, "") << calls;
}

TEST_F(ConverterPlugins, anInstalledConverterLooksInTheLibraryPluginDirectory)
{
    placePlugin(dir.file("lib/nexloader/plugins"));
    convert("-srcfile fire_####.nex -dstfile copy_####.nex -start 1 -end 1");
    EXPECT_EQ(nextest::readFileText(log).rfind("f3d Initialize\n", 0), 0u) << nextest::readFileText(log);
}

TEST_F(ConverterPlugins, aPluginInTheWorkingDirectoryIsNeverLoaded)
{
    placePlugin(work);
    const std::string out = convert("-srcfile fire_####.nex -dstfile copy_####.nex -start 1 -end 1");
    EXPECT_EQ(countOf(out, "...100 | "), 1) << out;
    EXPECT_FALSE(nextest::fileExists(log)) << nextest::readFileText(log);
}

} // namespace
