/*
 * Holds an RGB picture in memory, fills rectangles of it and saves it through libpng's simplified
 * write interface, reporting failure as a message string.
 */
#include "tools/nexinfo/Png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nexinfo {

Image::Image(int w, int h, const uint8_t background[3]) : width(w), height(h)
{
    rgb.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) std::memcpy(&rgb[i], background, 3);
}

void
Image::fill(int x0, int y0, int w, int h, const uint8_t colour[3])
{
    // Clipping example: with x0 = -2 and w = 5 on a picture 10 wide, columns 0 to 2 are filled,
    // and a rectangle wholly outside fills nothing.
    const int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) {
        for (int x = std::max(0, x0); x < x1; ++x) std::memcpy(pixel(x, y), colour, 3);
    }
}

std::string
writePng(const std::string& path, const Image& image)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
    // libpng's simplified interface: no setjmp in our code, and its errors come back as text.
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // Rows are width * 3 bytes apart, top row first.
    const bool written = png_image_write_to_stdio(&png, file, 0, image.rgb.data(), image.width * 3, nullptr) != 0;
    std::string reason = written ? std::string() : std::string(png.message);
    png_image_free(&png);
    // The file is closed even after a failed write. When libpng gave no message, as when only the
    // close failed, errno supplies the reason, and any failure removes the partial file.
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return std::string();
    if (reason.empty()) reason = std::strerror(errno);
    std::remove(path.c_str());
    return "cannot write " + path + ": " + reason;
}

} // namespace nexinfo
