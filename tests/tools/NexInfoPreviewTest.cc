// nexinfo's pictures read back with libpng: their size follows the grid's world extent, they
// are not blank, the smoke and the particles show where the frame has them for each axis
// (up is +y along z, +z along x and y), the sample's plume stands where the sample puts it,
// a turned grid gives the same picture, a VDB source the picture of its nex source, and a
// contact sheet has one labelled tile per frame taken.
#include "tests/support/TempDir.h"
#include "tests/tools/NexInfoSupport.h"

#include <gtest/gtest.h>

#include <png.h>

#include <cstring>

using namespace nextest;

namespace {

const uint8_t kBackground[3] = {20, 22, 27};

struct Picture
{
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
    bool isBackground(int x, int y) const { return std::memcmp(at(x, y), kBackground, 3) == 0; }
    /// The centre of what differs from the background, weighted by how much, in 0..1.
    bool centroid(double& cx, double& cy) const
    {
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double w = at(x, y)[0] + at(x, y)[1] + at(x, y)[2] - (20 + 22 + 27);
                if (w <= 0) continue;
                sum += w;
                sx += w * (x + 0.5);
                sy += w * (y + 0.5);
            }
        }
        if (sum == 0) return false;
        cx = sx / sum / width;
        cy = sy / sum / height;
        return true;
    }
};

/// libpng's own reading of the file; an empty picture when it cannot read it.
Picture
readPng(const std::string& path)
{
    Picture p;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return p;
    image.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return Picture();
    }
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    return p;
}

/// 16 x 12 x 8 voxels of 0.5: smoke in the block x 12..15, y 9..11, z 0..1 (high x and y,
/// low z) and one particle at voxel coordinates (2.2, 3.3, 4.4).
InspectFrame
blockFrame()
{
    InspectFrame f;
    f.resolution[0] = 16;
    f.resolution[1] = 12;
    f.resolution[2] = 8;
    std::vector<std::pair<std::vector<int>, float>> block;
    for (int z = 0; z <= 1; ++z) {
        for (int y = 9; y <= 11; ++y) {
            for (int x = 12; x <= 15; ++x) block.push_back({{x, y, z}, 1.0f});
        }
    }
    f.channels = {{2, voxels(f, block)}};
    f.groups = {{"sparks", {2.2f, 3.3f, 4.4f}, {}}};
    return f;
}

class NexInfoPreview : public ::testing::Test
{
protected:
    ProgramRun nexinfo(const std::string& args)
    {
        return runCommand(shellQuoted(NEXINFO_PATH) + " " + args, dir.path());
    }
    /// A picture of path written by nexinfo with args, read back.
    Picture preview(const std::string& path, const std::string& args)
    {
        const std::string png = dir.file("preview.png");
        std::remove(png.c_str());
        const ProgramRun r = nexinfo("-preview " + shellQuoted(png) + " " + args + " " + shellQuoted(path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("wrote "), std::string::npos) << r.out;
        return readPng(png);
    }

    TempDir dir;
};

TEST_F(NexInfoPreview, theSmokeAndTheParticlesAreWhereTheFrameHasThemForEveryAxis)
{
    const std::string path = dir.file("block.nex");
    ASSERT_TRUE(writeInspectFrame(path, blockFrame()));
    struct Case
    {
        const char* axis;
        int width, height;
        double smokeX, smokeY; ///< centre of the block in the picture, 0..1 from the top left
        int dotX, dotY;        ///< the particle's pixel
    };
    // Right/up: along z +x/+y (16 x 12 voxels), along y +x/+z (16 x 8), along x +y/+z (12 x 8).
    // Block centres: x 14/16, y 10.5/12, z 1/8 of the grid (cell edges at -0.5); the particle
    // at 2.7/16, 3.8/12 and 4.9/8 of it.
    for (const Case& c : {Case{"z", 64, 48, 14.0 / 16, 1 - 10.5 / 12, 10, 32},
                          Case{"y", 64, 32, 14.0 / 16, 1 - 1.0 / 8, 10, 12},
                          Case{"x", 64, 43, 10.5 / 12, 1 - 1.0 / 8, 20, 16}}) {
        SCOPED_TRACE(c.axis);
        const Picture p = preview(path, std::string("-size 64 -axis ") + c.axis);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        // The smoke alone (the dot weighs little beside 24 voxels of smoke).
        double cx = 0, cy = 0;
        ASSERT_TRUE(p.centroid(cx, cy)) << "blank picture";
        EXPECT_NEAR(cx, c.smokeX, 0.04);
        EXPECT_NEAR(cy, c.smokeY, 0.04);
        // The dot: orange (red over blue) where the particle is, plain background around it.
        const uint8_t* dot = p.at(c.dotX, c.dotY);
        EXPECT_GT(dot[0], 100);
        EXPECT_GT(dot[0], dot[2] + 60);
        EXPECT_TRUE(p.isBackground(c.dotX + 3, c.dotY + 3));
    }
}

TEST_F(NexInfoPreview, theSampleCachesPlumeRisesFromTheMiddleOfTheFloor)
{
    // One frame of the sample: 32 x 32 x 40 voxels of 0.1, smoke from the floor at the centre
    // of x and y up to about a third of the height, sparks below.
    const ProgramRun sample = runCommand(shellQuoted(NEXSAMPLE_PATH) + " " + shellQuoted(dir.file("sample")) +
                                             " 1 32 32 40 300",
                                         dir.path());
    ASSERT_EQ(sample.status, 0) << sample.err;
    const std::string frame = dir.file("sample/fire_0001.nex");
    double cx = 0, cy = 0;
    const Picture side = preview(frame, "-size 64 -axis y");
    ASSERT_EQ(side.width, 51);
    ASSERT_EQ(side.height, 64);
    ASSERT_TRUE(side.centroid(cx, cy)) << "blank picture";
    EXPECT_NEAR(cx, 0.5, 0.08);
    EXPECT_GT(cy, 0.65) << "the plume stands on the floor, at the bottom of the picture";
    const Picture top = preview(frame, "-size 64");
    ASSERT_EQ(top.width, 64);
    ASSERT_EQ(top.height, 64);
    ASSERT_TRUE(top.centroid(cx, cy)) << "blank picture";
    EXPECT_NEAR(cx, 0.5, 0.08);
    EXPECT_NEAR(cy, 0.5, 0.08);
}

TEST_F(NexInfoPreview, aTurnedGridGivesTheSamePicture)
{
    // The same world content in a grid whose voxel x runs along world y and voxel y along
    // world x: the picture follows the world axes.
    const InspectFrame plain = blockFrame();
    InspectFrame turned;
    turned.resolution[0] = 12;
    turned.resolution[1] = 16;
    turned.resolution[2] = 8;
    const float swap[12] = {0, 2, 0, 2, 0, 0, 0, 0, 2, 1, 1, 0};
    std::copy(swap, swap + 12, turned.transform);
    std::vector<float> smoke(plain.channels[0].second.size());
    for (int z = 0; z < 8; ++z) {
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 16; ++x) smoke[static_cast<size_t>(y + 12 * (x + 16 * z))] = plain.channels[0].second[static_cast<size_t>(x + 16 * (y + 12 * z))];
        }
    }
    turned.channels = {{2, smoke}};
    turned.groups = {{"sparks", {3.3f, 2.2f, 4.4f}, {}}};
    ASSERT_TRUE(writeInspectFrame(dir.file("plain.nex"), plain));
    ASSERT_TRUE(writeInspectFrame(dir.file("turned.nex"), turned));
    for (const char* axis : {"x", "y", "z"}) {
        SCOPED_TRACE(axis);
        const std::string args = std::string("-size 48 -axis ") + axis;
        const Picture a = preview(dir.file("plain.nex"), args);
        const Picture b = preview(dir.file("turned.nex"), args);
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        EXPECT_EQ(a.rgb, b.rgb);
    }
}

TEST_F(NexInfoPreview, aVdbSourceGivesThePictureOfItsNexSource)
{
    ASSERT_TRUE(writeInspectFrame(dir.file("src_0001.nex"), blockFrame()));
    const ProgramRun convert = runCommand("cd " + shellQuoted(dir.path()) + " && " + shellQuoted(NEXCONVERT_PATH) +
                                              " -srcfile src_####.nex -dstfile out_####.vdb -start 1 -end 1",
                                          dir.path());
    ASSERT_EQ(convert.status, 0) << convert.out << convert.err;
    const Picture nex = preview(dir.file("src_0001.nex"), "-size 40 -axis y");
    const Picture vdb = preview(dir.file("out_0001.vdb"), "-size 40 -axis y");
    ASSERT_EQ(nex.width, 40);
    EXPECT_EQ(nex.rgb, vdb.rgb);
}

TEST_F(NexInfoPreview, aContactSheetHasOneLabelledTilePerFrameTaken)
{
    for (int k = 1; k <= 3; ++k) {
        InspectFrame f = blockFrame();
        f.frameNumber = k;
        ASSERT_TRUE(writeInspectFrame(dir.file("fire_000" + std::to_string(k) + ".nex"), f));
    }
    const std::string pattern = dir.file("fire_####.nex");
    // Tiles of 32 x 24 with 4 pixels between and around them: 3 frames in 2 x 2, 2 in 2 x 1.
    struct Case
    {
        const char* args;
        int width, height;
        std::vector<int> labels;
    };
    for (const Case& c : {Case{"-size 32", 76, 60, {1, 2, 3}}, Case{"-size 32 -every 2", 76, 32, {1, 3}}}) {
        SCOPED_TRACE(c.args);
        const Picture p = preview(pattern, c.args);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        for (size_t i = 0; i < c.labels.size(); ++i) {
            // Each tile's label: one digit of 3 x 5 white font pixels on black, one pixel in
            // from the label's corner at (tile + 2, tile + 2). Row 3 of the digit tells 1, 2
            // and 3 apart: 1 lights the middle column, 2 the left one, 3 the right one.
            const int x = 4 + static_cast<int>(i % 2) * 36 + 3, y = 4 + static_cast<int>(i / 2) * 28 + 3;
            const int lit = c.labels[i] == 1 ? 1 : c.labels[i] == 2 ? 0 : 2;
            for (int col = 0; col < 3; ++col) {
                const uint8_t* px = p.at(x + col, y + 3);
                EXPECT_EQ(px[0] == 255 && px[1] == 255 && px[2] == 255, col == lit)
                    << "tile " << i << " column " << col;
            }
        }
    }
}

TEST_F(NexInfoPreview, badRequestsAreRefusedWithTheReason)
{
    const std::string path = dir.file("block.nex");
    ASSERT_TRUE(writeInspectFrame(path, blockFrame()));
    const std::string out = shellQuoted(dir.file("out.png"));
    struct Case
    {
        std::string args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"-preview " + out + " -channel Fuel " + shellQuoted(path), 1, "has no channel Fuel (it has Smoke)"},
        {"-preview " + shellQuoted(dir.file("no/such/dir/out.png")) + " " + shellQuoted(path), 1, "cannot write"},
        {"-preview " + out + " -channel Soot " + shellQuoted(path), 2, "no channel is called Soot"},
        {"-preview " + out + " -axis w " + shellQuoted(path), 2, "-axis takes x, y or z"},
        {"-preview " + out + " -size 5 " + shellQuoted(path), 2, "-size takes 16 to 4096"},
        {"-axis y " + shellQuoted(path), 2, "go with -preview"},
        {"-preview " + out + " -json " + shellQuoted(path), 2, "-json, -hash and -raw belong to the report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramRun r = nexinfo(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(dir.file("out.png")));
}

} // namespace
