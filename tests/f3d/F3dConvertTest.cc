// nexconvert on a Field3D sequence, with the f3dbridge plug-in beside the executable and
// without it. The converter runs as a copy in a directory of the test, so the plug-in it finds
// is exactly the one the test put there.
#include "core/frame/CirrexFrameData.h"
#include "tests/f3d/F3dTestFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace f3dtest;

namespace {

// Runs the command through the shell with std::system and hands back its raw status; callers only
// compare it with 0, so a failure of the command or of the shell itself fails their ASSERT.
int
shell(const std::string& command)
{
    return std::system(command.c_str());
}

// Reads the command's standard output in 4096-byte chunks until fread returns 0, then closes the
// pipe. Standard error is not captured, so each command line decides where it goes. If popen
// fails, the text stays empty and every count made from it comes out as 0.
std::string
capture(const std::string& command)
{
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    ::pclose(pipe);
    return text;
}

int
countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    // Counts matches that do not overlap, because each search resumes past the end of the previous
    // match: "aa" is found twice in "aaaa", not three times.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

/// Frame f of the sequence: a dense density layer and a vector velocity layer, the data
/// window smaller than the extents, a scaled and translated mapping.
LayerDesc
densityOf(int f)
{
    // The extents span 10 x 8 x 6 voxels but the data window only 8 x 5 x 5 (voxels 1..8, 2..6 and
    // 0..4), so a converted frame must start at the window, not at the extents' origin.
    LayerDesc l;
    l.name = "density";
    l.extents = box(0, 0, 0, 9, 7, 5);
    l.dataWindow = box(1, 2, 0, 8, 6, 4);
    // Adding f makes every frame distinct: voxel (1, 2, 0) of frame 2 holds 0.5 * (1 + 4 + 0) + 2
    // = 4.5.
    l.value = [f](int i, int j, int k, int) { return 0.5 * (i + 2 * j + 4 * k) + f; };
    return l;
}

LayerDesc
velocityOf()
{
    // Starts from frame 0's density so both layers share extents, window and placement; the value
    // ignores the frame, and the allocated callback answers true for every block.
    LayerDesc l = densityOf(0);
    l.name = "velocity";
    l.kind = FieldKind::kSparse;
    l.type = ValueType::kHalf;
    l.components = 3;
    l.value = [](int i, int, int, int c) { return 0.25 * i + c; };
    l.allocated = [](int64_t) { return true; };
    l.emptyValue = [](int64_t, int) { return 0.0; };
    return l;
}

// Dividing each scale by the extents' voxel count on its axis gives the same size on all three: 5
// / 10, 4 / 8 and 3 / 6 are all 0.5.
const Matrix kMatrix = scaleMatrix(5, 4, 3) * translateMatrix(1, -2, 0.5); // voxel size 0.5

class F3dConvert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Everything lives in the temporary directory: work holds the sources and the outputs,
        // while bin and bare each hold a converter.
        work = dir.file("work");
        ASSERT_EQ(shell("mkdir -p '" + work + "' '" + dir.file("bin") + "' '" + dir.file("bare") + "'"), 0);
        for (const char* where : {"bin", "bare"}) {
            const std::string to = dir.file(std::string(where) + "/nexconvert");
            // A hard link is tried first and cp is used when it fails, since a hard link cannot
            // cross file systems.
            ASSERT_EQ(shell("ln '" NEXCONVERT "' '" + to + "' 2>/dev/null || cp '" NEXCONVERT "' '" + to + "'"), 0);
        }
        // Only bin receives the plug-in, so bare holds the same converter with no Field3D support.
        ASSERT_EQ(shell("cp '" F3DBRIDGE_FILE "' '" + dir.file("bin/f3dbridge__cir.so") + "'"), 0);
        // Frames 1 and 3 in the HDF5 container, frame 2 in the Ogawa one.
        for (int f = 1; f <= 3; ++f) {
            PartitionDesc p;
            p.group = "fluid.0";
            p.mapping.samples = {{0.0f, kMatrix}};
            p.layers = {densityOf(f), velocityOf()};
            // Produces smoke_0001.f3d to smoke_0003.f3d, the names matched by the four-character
            // #### patterns passed to the converter; this padding holds only while f has a single
            // digit.
            const std::string path = work + "/smoke_000" + std::to_string(f) + ".f3d";
            ASSERT_TRUE(f == 2 ? writeOgawa(path, {p}) : writeHdf5(path, {p}));
        }
    }

    std::string convert(const char* bin, const std::string& args)
    {
        // Running from work lets the relative -srcfile and -dstfile patterns resolve there;
        // standard error is discarded so that only the converter's progress lines are counted.
        return capture("cd '" + work + "' && '" + dir.file(std::string(bin) + "/nexconvert") + "' " + args +
                       " 2>/dev/null");
    }

    nextest::TempDir dir;
    std::string work;
};

TEST_F(F3dConvert, aFieldSequenceConvertsToNexWithThePluginBesideTheConverter)
{
    const std::string out = convert("bin", "-srcfile smoke_####.f3d -dstfile copy_####.nex -start 1 -end 3");
    // The converter prints "...100 | " once for each frame it finishes, so a count of three means
    // frames 1 to 3 all converted.
    EXPECT_EQ(countOf(out, "...100 | "), 3) << out;
    for (int f = 1; f <= 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        CirrexFrameData frame;
        ASSERT_EQ(frame.ImportNex((work + "/copy_000" + std::to_string(f) + ".nex").c_str(), false, false), 0);
        // The resolution is the data window's 8 x 5 x 5, not the extents' 10 x 8 x 6.
        ASSERT_EQ(frame.resolution[0], 8);
        ASSERT_EQ(frame.resolution[1], 5);
        ASSERT_EQ(frame.resolution[2], 5);
        const LayerDesc density = densityOf(f);
        const LayerDesc velocity = velocityOf();
        // Channel 2 carries density, and channels 4 to 6 carry the three velocity components.
        const float* smoke = frame.getChannelData(2);
        ASSERT_NE(smoke, nullptr);
        const float* vel[3] = {frame.getChannelData(4), frame.getChannelData(5), frame.getChannelData(6)};
        for (int c = 0; c < 3; ++c) ASSERT_NE(vel[c], nullptr) << "velocity component " << c;
        for (int k = 0; k < 5; ++k) {
            for (int j = 0; j < 5; ++j) {
                for (int i = 0; i < 8; ++i) {
                    // x varies fastest, then y, then z: frame voxel (1, 2, 3) sits at 1 + 8 * (2 +
                    // 5 * 3) = 137.
                    const int at = i + 8 * (j + 5 * k);
                    // The nex codec quantises: compare within its tolerance.
                    EXPECT_NEAR(smoke[at], expectedValue(density, 1 + i, 2 + j, k, 0), 0.05) << i << "," << j << "," << k;
                    for (int c = 0; c < 3; ++c) {
                        // Velocities arrive in voxels: divided by the voxel size 0.5.
                        EXPECT_NEAR(vel[c][at], expectedValue(velocity, 1 + i, 2 + j, k, c) / 0.5, 0.05);
                    }
                }
            }
        }
        // Frame voxel (0, 0, 0) is layer voxel (1, 2, 0), whose centre is at
        // ((1.5 / 10) * 5 + 1, (2.5 / 8) * 4 - 2, (0.5 / 6) * 3 + 0.5).
        const double world[3] = {1.75, -0.75, 0.75};
        // The transform is read as three rows of three followed by a translation in t[9..11];
        // applied to the world centre of frame voxel (0, 0, 0), it must give 0 on every axis.
        const float* t = frame.transform;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(world[0] * t[a] + world[1] * t[3 + a] + world[2] * t[6 + a] + t[9 + a], 0.0, 1e-4) << a;
        }
    }
}

TEST_F(F3dConvert, aFieldSequenceConvertsToVdbThatOpenVdbReads)
{
    const std::string out = convert("bin", "-srcfile smoke_####.f3d -dstfile out_####.vdb -start 1 -end 3");
    EXPECT_EQ(countOf(out, "...100 | "), 3) << out;
    // The script prints three lines: the sorted grid names, the Smoke_cir values at the two
    // opposite corners of the 8 x 5 x 5 grid, and the world position of index (0, 0, 0).
    const std::string script =
        "import sys, pyopenvdb as vdb\n"
        "grids = {g.name: g for g in vdb.readAllGridMetadata(sys.argv[1])}\n"
        "print(' '.join(sorted(grids)))\n"
        "g = vdb.read(sys.argv[1], 'Smoke_cir')\n"
        "a = g.getConstAccessor()\n"
        "print(a.getValue((0, 0, 0)), a.getValue((7, 4, 4)))\n"
        "print(' '.join('%.6f' % x for x in g.transform.indexToWorld((0, 0, 0))))\n";
    const std::string scriptPath = dir.file("check.py");
    ASSERT_TRUE(nextest::writeFileBytes(scriptPath, std::vector<unsigned char>(script.begin(), script.end())));
    // Standard error joins standard output, so a failed pyopenvdb import shows up in the failure
    // message. Only frame 2 is inspected, the one written in the Ogawa container.
    const std::string dump = capture("/usr/bin/python3 '" + scriptPath + "' '" + work + "/out_0002.vdb' 2>&1");
    std::istringstream lines(dump);
    std::string names, values, centre;
    std::getline(lines, names);
    std::getline(lines, values);
    std::getline(lines, centre);
    EXPECT_EQ(names, "Smoke_cir VelocityX_cir VelocityY_cir VelocityZ_cir") << dump;
    const LayerDesc density = densityOf(2);
    std::istringstream v(values);
    double first = 0, last = 0;
    v >> first >> last;
    EXPECT_NEAR(first, expectedValue(density, 1, 2, 0, 0), 1e-4) << dump;
    // Index (7, 4, 4) is layer voxel (8, 6, 4) of frame 2, which holds 0.5 * (8 + 12 + 16) + 2 =
    // 20.
    EXPECT_NEAR(last, expectedValue(density, 8, 6, 4, 0), 1e-4) << dump;
    std::istringstream c(centre);
    double x = 0, y = 0, z = 0;
    c >> x >> y >> z;
    // The world position of index (0, 0, 0) must match the centre that the nex test checks.
    EXPECT_NEAR(x, 1.75, 1e-4) << dump;
    EXPECT_NEAR(y, -0.75, 1e-4) << dump;
    EXPECT_NEAR(z, 0.75, 1e-4) << dump;
}

TEST_F(F3dConvert, aDamagedFrameFailsAloneWithOurMessageAndNoneFromLibhdf5)
{
    // Frame 3 cut in half.
    const std::string third = work + "/smoke_0003.f3d";
    // SetUp wrote frame 3 in the HDF5 container, so the halved file still starts with an HDF5
    // signature.
    std::vector<unsigned char> bytes = nextest::readFileBytes(third);
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(nextest::writeFileBytes(third, bytes));
    const std::string err = dir.file("err.txt");
    // Here standard error is kept in err.txt and -verbose is passed, so the converter's own error
    // text can be checked.
    const std::string out = capture("cd '" + work + "' && '" + dir.file("bin/nexconvert") +
                                    "' -verbose -srcfile smoke_####.f3d -dstfile copy_####.nex -start 1 -end 3 2>'" +
                                    err + "'");
    // The two intact frames still convert: frame 3 fails once and does not stop the rest of the
    // sequence.
    EXPECT_EQ(countOf(out, "...100 | "), 2) << out;
    EXPECT_EQ(countOf(out, "frame 3: Unable to load source cache"), 1) << out;
    const std::string messages = nextest::readFileText(err);
    EXPECT_NE(messages.find("[ERROR] smoke_0003.f3d is an HDF5 file that cannot be opened"), std::string::npos)
        << messages;
    // HDF5-DIAG begins the error-stack dumps that libhdf5 prints by itself, and none of them may
    // reach standard error.
    EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
}

TEST_F(F3dConvert, withoutThePluginEveryFieldFrameFailsToLoad)
{
    // Both output formats need the plug-in to read the source, so each of the three frames fails
    // to load and none finishes.
    for (const char* dst : {"copy_####.nex", "out_####.vdb"}) {
        const std::string out = convert("bare", std::string("-srcfile smoke_####.f3d -dstfile ") + dst + " -start 1 -end 3");
        EXPECT_EQ(countOf(out, "Unable to load source cache"), 3) << out;
        EXPECT_EQ(countOf(out, "...100 | "), 0) << out;
    }
}

} // namespace
