// Frames of the plug-in's window as pictures in memory, read back through GDI or GL, and as PNG.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// How an image's pixels lie in memory: the order of a pixel's four bytes (x is a byte of no
// meaning, whatever GL left in alpha) and whether the rows run from the top or the bottom.
enum class PixelFormat {
    Bgrx_TopDown,  // B, G, R, x: 0x00RRGGBB as a uint32_t; GDI's read of the screen
    Bgrx_BottomUp, // GL's BGRA read of the back buffer
    Rgbx_TopDown,
    Rgbx_BottomUp, // GL's RGBA read, the faster one on llvmpipe
};

const char* pixelFormatName(PixelFormat format);

constexpr bool isBottomUp(PixelFormat format) {
    return format == PixelFormat::Bgrx_BottomUp || format == PixelFormat::Rgbx_BottomUp;
}
constexpr bool isRedFirst(PixelFormat format) {
    return format == PixelFormat::Rgbx_TopDown || format == PixelFormat::Rgbx_BottomUp;
}

// A pixel of this format as 0x00RRGGBB.
constexpr uint32_t toRgb(uint32_t pixel, PixelFormat format) {
    return isRedFirst(format) ? (pixel & 0xFF) << 16 | (pixel & 0xFF00) | (pixel >> 16 & 0xFF)
                              : pixel & 0xFFFFFF;
}

struct Image {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Bgrx_TopDown;
    std::vector<uint32_t> pixels; // width x height, laid out as format says

    bool empty() const {
        return pixels.empty();
    }
    // Row y counted from the top, whichever way the rows are stored.
    const uint32_t* row(int y) const {
        const int stored = isBottomUp(format) ? height - 1 - y : y;
        return pixels.data() + static_cast<size_t>(stored) * width;
    }
    // The pixel at column x of row y from the top, as 0x00RRGGBB.
    uint32_t rgb(int x, int y) const {
        return toRgb(row(y)[x], format);
    }
};

// True when image holds width x height pixels, both sides above zero; otherwise false with an
// error naming what (the output that refuses it), the image's size and its format.
bool checkImage(const Image& image, const std::string& what, std::string& error);

// Lays image out in format, with the x bytes cleared.
void convertImage(Image& image, PixelFormat format);

// The window's client area (or, withFrame, the whole window) as it is on screen, Bgrx_TopDown
// with the x bytes cleared.
Image grabWindow(HWND hwnd, bool withFrame = false);

// What the GL context current on this thread last drew into the back buffer of a window of
// this client size, read back after the swap into out (whose room is reused) as GL gives it:
// rows bottom to top, in the byte order the GL reads fastest; false when there is no current
// context or GL refuses.
bool grabBackBuffer(int width, int height, Image& out);

// The image, in any format, as a PNG file at path, written beside it and renamed in (replacing
// a file there only with overwrite); false with error.
bool writePng(const std::string& path, const Image& image, bool overwrite, std::string& error,
              const std::string& what = "the picture");
