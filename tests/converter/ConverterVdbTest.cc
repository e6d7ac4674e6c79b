// nexconvert on VDB sources: the mapping string built from the grids of the whole source
// sequence, grids no mapping selects named on standard error, -mapping, and round trips
// through VDB files. The VDB sources are written with OpenVDB's Python module, as other
// programs write them.
#include "core/frame/CirrexFrameData.h"
#include "core/frame/PGroup.h"
#include "core/particles/ParticleChannels.h"
#include "tests/converter/ConverterRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using nextest::countOf;
using nextest::RunResult;

class ConverterVdbTest : public nextest::ConverterFixture
{
protected:
    /// smoke_0001.vdb ("density", "flame") and smoke_0002.vdb ("density", "vel", "flame"),
    /// voxel size 0.5, 6 x 5 x 4 voxels.
    void makeVdbSequence()
    {
        // Runs the Python script in MAKE_VDB_FRAMES with the temporary directory as both working
        // directory and argument, so the two .vdb files land where convert() looks for its
        // -srcfile pattern; a failure is reported with the script's standard error.
        const RunResult r = nextest::run(dir.path(), "/usr/bin/python3", {MAKE_VDB_FRAMES, dir.path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    /// The voxels of channel ch of a nex file (empty when it has none).
    static std::vector<float> channel(CirrexFrameData& frame, int ch)
    {
        // An absent channel and a channel with no data both give an empty vector, which the
        // round-trip tests count as not compared rather than as a mismatch.
        if (!frame.hasChannel(ch)) return {};
        const float* v = frame.getChannelData(ch);
        if (v == nullptr) return {};
        // Copies voxelCount() floats; for the 6 x 5 x 4 VDB sequence that is 120, the size the
        // tests check.
        return std::vector<float>(v, v + frame.voxelCount());
    }
};

TEST_F(ConverterVdbTest, convertsAVdbSequenceWithTheMappingOfAllItsGrids)
{
    makeVdbSequence();
    // Both frames go through one run, so the mapping can take in grids that only frame 2 has
    // (vel).
    const RunResult r = convert({"-srcfile", "smoke_####.vdb", "-dstfile", "out_####.nex", "-start", "1", "-end",
                                 "2", "-bits", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No frame of the sequence may fail to load.
    EXPECT_EQ(countOf(r.out, "Unable to load"), 0) << r.out;
    // Named once per run, not once per frame.
    EXPECT_EQ(countOf(r.err, "not converted: flame\n"), 1) << r.err;

    CirrexFrameData first, second;
    ASSERT_EQ(first.ImportNex(dir.file("out_0001.nex").c_str(), true, false), 0);
    ASSERT_EQ(second.ImportNex(dir.file("out_0002.nex").c_str(), true, false), 0);
    // The nex resolution is taken from the 6 x 5 x 4 voxels of the VDB grids.
    EXPECT_EQ(second.resolution[0], 6);
    EXPECT_EQ(second.resolution[1], 5);
    EXPECT_EQ(second.resolution[2], 4);
    EXPECT_NEAR(second.transform[0], 2.0f, 1e-6);
    const std::vector<float> density = channel(second, kChannelSmoke);
    // 6 * 5 * 4 = 120 voxels.
    ASSERT_EQ(density.size(), 120u);
    // Frame 2 gives 0.5 and frame 1 gives 0.25 at the same voxel, so each output file holds its
    // own frame's density and not a copy of the other.
    EXPECT_FLOAT_EQ(density[7], 0.5f);
    EXPECT_FLOAT_EQ(channel(first, kChannelSmoke)[7], 0.25f);
    // Velocity in voxels per unit of time: divided by the voxel size.
    ASSERT_EQ(channel(second, kChannelVelocityX).size(), 120u);
    // Dividing by the voxel size 0.5 doubles the values, so 2, 4 and 6 come from 1, 2 and 3 in the
    // file.
    EXPECT_FLOAT_EQ(channel(second, kChannelVelocityX)[5], 2.0f);
    EXPECT_FLOAT_EQ(channel(second, kChannelVelocityY)[5], 4.0f);
    EXPECT_FLOAT_EQ(channel(second, kChannelVelocityZ)[5], 6.0f);
    // Frame 1 has no vel grid, so it gets no velocity channel even though the run's mapping names
    // vel.
    EXPECT_FALSE(first.hasChannel(kChannelVelocityX));
}

TEST_F(ConverterVdbTest, mappingOptionReplacesTheDefaultMapping)
{
    makeVdbSequence();
    const RunResult r = convert({"-srcfile", "smoke_####.vdb", "-dstfile", "out_####.nex", "-start", "2", "-end",
                                 "2", "-mapping", "10,flame;"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The grids the given mapping leaves out are listed together on one line, in a single run.
    EXPECT_EQ(countOf(r.err, "not converted: density, vel\n"), 1) << r.err;
    CirrexFrameData frame;
    ASSERT_EQ(frame.ImportNex(dir.file("out_0002.nex").c_str(), true, false), 0);
    // density would be mapped by default but is dropped because -mapping replaces the default
    // mapping.
    EXPECT_FALSE(frame.hasChannel(kChannelSmoke));
    ASSERT_EQ(channel(frame, kChannelFuel).size(), 120u);
    EXPECT_FLOAT_EQ(channel(frame, kChannelFuel)[0], 2.0f);
}

TEST_F(ConverterVdbTest, nexToVdbToNexKeepsLayoutChannelsAndParticles)
{
    makeCache();
    RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "v_####.vdb", "-start", "2", "-end", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The re-import is written with -bits 32, and the non-velocity channels below are then
    // compared for exact equality.
    r = convert({"-srcfile", "v_####.vdb", "-dstfile", "b_####.nex", "-start", "2", "-end", "2", "-bits", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(countOf(r.out, "Unable to load"), 0) << r.out;

    CirrexFrameData a, b;
    ASSERT_EQ(a.ImportNex(dir.file("a_0002.nex").c_str(), true, false), 0);
    ASSERT_EQ(b.ImportNex(dir.file("b_0002.nex").c_str(), true, false), 0);
    EXPECT_EQ(std::memcmp(a.resolution, b.resolution, sizeof(a.resolution)), 0);
    // Relative tolerance: an entry of 10 may differ by 1e-4 * 11 = 1.1e-3, and an entry of 0 by
    // 1e-4.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a.transform[i], b.transform[i], 1e-4 * (1 + std::fabs(a.transform[i])));
    const int written[] = {kChannelTemperature, kChannelSmoke, kChannelVelocityX, kChannelVelocityY,
                           kChannelVelocityZ, kChannelColorR, kChannelColorG, kChannelColorB, kChannelFuel};
    int compared = 0;
    for (int ch : written) {
        SCOPED_TRACE(ch);
        const std::vector<float> va = channel(a, ch), vb = channel(b, ch);
        ASSERT_EQ(va.size(), vb.size());
        const bool velocity = ch >= kChannelVelocityX && ch <= kChannelVelocityZ;
        for (size_t i = 0; i < va.size(); ++i) {
            // Velocity is scaled by the voxel size on export and divided on import.
            if (velocity) {
                ASSERT_NEAR(va[i], vb[i], 1e-5 * (1 + std::fabs(va[i])));
            } else {
                ASSERT_EQ(va[i], vb[i]);
            }
        }
        // Only channels the cache actually holds count; requiring more than two keeps the test
        // from passing on empty channels alone.
        compared += va.empty() ? 0 : 1;
    }
    EXPECT_GT(compared, 2);

    // Particle groups must come back in the same order, with the same names and point counts.
    ASSERT_EQ(a.groups.count, b.groups.count);
    for (int g = 0; g < a.groups.count; ++g) {
        CirrexFrameData::PGroup& ga = a.groups[g];
        CirrexFrameData::PGroup& gb = b.groups[g];
        EXPECT_STREQ(ga.getGroupName(), gb.getGroupName());
        ASSERT_EQ(ga.count, gb.count);
        // Points can only be matched through their identifiers, so groups without them are skipped
        // after the count check.
        if (ga.count == 0 || !ga.hasChannel(kParticleId)) continue;
        // The import gives the points in the file's leaf order: matched by identifier.
        const auto* ida = reinterpret_cast<const int64_t*>(ga.decodedData(kParticleId, false)->data);
        const auto* idb = reinterpret_cast<const int64_t*>(gb.decodedData(kParticleId, false)->data);
        const auto* pa = reinterpret_cast<const float*>(ga.decodedData(kParticlePosition, false)->data);
        const auto* pb = reinterpret_cast<const float*>(gb.decodedData(kParticlePosition, false)->data);
        std::map<int64_t, int> where;
        // Maps each identifier in b to its index; a duplicated identifier keeps its last index.
        for (int n = 0; n < gb.count; ++n) where[idb[n]] = n;
        for (int n = 0; n < ga.count; ++n) {
            ASSERT_EQ(where.count(ida[n]), 1u) << "id " << ida[n];
            const int m = where[ida[n]];
            // Positions are three interleaved floats per point, so point n starts at 3 * n.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(pa[3 * n + c], pb[3 * m + c], 1e-3);
        }
    }
}

TEST_F(ConverterVdbTest, vdbFilesOfEveryOutputOptionConvertBackToTheSourceFrame)
{
    // The sample's smoke does not fill its box: a sparse file that came back with the box of
    // its active voxels, or without a channel that is zero everywhere, would differ here.
    makeCache();
    // One output option set; half marks runs whose floats are stored at half precision and so need
    // a looser tolerance.
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        bool half;
    };
    const Case cases[] = {
        {"dense", {}, false},
        {"sparse", {"-sparse"}, false},
        {"sparse vectorvel", {"-sparse", "-vectorvel"}, false},
        {"vectorvel half", {"-vectorvel", "-half"}, true},
        {"sparse vectorvel half", {"-sparse", "-vectorvel", "-half"}, true},
    };
    // Channel numbers checked on each round trip; each must be present in both frames or in
    // neither.
    const int gridChannels[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 19, 20, 21};
    CirrexFrameData a;
    ASSERT_EQ(a.ImportNex(dir.file("a_0002.nex").c_str(), true, false), 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate stem per case (v0_0002.vdb, v1_0002.vdb, ...) keeps one case's files from
        // replacing another's.
        const std::string stem = std::to_string(index++);
        std::vector<std::string> args = {"-srcfile", "a_####.nex", "-dstfile", "v" + stem + "_####.vdb",
                                         "-start", "2", "-end", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = convert(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = convert({"-srcfile", "v" + stem + "_####.vdb", "-dstfile", "b" + stem + "_####.nex", "-start", "2", "-end",
                     "2", "-bits", "32"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        CirrexFrameData b;
        ASSERT_EQ(b.ImportNex(dir.file("b" + stem + "_0002.nex").c_str(), true, false), 0);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(b.resolution[k], a.resolution[k]) << "axis " << k;
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(a.transform[i], b.transform[i], 1e-4 * (1 + std::fabs(a.transform[i])));
        int compared = 0;
        for (int ch : gridChannels) {
            SCOPED_TRACE(ch);
            // A channel that is zero everywhere and was left out of the VDB file would fail here,
            // not in the value loop.
            ASSERT_EQ(b.hasChannel(ch) != 0, a.hasChannel(ch) != 0);
            const std::vector<float> va = channel(a, ch), vb = channel(b, ch);
            ASSERT_EQ(va.size(), vb.size());
            const bool velocity = ch >= kChannelVelocityX && ch <= kChannelVelocityZ;
            for (size_t i = 0; i < va.size(); ++i) {
                // Velocity goes to world units and back; half floats keep 11 significant bits.
                double tolerance = velocity ? 1e-5 * (1 + std::fabs(va[i])) : 0.0;
                // For half, 2^-11 relative covers the 11 significant bits, and 2^-24 (the smallest
                // half subnormal) covers values near zero; e.g. 1.0 allows about 4.9e-4.
                if (c.half) tolerance += std::fabs(va[i]) * 0x1p-11 + 0x1p-24;
                ASSERT_NEAR(vb[i], va[i], tolerance) << "voxel " << i;
            }
            compared += va.empty() ? 0 : 1;
        }
        // At least three non-empty channels must have been compared for the case to count.
        EXPECT_GT(compared, 2);
    }
}

TEST_F(ConverterVdbTest, vdbToNexToVdbKeepsGridsWithNativeNames)
{
    makeCache();
    // Frame 3 goes nex to VDB, back to nex, and to VDB again, so w_0003.vdb is written from a
    // frame that was itself read from a VDB file.
    RunResult r = convert({"-srcfile", "a_####.nex", "-dstfile", "v_####.vdb", "-start", "3", "-end", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = convert({"-srcfile", "v_####.vdb", "-dstfile", "n_####.nex", "-start", "3", "-end", "3", "-bits", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = convert({"-srcfile", "n_####.nex", "-dstfile", "w_####.vdb", "-start", "3", "-end", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Read by OpenVDB's Python module (which reads no point grids, so the grids are asked for
    // by name): the same grids with the same sums of values.
    const std::string script =
        "import sys, pyopenvdb as vdb\n"
        "names = ['Temperature_cir', 'Smoke_cir', 'VelocityX_cir', 'VelocityY_cir', 'VelocityZ_cir',\n"
        "         'ColorR_cir', 'ColorG_cir', 'ColorB_cir', 'Fuel_cir', 'WaveletEnergy_cir']\n"
        "for path in sys.argv[1:]:\n"
        "    for name in names:\n"
        "        try:\n"
        "            grid = vdb.read(path, name)\n"
        "        except Exception:\n"
        "            continue\n"
        "        total = sum(float(v.value) * v.count for v in grid.citerOnValues())\n"
        "        print(path[-10:], grid.name, grid.activeVoxelCount(), '%.5g' % total)\n";
    ASSERT_TRUE(nextest::writeFileBytes(dir.file("sums.py"), std::vector<unsigned char>(script.begin(), script.end())));
    // Each grid found in either file gives one output line: the last ten characters of the path,
    // then grid name, active voxel count and rounded sum.
    r = nextest::run(dir.path(), "/usr/bin/python3", {"sums.py", "v_0003.vdb", "w_0003.vdb"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines[2];
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        // The prefix test sends v_0003.vdb lines to lines[0] and the rest to lines[1]; substr(11)
        // drops the ten-character file name and its space, leaving only the comparable fields.
        lines[line.rfind("v_0003.vdb", 0) == 0 ? 0 : 1].push_back(line.substr(11));
        start = end + 1;
    }
    // An empty first list would make the equality below pass with no grids read.
    EXPECT_FALSE(lines[0].empty());
    // The script visits the grid names in the same order for each file, so equal lists mean the
    // same grids, counts and sums in the same order.
    EXPECT_EQ(lines[0], lines[1]) << r.out;
}

} // namespace

namespace {

TEST_F(ConverterVdbTest, nexinfoShowsTheMappingAndTheImportedFrame)
{
    makeVdbSequence();
    // The tool is given the VDB file directly, with no mapping option.
    const RunResult r = nextest::run(dir.path(), NEXINFO, {"smoke_0002.vdb"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // rfind at position 0 checks that the output starts with the mapping line; it maps density and
    // the three components of vel, and flame is not in it.
    EXPECT_EQ(r.out.rfind("mapping:     2,density;4,vel(x);5,vel(y);6,vel(z);\n", 0), 0u) << r.out;
    // The reported resolution is that of the imported frame, 6 x 5 x 4.
    EXPECT_NE(r.out.find("resolution:  6 x 5 x 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("min 0.5 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("min 6 "), std::string::npos) << r.out;
}

} // namespace
