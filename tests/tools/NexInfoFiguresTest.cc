// nexinfo's figures checked against values worked out by hand on small frames: voxel size,
// world boxes (rotated grids included), non-zero counts and active boxes, particle ranges in
// voxel and world units, the sentinel frame numbers; the same figures for the VDB file the
// converter writes from a frame; the sequence summary of a pattern with gaps and a damaged
// frame; and the format plug-ins found without any setting, in the build tree and installed.
#include "plugins/f3dbridge/F3dFile.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"
#include "tests/tools/NexInfoSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

using namespace nextest;

namespace {

// The build-tree nexinfo; the plug-in tests also run an installed copy and a copy moved away from
// the build tree through the same helper.
const std::string kNexinfo = NEXINFO_PATH;

/// Smoke 2 at voxel (1, 1, 0) and 4 at (2, 1, 1); temperature -3 at (3, 0, 0); particles at
/// voxel coordinates (1, 1, 0) and (3, 2, 1) with identifiers 7 and 9e9 (beyond 32 bits).
InspectFrame
handWorkedFrame()
{
    // The default InspectFrame supplies the resolution that voxels() sizes its arrays from; the
    // sequence test's per-frame lines show it as 4 x 3 x 2, the 24 voxels the means are taken
    // over.
    InspectFrame f;
    // Channel 2 is reported as Smoke_cir and channel 1 as Temperature_cir; every unlisted voxel
    // stays 0, which is why smoke has minimum 0 and temperature maximum 0.
    f.channels = {{2, voxels(f, {{{1, 1, 0}, 2.0f}, {{2, 1, 1}, 4.0f}})}, {1, voxels(f, {{{3, 0, 0}, -3.0f}})}};
    // Positions are flat x, y, z triples in voxel units, so this is two particles; the second
    // identifier needs 64 bits, and its mean with 7 prints as 4.5e+09.
    f.groups = {{"dust", {1, 1, 0, 3, 2, 1}, {7, 9000000000LL}}};
    return f;
}

class NexInfoFigures : public ::testing::Test
{
protected:
    // Runs inside the temporary directory, whose stdout.txt and stderr.txt every run overwrites;
    // program is replaced by the installed or copied nexinfo in the plug-in tests.
    ProgramRun nexinfo(const std::string& args, const std::string& program = kNexinfo)
    {
        return runCommand(shellQuoted(program) + " " + args, dir.path());
    }
    static void expectAll(const std::string& text, const std::vector<std::string>& parts)
    {
        // Each part is looked for as a substring anywhere in text, so the order of the parts is
        // not checked; a missing part is reported together with the whole output.
        for (const std::string& p : parts) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    }

    // A new directory for each test, since gtest builds a fresh fixture for every test.
    TempDir dir;
};

TEST_F(NexInfoFigures, placementChannelAndParticleFiguresAreTheHandWorkedOnes)
{
    // The same voxels under two placements: voxel = 2 world + (1, 1, 0), and the grid turned
    // a quarter about z (world x runs along voxel y, world y against voxel x).
    struct Case
    {
        const char* name;
        float transform[12];
        // Quarter-turn trace: world x = (voxel y - 1) / 2 and world y = (1 - voxel x) / 2, so
        // voxel x from -0.5 to 3.5 spans world y 0.75 to -1.25, and particle (3, 2, 1) lands at
        // world (0.5, -1, 0.5).
        std::vector<std::string> text, json;
    };
    // Axis-aligned trace with cell edges at -0.5: voxel x runs from -0.5 to 3.5, so world x = (v -
    // 1) / 2 runs from -0.75 to 1.25. The non-zero voxels (1, 1, 0), (2, 1, 1) and (3, 0, 0) give
    // the active box (1, 0, 0)..(3, 1, 1), whose world x starts at (0.5 - 1) / 2 = -0.25.
    const Case cases[] = {
        {"axisAligned",
         {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 1, 0},
         {"voxel size:  0.5 x 0.5 x 0.5\n", "world box:   (-0.75, -0.75, -0.25) to (1.25, 0.75, 0.75)\n",
          "active box:  voxels (1, 0, 0) to (3, 1, 1), world (-0.25, -0.75, -0.25) to (1.25, 0.25, 0.75)\n",
          "world min (0, 0, 0) max (1, 0.5, 0.5) mean (0.5, 0.25, 0.25)\n"},
         {"\"voxelSize\": [0.5, 0.5, 0.5]", "\"worldBox\": {\"min\": [-0.75, -0.75, -0.25], \"max\": [1.25, 0.75, 0.75]}",
          "\"activeBox\": {\"voxelMin\": [1, 0, 0], \"voxelMax\": [3, 1, 1], \"worldMin\": [-0.25, -0.75, -0.25], "
          "\"worldMax\": [1.25, 0.25, 0.75]}",
          "\"worldMin\": [0, 0, 0], \"worldMax\": [1, 0.5, 0.5], \"worldMean\": [0.5, 0.25, 0.25]"}},
        {"quarterTurn",
         {0, 2, 0, -2, 0, 0, 0, 0, 2, 1, 1, 0},
         {"voxel size:  0.5 x 0.5 x 0.5\n", "world box:   (-0.75, -1.25, -0.25) to (0.75, 0.75, 0.75)\n",
          "active box:  voxels (1, 0, 0) to (3, 1, 1), world (-0.75, -1.25, -0.25) to (0.25, 0.25, 0.75)\n",
          "world min (0, -1, 0) max (0.5, 0, 0.5) mean (0.25, -0.5, 0.25)\n"},
         {"\"worldBox\": {\"min\": [-0.75, -1.25, -0.25], \"max\": [0.75, 0.75, 0.75]}",
          "\"worldMin\": [-0.75, -1.25, -0.25], \"worldMax\": [0.25, 0.25, 0.75]}",
          "\"worldMin\": [0, -1, 0], \"worldMax\": [0.5, 0, 0.5], \"worldMean\": [0.25, -0.5, 0.25]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InspectFrame f = handWorkedFrame();
        // Only the transform changes between cases; channels and particles stay in voxel units, so
        // the voxel figures are the same for both cases and only the world ones differ.
        std::copy(c.transform, c.transform + 12, f.transform);
        // Each case writes its own file, named after the case.
        const std::string path = dir.file(std::string(c.name) + ".nex");
        ASSERT_TRUE(writeInspectFrame(path, f));

        const ProgramRun text = nexinfo(shellQuoted(path));
        ASSERT_EQ(text.status, 0) << text.err;
        expectAll(text.out, c.text);
        // 24 voxels: smoke sums to 6, temperature to -3.
        expectAll(text.out, {"min 0            max 4            mean 0.25         non-zero 2 ",
                             "min -3           max 0            mean -0.125       non-zero 1 ",
                             "min (1, 1, 0) max (3, 2, 1) mean (2, 1.5, 0.5)\n", "min 7 max 9000000000 mean 4.5e+09\n"});

        const ProgramRun json = nexinfo("-json " + shellQuoted(path));
        ASSERT_EQ(json.status, 0) << json.err;
        expectAll(json.out, c.json);
        // Per-channel active boxes cover only that channel's non-zero voxels, unlike the
        // frame-wide box: (1, 1, 0)..(2, 1, 1) for smoke, and the single voxel (3, 0, 0) for
        // temperature.
        expectAll(json.out, {"\"name\": \"Smoke_cir\", \"decoded\": true, \"min\": 0, \"max\": 4, \"mean\": 0.25, "
                             "\"nonZero\": 2, \"activeBox\": {\"voxelMin\": [1, 1, 0], \"voxelMax\": [2, 1, 1]}",
                             "\"name\": \"Temperature_cir\", \"decoded\": true, \"min\": -3, \"max\": 0, \"mean\": "
                             "-0.125, \"nonZero\": 1, \"activeBox\": {\"voxelMin\": [3, 0, 0], \"voxelMax\": [3, 0, 0]}",
                             "\"min\": [1, 1, 0], \"max\": [3, 2, 1], \"mean\": [2, 1.5, 0.5]",
                             "\"min\": [7], \"max\": [9000000000], \"mean\": [4.5e+09]", "\"format\": \"nex\""});
    }
}

TEST_F(NexInfoFigures, aFrameWithoutNonZeroVoxelsHasNoActiveBox)
{
    InspectFrame f;
    // No voxels are listed, so every value is 0 and there is no active box, neither for the frame
    // nor for the channel.
    f.channels = {{2, voxels(f, {})}};
    const std::string path = dir.file("empty.nex");
    ASSERT_TRUE(writeInspectFrame(path, f));
    const ProgramRun text = nexinfo(shellQuoted(path));
    ASSERT_EQ(text.status, 0) << text.err;
    expectAll(text.out, {"active box:  none", "non-zero 0 "});
    const ProgramRun json = nexinfo("-json " + shellQuoted(path));
    // The first string is the frame-wide key, followed by a comma; the second is the channel's
    // key, which follows its zero count.
    expectAll(json.out, {"\"activeBox\": null,", "\"nonZero\": 0, \"activeBox\": null"});
}

TEST_F(NexInfoFigures, sentinelFrameNumbersAreNamedAndTheJsonNumberKeepsItsType)
{
    struct Case
    {
        int32_t number;
        const char* text;
    };
    // INT_MIN and 0x7FFFFFFF are shown under their names; ordinary values, negative ones included,
    // print as the number.
    for (const Case& c : {Case{INT_MIN, "not set"}, Case{0x7FFFFFFF, "none"}, Case{12, "12"}, Case{-5, "-5"}}) {
        SCOPED_TRACE(c.text);
        InspectFrame f = handWorkedFrame();
        f.frameNumber = c.number;
        // All cases share one file name; each write replaces the frame of the previous case.
        const std::string path = dir.file("frame.nex");
        ASSERT_TRUE(writeInspectFrame(path, f));
        const ProgramRun text = nexinfo(shellQuoted(path));
        EXPECT_NE(text.out.find(std::string("frame:       ") + c.text + "\n"), std::string::npos) << text.out;
        const ProgramRun json = nexinfo("-json " + shellQuoted(path));
        // In JSON the frame stays the raw integer, sentinels included, while frameText carries the
        // wording of the text report.
        expectAll(json.out, {"\"frame\": " + std::to_string(c.number) + ",\n",
                             std::string("\"frameText\": \"") + c.text + "\""});
    }
}

TEST_F(NexInfoFigures, aVdbFileTheConverterWroteGivesTheFiguresOfItsSource)
{
    ASSERT_TRUE(writeInspectFrame(dir.file("src_0001.nex"), handWorkedFrame()));
    // The converter is given relative #### patterns, hence the cd; -start 1 -end 1 turns
    // src_0001.nex into out_0001.vdb.
    const ProgramRun convert =
        runCommand("cd " + shellQuoted(dir.path()) + " && " + shellQuoted(NEXCONVERT_PATH) +
                       " -srcfile src_####.nex -dstfile out_####.vdb -start 1 -end 1",
                   dir.path());
    ASSERT_EQ(convert.status, 0) << convert.out << convert.err;

    const ProgramRun nex = nexinfo("-json " + shellQuoted(dir.file("src_0001.nex")));
    const ProgramRun vdb = nexinfo("-json " + shellQuoted(dir.file("out_0001.vdb")));
    ASSERT_EQ(vdb.status, 0) << vdb.err;
    expectAll(vdb.out, {"\"format\": \"vdb\"", "\"mapping\": "});
    // Everything from the resolution on (the particles become a point grid of their own).
    const auto figures = [](const std::string& json) {
        // The span from resolution up to timeStep is kept, and the span from channels up to
        // groups, so the keys between timeStep and channels, and the groups, are left out of the
        // comparison.
        const size_t from = json.find("\"resolution\"");
        return json.substr(from, json.find("\"timeStep\"") - from) + json.substr(json.find("\"channels\""),
                                                                                  json.find("\"groups\"") -
                                                                                      json.find("\"channels\""));
    };
    EXPECT_EQ(figures(vdb.out), figures(nex.out));
    const ProgramRun text = nexinfo(shellQuoted(dir.file("out_0001.vdb")));
    expectAll(text.out, {"format:      VDB\n"});
    // The text report of a VDB source has no version line.
    EXPECT_EQ(text.out.find("version:"), std::string::npos) << text.out;
}

/// Frames 1, 2, 4, 5, 6 and 9 of a pattern: smoke rises to the frame number at one voxel,
/// frame k has k particles; frame 5 has no stored ranges (its voxels are read), frame 6 is cut
/// short.
class NexInfoSequence : public NexInfoFigures
{
protected:
    void SetUp() override
    {
        // fire_000 followed by a single digit gives the four digits that #### stands for.
        for (int k : {1, 2, 4, 5, 6, 9}) {
            InspectFrame f;
            f.frameNumber = k;
            // Smoke is k at one voxel and 0 elsewhere, so each frame's smoke range is 0..k and the
            // total range 0..9; temperature is -1..0 in every frame.
            f.channels = {{2, voxels(f, {{{1, 1, 1}, static_cast<float>(k)}})}, {1, voxels(f, {{{0, 0, 0}, -1.0f}})}};
            // k particles, all at (1, 1, 1) in voxel units, without identifiers.
            f.groups = {{"sparks", std::vector<float>(static_cast<size_t>(3 * k), 1.0f), {}}};
            // Frame 5 has no ranges chunk, so its 0..5 has to come from reading its voxels.
            f.storeRanges = k != 5;
            const std::string path = dir.file("fire_000" + std::to_string(k) + ".nex");
            ASSERT_TRUE(writeInspectFrame(path, f));
            if (k == 6) {
                std::vector<unsigned char> bytes = readFileBytes(path);
                // Dropping the last 5 bytes makes frame 6 unreadable; the report names the missing
                // footer as the reason.
                bytes.resize(bytes.size() - 5);
                ASSERT_TRUE(writeFileBytes(path, bytes));
            }
        }
        pattern = shellQuoted(dir.file("fire_####.nex"));
    }
    std::string pattern;
};

TEST_F(NexInfoSequence, listsFramesGapsOneLinePerFrameAndTotals)
{
    const ProgramRun r = nexinfo(pattern);
    // Exit status 1 because frame 6 cannot be read, though the other frames are still summarised.
    EXPECT_EQ(r.status, 1) << "a frame is unreadable\n" << r.out << r.err;
    // Particles total 1 + 2 + 4 + 5 + 9 = 21, with frame 6's six not counted; the frames missing
    // between 1 and 9 are 3, 7 and 8.
    expectAll(r.out, {"frames:      6 found, 1 to 9\n", "missing:     3, 7-8 (3 frames)\n",
                      "Temperature -1..0  Smoke 0..2\n", "Temperature -1..0  Smoke 0..5\n",
                      "total:       6 frames (1 unreadable)", ", 21 particles\n",
                      "ranges:      Temperature -1..0  Smoke 0..9\n"});
    // One line per frame, with its resolution and particle count.
    for (int k : {1, 2, 4, 5, 9}) {
        // A frame's line starts after a newline, with six spaces, the frame number and a space.
        const size_t at = r.out.find("\n      " + std::to_string(k) + " ");
        ASSERT_NE(at, std::string::npos) << k << "\n" << r.out;
        const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find("4 x 3 x 2"), std::string::npos) << line;
        // The particle count k is followed by two spaces and that frame's ranges.
        EXPECT_NE(line.find(" " + std::to_string(k) + "  Temperature -1..0  Smoke 0.." + std::to_string(k)),
                  std::string::npos)
            << line;
    }
    const size_t damaged = r.out.find("\n      6 ");
    ASSERT_NE(damaged, std::string::npos) << r.out;
    // The search starts at frame 6's line, so the reason must come after it.
    EXPECT_NE(r.out.find("unreadable: ", damaged), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no footer", damaged), std::string::npos) << r.out;
}

TEST_F(NexInfoSequence, jsonSummaryIsParsedByAnIndependentReader)
{
    const ProgramRun r = nexinfo("-json " + pattern);
    EXPECT_EQ(r.status, 1);
    const std::string json = dir.file("summary.json");
    // Written to a file so that the script can read it with json.load.
    ASSERT_TRUE(writeFileBytes(json, std::vector<unsigned char>(r.out.begin(), r.out.end())));
    // In the frame list, index 3 is frame 5 and index 4 is frame 6, the damaged one; channels[1]
    // is smoke, listed after temperature.
    const std::string check =
        "import json,sys\n"
        "s = json.load(open(sys.argv[1]))\n"
        "assert s['missing'] == [3, 7, 8], s['missing']\n"
        "assert [f['frame'] for f in s['frames']] == [1, 2, 4, 5, 6, 9]\n"
        "assert 'error' in s['frames'][4] and 'error' not in s['frames'][3]\n"
        "assert s['frames'][3]['particles'] == 5 and s['frames'][3]['resolution'] == [4, 3, 2]\n"
        "assert s['frames'][3]['channels'][1] == {'id': 2, 'name': 'Smoke_cir', 'min': 0, 'max': 5}\n"
        "t = s['totals']\n"
        "assert (t['frames'], t['unreadable'], t['particles']) == (6, 1, 21), t\n"
        "assert t['bytes'] == sum(f['bytes'] for f in s['frames'])\n"
        "assert t['channels'][1]['max'] == 9\n";
    // Needs python3 on the PATH; a failing assertion exits with a non-zero status and puts its
    // message in err.
    const ProgramRun py = runCommand("python3 -c " + shellQuoted(check) + " " + shellQuoted(json), dir.path());
    EXPECT_EQ(py.status, 0) << py.err << r.out;
}

TEST_F(NexInfoSequence, aPatternWithoutFilesIsAnError)
{
    // No smoke_ file exists in the directory, so the pattern matches nothing.
    const ProgramRun r = nexinfo(shellQuoted(dir.file("smoke_####.nex")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no file matches"), std::string::npos) << r.err;
}

/// A Field3D file of one density layer.
std::string
writeFieldFile(const TempDir& dir)
{
    f3dtest::LayerDesc density;
    // Density at voxel (i, j, k) is 0.5 i + j + 2 k; the fourth argument is ignored.
    density.value = [](int i, int j, int k, int) { return 0.5 * i + j + 2.0 * k; };
    f3dtest::PartitionDesc partition;
    partition.layers = {density};
    const std::string path = dir.file("smoke.f3d");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
    // and can only be used where it returns void.
    EXPECT_TRUE(f3dtest::writeOgawa(path, {partition}));
    return path;
}

TEST_F(NexInfoFigures, fieldFilesAreReadWithoutAnySettingFromTheBuildTreeAndAnInstalledPrefix)
{
    const std::string f3d = writeFieldFile(dir);
    const std::string prefix = dir.file("prefix");
    // Installs the programs and loader components into a prefix inside the temporary directory, so
    // the second run uses a nexinfo from an install tree rather than from the build tree.
    for (const char* component : {"programs", "loader"}) {
        ASSERT_EQ(std::system((shellQuoted(NEX_CMAKE) + " --install " + shellQuoted(NEX_BUILD_DIR) + " --prefix " +
                               shellQuoted(prefix) + " --component " + component + " >/dev/null")
                                  .c_str()),
                  0);
    }
    for (const std::string& program : {kNexinfo, prefix + "/bin/nexinfo"}) {
        SCOPED_TRACE(program);
        // env -u removes NEX_PLUGIN_PATH, so the plug-in must be found without it; the density
        // layer is expected under the name Smoke_cir.
        const ProgramRun r = runCommand("env -u NEX_PLUGIN_PATH " + shellQuoted(program) + " " + shellQuoted(f3d),
                                        dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        expectAll(r.out, {"format:      Field3D\n", "Smoke_cir"});
    }
}

TEST_F(NexInfoFigures, aProgramAwayFromItsPluginsSaysWhereItLookedAndFollowsTheVariable)
{
    const std::string f3d = writeFieldFile(dir);
    const std::string alone = dir.file("alone");
    // A copy with no plug-ins beside it, so looking up plug-ins without the variable finds
    // nothing.
    ASSERT_EQ(std::system(("mkdir -p " + shellQuoted(alone) + " && cp " + shellQuoted(kNexinfo) + " " +
                           shellQuoted(alone + "/nexinfo"))
                              .c_str()),
              0);
    const ProgramRun missing =
        runCommand("env -u NEX_PLUGIN_PATH " + shellQuoted(alone + "/nexinfo") + " " + shellQuoted(f3d), dir.path());
    EXPECT_EQ(missing.status, 1);
    // The error names the plug-in's file and the variable to set, and must not contain any
    // "(result" text.
    expectAll(missing.err, {"the Field3D plug-in (f3dbridge__cir.so) was not found", "NEX_PLUGIN_PATH"});
    EXPECT_EQ(missing.err.find("(result"), std::string::npos) << missing.err;

    // A colon-separated list whose first entry does not exist; the lookup goes on to the build's
    // plug-in directory.
    const ProgramRun found = runCommand("NEX_PLUGIN_PATH=" + shellQuoted(std::string("/nonexistent:") + F3DBRIDGE_DIR) +
                                            " " + shellQuoted(alone + "/nexinfo") + " " + shellQuoted(f3d),
                                        dir.path());
    EXPECT_EQ(found.status, 0) << found.err;
    expectAll(found.out, {"format:      Field3D\n"});

    // A file of the plug-in's name beside the program that is no library.
    ASSERT_TRUE(writeFileBytes(alone + "/f3dbridge__cir.so", {'n', 'o', 't', '\n'}));
    const ProgramRun broken =
        runCommand("env -u NEX_PLUGIN_PATH " + shellQuoted(alone + "/nexinfo") + " " + shellQuoted(f3d), dir.path());
    EXPECT_EQ(broken.status, 1);
    // The message names the file found beside the copy, so a file placed there is tried, and its
    // failure to load ends the run with status 1.
    expectAll(broken.err, {"the Field3D plug-in " + alone + "/f3dbridge__cir.so could not be loaded"});
}

} // namespace
