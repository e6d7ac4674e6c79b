// Pictures as nexinfo draws them (8-bit RGB, rows from the top), written as PNG by libpng.
#ifndef NEX_TOOLS_NEXINFO_PNG_H
#define NEX_TOOLS_NEXINFO_PNG_H

#include <cstdint>
#include <string>
#include <vector>

namespace nexinfo {

struct Image
{
    Image() = default;
    Image(int w, int h, const uint8_t background[3]);

    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; ///< width * height * 3 bytes, row after row from the top

    uint8_t* pixel(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
    /// Fills the rectangle (clipped to the picture) with colour.
    void fill(int x0, int y0, int w, int h, const uint8_t colour[3]);
};

/// Writes image to path. "" when written; otherwise why not (libpng removes a partial file).
std::string writePng(const std::string& path, const Image& image);

} // namespace nexinfo

#endif
