/*
 * Turns one frame into a flat picture. projectFrame chooses a channel, matches world axes to voxel
 * axes through viewOf, sums the channel along the line of sight in parallel jobs, turns the sum
 * into picture orientation, resamples it to the requested size and counts particles per pixel.
 * exposureFor derives one exposure from any set of projections, and renderProjection or
 * contactSheet colour them all with it, so pictures drawn together share one tone scale. sheetSize
 * and contactSheet build the same SheetLayout, so a caller can learn the sheet's size before
 * drawing it.
 */
#include "tools/nexinfo/Preview.h"

#include "core/channels/ChannelNames.h"
#include "core/particles/ParticleChannels.h"
#include "tools/nexinfo/FrameFigures.h"
#include "tools/nexinfo/Parallel.h"
#include "tools/nexinfo/Placement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nexinfo {

namespace {

const uint8_t kBackground[3] = {20, 22, 27};
const uint8_t kSmoke[3] = {238, 236, 230};
const uint8_t kNegative[3] = {110, 170, 255}; ///< channels with negative values (velocity)
const uint8_t kDot[3] = {255, 176, 48};
// Fill of the whole sheet, left showing in the gaps between tiles.
const uint8_t kSheet[3] = {8, 8, 10};
// Fill for a tile whose projection is null.
const uint8_t kUnreadable[3] = {96, 18, 18};
const uint8_t kLabelBox[3] = {0, 0, 0};
const uint8_t kLabel[3] = {255, 255, 255};

const char kAxisNames[] = "xyz";
/// The world axes to the right and up for each axis looked along.
const int kRightOf[3] = {1, 0, 0};
// Looking along y (1) gives right +x and up +z; looking along x (0) gives right +y and up +z.
const int kUpOf[3] = {2, 2, 1};

/// Voxel axes standing for the picture's right, up and line of sight, and whether the right
/// and up voxel axes run against the world axes.
struct View
{
    int right = 0, up = 1, along = 2;
    bool flipRight = false, flipUp = false;
};

View
viewOf(const Placement& placement, int axis)
{
    // World axes in the order right, up, along; for axis 0 this is {1, 2, 0}.
    const int world[3] = {kRightOf[axis], kUpOf[axis], axis};
    int voxel[3];
    bool flip[3];
    // When the map is not invertible the loop never runs and voxel and flip stay unset; the test
    // below checks found first, so they are never read.
    bool found = placement.invertible;
    for (int i = 0; i < 3 && found; ++i) {
        // The voxel-space image of world axis j is column j of the world-to-voxel map.
        const int j = world[i];
        // The voxel axis with the largest weight for world axis j wins; on a tie the lower index
        // stays.
        int best = 0;
        for (int k = 1; k < 3; ++k) {
            if (std::fabs(placement.toVoxel[k][j]) > std::fabs(placement.toVoxel[best][j])) best = k;
        }
        voxel[i] = best;
        // A negative entry means moving along +j lowers the voxel index, so that picture axis must
        // be mirrored.
        flip[i] = placement.toVoxel[best][j] < 0;
    }
    View v;
    // Two world axes landing on the same voxel axis, as with a grid turned 45 degrees, leave no
    // one-to-one choice.
    if (!found || voxel[0] == voxel[1] || voxel[0] == voxel[2] || voxel[1] == voxel[2]) {
        // No clear correspondence (a singular or oblique map): the grid's own axes.
        v.right = world[0];
        v.up = world[1];
        v.along = world[2];
        return v;
    }
    v.right = voxel[0];
    v.up = voxel[1];
    v.along = voxel[2];
    v.flipRight = flip[0];
    v.flipUp = flip[1];
    return v;
}

/// Resamples n values (stride apart) into m: the average over each output's span when
/// shrinking, linear interpolation when enlarging.
void
resampleLine(const float* in, int n, ptrdiff_t inStride, float* out, int m, ptrdiff_t outStride)
{
    // scale is input samples per output sample: 1 or more shrinks, below 1 enlarges.
    const double scale = static_cast<double>(n) / m;
    for (int i = 0; i < m; ++i) {
        double value;
        if (scale >= 1.0) {
            // Output i covers the input span [s0, s1), and each input sample counts by how much of
            // it lies inside; for n = 4, m = 3 the scale is 4/3, and output 0 takes all of sample
            // 0 and a third of sample 1, divided by 4/3.
            const double s0 = i * scale, s1 = (i + 1) * scale;
            double sum = 0;
            for (int k = static_cast<int>(s0); k < n && k < s1; ++k) {
                const double w = std::min<double>(k + 1, s1) - std::max<double>(k, s0);
                sum += w * in[k * inStride];
            }
            // Dividing by the span width makes this an average, so a constant line stays constant.
            value = sum / scale;
        } else {
            // Output pixel centres are mapped onto input sample centres and clamped to the ends;
            // for n = 2, m = 4 the positions are 0, 0.25, 0.75 and 1.
            const double s = std::min(std::max((i + 0.5) * scale - 0.5, 0.0), n - 1.0);
            const int k = std::min(static_cast<int>(s), n - 1);
            // At the last sample k1 equals k, so no read goes past n - 1.
            const int k1 = std::min(k + 1, n - 1);
            const double f = s - k;
            value = in[k * inStride] * (1 - f) + in[k1 * inStride] * f;
        }
        out[i * outStride] = static_cast<float>(value);
    }
}

std::vector<float>
resample(const std::vector<float>& in, int w, int h, int outW, int outH)
{
    // Separable: rows first to the new width at the old height, then each column of that to the
    // new height.
    std::vector<float> rows(static_cast<size_t>(outW) * h), out(static_cast<size_t>(outW) * outH);
    for (int y = 0; y < h; ++y) {
        resampleLine(in.data() + static_cast<size_t>(y) * w, w, 1, rows.data() + static_cast<size_t>(y) * outW, outW, 1);
    }
    for (int x = 0; x < outW; ++x) resampleLine(rows.data() + x, h, outW, out.data() + x, outH, outW);
    return out;
}

void
blend(uint8_t* pixel, const uint8_t colour[3], double alpha)
{
    // Moves each channel the fraction alpha of the way toward colour: 0 keeps the pixel, 1
    // replaces it.
    for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(std::lround(pixel[c] + (colour[c] - pixel[c]) * alpha));
}

/// 3 x 5 digits and '-', one row per byte, bit 2 the leftmost column.
const uint8_t kGlyphs[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 7, 0, 0},
};

/// Writes text (digits and '-') at x, y on a dark box, each font pixel scale x scale.
void
drawLabel(Image& image, int x, int y, const std::string& text, int scale)
{
    const int advance = 4 * scale;
    // The box keeps a one-scale margin: 4 * scale per character plus one scale wide, and the five
    // glyph rows plus two high.
    image.fill(x, y, static_cast<int>(text.size()) * advance + scale, 7 * scale, kLabelBox);
    for (size_t i = 0; i < text.size(); ++i) {
        // Index 10 is the minus sign; any other character falls outside 0..10 and is skipped,
        // though its room in the box stays.
        const int glyph = text[i] == '-' ? 10 : text[i] - '0';
        if (glyph < 0 || glyph > 10) continue;
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 3; ++col) {
                if ((kGlyphs[glyph][row] >> (2 - col) & 1) == 0) continue;
                image.fill(x + scale + static_cast<int>(i) * advance + col * scale, y + scale + row * scale, scale,
                           scale, kLabel);
            }
        }
    }
}

/// Draws projection p into image with its top-left corner at x0, y0.
void
drawProjection(Image& image, int x0, int y0, const Projection& p, double exposure)
{
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            // Pixels outside the image are clipped, so a projection may be placed partly past an
            // edge.
            if (x0 + x < 0 || x0 + x >= image.width || y0 + y < 0 || y0 + y >= image.height) continue;
            uint8_t* pixel = image.pixel(x0 + x, y0 + y);
            // Every pixel is reset to the background first, so drawing over an older picture
            // leaves nothing of it.
            std::memcpy(pixel, kBackground, 3);
            const size_t i = static_cast<size_t>(y) * p.width + x;
            const double d = p.depth[i];
            // Opacity 1 - exp(-exposure * |d|) behaves like light through smoke; the sign of d
            // picks the colour, and zero or non-finite depths leave the background.
            if (d != 0 && std::isfinite(d)) blend(pixel, d > 0 ? kSmoke : kNegative, 1.0 - std::exp(-exposure * std::fabs(d)));
            // Dense particles build up, but never hide the smoke behind them entirely.
            if (p.dots[i] > 0) blend(pixel, kDot, std::min(0.8, 1.0 - std::pow(0.6, p.dots[i])));
        }
    }
}

std::string
lowered(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string
orientationText(int axis)
{
    // axis must be 0, 1 or 2, since it indexes the tables directly.
    return std::string("right +") + kAxisNames[kRightOf[axis]] + ", up +" + kAxisNames[kUpOf[axis]];
}

int
channelFromArgument(const std::string& argument)
{
    // One or two decimal digits are read as a channel id; longer digit strings such as "007" go to
    // the name lookup.
    if (!argument.empty() && argument.size() <= 2 &&
        std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int id = std::atoi(argument.c_str());
        return id < kNumChannels ? id : -1;
    }
    const std::string wanted = lowered(argument);
    for (int ch = 0; ch < kNumChannels; ++ch) {
        // Only channels with a native name, and Speed, can be named.
        if (CacheIO::nativeChannelName(ch) == nullptr && ch != kChannelSpeed) continue;
        // Both the long and the short name match, compared in lower case.
        if (wanted == lowered(channelName(ch)) || wanted == lowered(shortChannelName(ch))) return ch;
    }
    return -1;
}

std::string
projectFrame(CirrexFrameData& frame, const PreviewOptions& options, Projection& out)
{
    const int32_t* n = frame.resolution;
    // An empty grid returns a reason and leaves out untouched.
    if (frame.voxelCount() <= 0) return "the frame has no voxels to draw";
    int ch = options.channel;
    // With no channel asked for, Smoke is taken, else the lowest channel id present; with none, ch
    // stays -1 and only particles are drawn.
    if (ch < 0) {
        // Smoke by default; a frame without it shows what it has.
        ch = frame.hasChannel(kChannelSmoke) ? kChannelSmoke : -1;
        for (int c = 0; c < kNumChannels && ch < 0; ++c) {
            if (frame.hasChannel(c)) ch = c;
        }
    } else if (!frame.hasChannel(ch)) {
        std::string present;
        for (int c = 0; c < kNumChannels; ++c) {
            if (frame.hasChannel(c)) present += (present.empty() ? "" : ", ") + shortChannelName(c);
        }
        return "the frame has no channel " + shortChannelName(ch) + " (it has " +
               (present.empty() ? std::string("none") : present) + ")";
    }
    std::vector<float> scratch;
    // With ch -1 values stays null, and the grid below stays all zero.
    const float* values = ch >= 0 ? channelVoxels(frame, ch, scratch) : nullptr;
    if (ch >= 0 && values == nullptr) return "channel " + shortChannelName(ch) + " of the frame cannot be decoded";

    const Placement placement = placementOf(frame.transform);
    const View view = viewOf(placement, options.axis);
    const int nr = n[view.right], nu = n[view.up];
    // Voxel length along the line of sight, turning the sums into world-unit amounts: ten voxels
    // of 1.0 spaced 0.1 apart give 1.0. Without an invertible map each voxel counts one unit.
    const double step = placement.invertible ? placement.voxelSize(view.along) : 1.0;

    // The channel summed along the line of sight at grid resolution, column a (voxel index
    // along the right axis) and row b (along the up axis); one partial image per job.
    std::vector<float> grid(static_cast<size_t>(nr) * nu, 0.0f);
    if (values != nullptr) {
        RangeJobs jobs;
        // Voxels are stored x fastest, voxel (x, y, z) at x + n[0] * y + slice * z; the jobs split
        // the z range.
        const int64_t slice = static_cast<int64_t>(n[0]) * n[1];
        const int parts = jobs.plan(n[2], slice);
        // Each job adds into its own double vector, so no two jobs write the same memory; parts is
        // the number of jobs plan chose.
        std::vector<std::vector<double>> sums(static_cast<size_t>(parts), std::vector<double>(grid.size(), 0.0));
        jobs.run([&](int job, int64_t z0, int64_t z1) {
            std::vector<double>& sum = sums[static_cast<size_t>(job)];
            int64_t idx[3];
            for (idx[2] = z0; idx[2] < z1; ++idx[2]) {
                for (idx[1] = 0; idx[1] < n[1]; ++idx[1]) {
                    const float* row = values + idx[2] * slice + idx[1] * n[0];
                    for (idx[0] = 0; idx[0] < n[0]; ++idx[0]) {
                        const float v = row[idx[0]];
                        // idx[view.right] and idx[view.up] pick this voxel's grid column and row,
                        // whichever voxel axes those are; zero voxels are skipped.
                        if (v != 0.0f) sum[static_cast<size_t>(idx[view.right] + nr * idx[view.up])] += v;
                    }
                }
            }
        });
        // The partial sums of each cell are added up and scaled by step.
        for (size_t i = 0; i < grid.size(); ++i) {
            double total = 0;
            for (const std::vector<double>& s : sums) total += s[i];
            grid[i] = static_cast<float>(total * step);
        }
    }
    // Into picture orientation: rows from the top.
    std::vector<float> oriented(grid.size());
    for (int b = 0; b < nu; ++b) {
        // Picture rows run downward, so an unflipped up axis puts its highest index b on row 0; a
        // flipped one, where +up runs toward lower voxel indices, keeps b as the row.
        const int row = view.flipUp ? b : nu - 1 - b;
        for (int a = 0; a < nr; ++a) {
            // A flipped right axis is mirrored so that +right still runs left to right.
            const int col = view.flipRight ? nr - 1 - a : a;
            oriented[static_cast<size_t>(row) * nr + col] = grid[static_cast<size_t>(b) * nr + a];
        }
    }

    // Picture size from the world size of the grid's face (voxels need not be cubes).
    const double sizeRight = placement.invertible ? placement.voxelSize(view.right) : 1.0;
    const double sizeUp = placement.invertible ? placement.voxelSize(view.up) : 1.0;
    const double w = nr * sizeRight, h = nu * sizeUp;
    // The longer world side becomes options.size pixels: a face 10 wide and 5 high at size 256
    // gives 256 x 128; a zero size still yields one pixel per side.
    const double scale = options.size / std::max(w, h);
    out.width = std::max(1, static_cast<int>(std::lround(w * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(h * scale)));
    out.channel = ch;
    out.depth = resample(oriented, nr, nu, out.width, out.height);

    // Particles (positions are voxel coordinates) counted per pixel.
    out.dots.assign(static_cast<size_t>(out.width) * out.height, 0);
    for (int g = 0; g < frame.groups.count; ++g) {
        CirrexFrameData::PGroup& group = frame.groups[g];
        if (!group.channelHasData(kParticlePosition)) continue;
        const CIRUtils::ByteArray* data = group.decodedData(kParticlePosition, false);
        if (data == nullptr) continue;
        // Each position is three floats, 12 bytes; count stays within both the group's particle
        // count and the decoded bytes.
        const int64_t count = std::min<int64_t>(group.count, data->count / 12);
        for (int64_t i = 0; i < count; ++i) {
            float p[3];
            std::memcpy(p, data->data + i * 12, 12);
            // A position equal to voxel index i lands in the middle of cell i: with nr = 100, p =
            // 49.5 gives fx = 0.5.
            double fx = (p[view.right] + 0.5) / nr, fy = (p[view.up] + 0.5) / nu;
            if (view.flipRight) fx = 1.0 - fx;
            // y is turned upside down unless the up axis is flipped, matching the row order of
            // depth.
            if (!view.flipUp) fy = 1.0 - fy;
            if (!(fx >= 0 && fx < 1 && fy >= 0 && fy < 1)) continue; // outside, or NaN
            const int px = std::min(out.width - 1, static_cast<int>(fx * out.width));
            const int py = std::min(out.height - 1, static_cast<int>(fy * out.height));
            ++out.dots[static_cast<size_t>(py) * out.width + px];
        }
    }
    return std::string();
}

double
exposureFor(const std::vector<const Projection*>& projections)
{
    std::vector<float> depths;
    for (const Projection* p : projections) {
        if (p == nullptr) continue;
        for (float d : p->depth) {
            if (d != 0 && std::isfinite(d)) depths.push_back(std::fabs(d));
        }
    }
    if (depths.empty()) return 1.0;
    // k is the 99th-percentile index, 198 for 201 depths; nth_element places that value at k
    // without sorting the rest.
    const size_t k = static_cast<size_t>(0.99 * static_cast<double>(depths.size() - 1));
    std::nth_element(depths.begin(), depths.begin() + static_cast<ptrdiff_t>(k), depths.end());
    const double high = depths[k];
    // e^-ln(10) = 0.1: the 99th percentile lets a tenth of the light through.
    return high > 0 ? std::log(10.0) / high : 1.0;
}

Image
renderProjection(const Projection& projection, double exposure)
{
    Image image(projection.width, projection.height, kBackground);
    drawProjection(image, 0, 0, projection, exposure);
    return image;
}

namespace {

/// Tiles as large as the largest projection, in rows about as long as the sheet is high.
struct SheetLayout
{
    static constexpr int kGap = 4;
    int tileW = 64, tileH = 64, cols = 1, rows = 1;

    explicit SheetLayout(const std::vector<const Projection*>& projections)
    {
        // count is at least 1, so an empty list still lays out one tile.
        const int count = std::max(1, static_cast<int>(projections.size()));
        int w = 0, h = 0;
        for (const Projection* p : projections) {
            if (p == nullptr) continue;
            w = std::max(w, p->width);
            h = std::max(h, p->height);
        }
        // Without any non-null projection the 64 x 64 default tile stays.
        if (w > 0) {
            tileW = w;
            tileH = h;
        }
        // Columns are ceil(sqrt(count * tileH / tileW)), kept between 1 and count: ten 64 x 64
        // tiles give 4 columns and 3 rows.
        cols = std::min(count, std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count) * tileH / tileW)))));
        rows = (count + cols - 1) / cols;
    }
    // A gap of kGap lies before, between and after the tiles: 4 columns of 64 give 4 * 64 + 5 * 4
    // = 276 pixels.
    int width() const { return cols * tileW + (cols + 1) * kGap; }
    int height() const { return rows * tileH + (rows + 1) * kGap; }
};

} // namespace

void
sheetSize(const std::vector<const Projection*>& projections, int& width, int& height)
{
    const SheetLayout layout(projections);
    width = layout.width();
    height = layout.height();
}

Image
contactSheet(const std::vector<const Projection*>& projections, const std::vector<int32_t>& labels, double exposure)
{
    const SheetLayout layout(projections);
    const int count = static_cast<int>(projections.size());
    const int tileW = layout.tileW, tileH = layout.tileH, cols = layout.cols, gap = SheetLayout::kGap;
    Image sheet(layout.width(), layout.height(), kSheet);
    // Labels double in size on tiles 96 pixels wide or more.
    const int labelScale = tileW >= 96 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        const int x = gap + (i % cols) * (tileW + gap), y = gap + (i / cols) * (tileH + gap);
        if (const Projection* p = projections[static_cast<size_t>(i)]) {
            sheet.fill(x, y, tileW, tileH, kBackground);
            // Smaller projections are centred in the tile; an odd leftover pixel goes to the right
            // or bottom.
            drawProjection(sheet, x + (tileW - p->width) / 2, y + (tileH - p->height) / 2, *p, exposure);
        } else {
            sheet.fill(x, y, tileW, tileH, kUnreadable);
        }
        // labels is indexed like projections and must hold at least as many entries; the label
        // sits 2 pixels in from the tile's corner.
        drawLabel(sheet, x + 2, y + 2, std::to_string(labels[static_cast<size_t>(i)]), labelScale);
    }
    return sheet;
}

} // namespace nexinfo
