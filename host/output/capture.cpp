// Reading frames back through GDI or GL, PNG writing and the contact sheet.
#include "output/capture.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

// File names are UTF-8, opened through the wide-character functions.
#define STBIW_WINDOWS_UTF8
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

Image grabWindow(HWND hwnd, bool withFrame) {
    Image img;
    RECT r;
    if (withFrame ? !GetWindowRect(hwnd, &r) : !GetClientRect(hwnd, &r))
        return img;
    const int width = r.right - r.left, height = r.bottom - r.top;
    if (width <= 0 || height <= 0)
        return img;
    HDC dc = withFrame ? GetWindowDC(hwnd) : GetDC(hwnd);
    if (!dc)
        return img;
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (bmp && bits) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY);
        GdiFlush();
        img.width = width;
        img.height = height;
        img.raw = false;
        img.redFirst = false;
        img.pixels.resize(static_cast<size_t>(width) * height);
        std::memcpy(img.pixels.data(), bits, img.pixels.size() * 4);
        for (uint32_t& p : img.pixels)
            p &= 0xFFFFFF;
        SelectObject(mem, old);
    }
    if (bmp)
        DeleteObject(bmp);
    if (mem)
        DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return img;
}

bool grabBackBuffer(int width, int height, Image& out, bool raw) {
    if (!wglGetCurrentContext() || width <= 0 || height <= 0)
        return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    // The read is in the order the GL says it reads fastest, RGBA or BGRA; llvmpipe reads RGBA
    // in about half the time of BGRA. A GL too old to say (an error) reads BGRA.
    GLint order = 0, type = 0;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &order);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
        // a lost context can report an error on every call: the count bounds the loop
    }
    const bool redFirst = order == GL_RGBA && type == GL_UNSIGNED_BYTE;
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, redFirst ? GL_RGBA : GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 out.pixels.data());
    if (glGetError() != GL_NO_ERROR)
        return false;
    out.raw = raw;
    out.redFirst = raw && redFirst;
    if (raw)
        return true;
    // GL's rows run bottom to top; the alpha byte is whatever the frame left there.
    for (int y = 0; y < height / 2; ++y)
        std::swap_ranges(&out.pixels[static_cast<size_t>(y) * width],
                         &out.pixels[static_cast<size_t>(y + 1) * width],
                         &out.pixels[static_cast<size_t>(height - 1 - y) * width]);
    if (redFirst)
        for (uint32_t& p : out.pixels)
            p = (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF);
    else
        for (uint32_t& p : out.pixels)
            p &= 0xFFFFFF;
    return true;
}

bool writePng(const std::string& path, const Image& image) {
    if (image.empty())
        return false;
    std::vector<unsigned char> rgb(image.pixels.size() * 3);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        rgb[3 * i] = static_cast<unsigned char>(image.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(image.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(image.pixels[i]);
    }
    return stbi_write_png(path.c_str(), image.width, image.height, 3, rgb.data(),
                          image.width * 3) != 0;
}

void ContactSheet::add(const Image& frame) {
    if (frame.empty())
        return;
    Image t;
    t.width = thumbWidth_;
    t.height = std::max(1, frame.height * thumbWidth_ / frame.width);
    t.pixels.resize(static_cast<size_t>(t.width) * t.height);
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x) {
            const int sx = x * frame.width / t.width, sy = y * frame.height / t.height;
            t.pixels[static_cast<size_t>(y) * t.width + x] =
                frame.pixels[static_cast<size_t>(sy) * frame.width + sx];
        }
    thumbs_.push_back(std::move(t));
}

bool ContactSheet::write(const std::string& path) const {
    if (thumbs_.empty())
        return false;
    constexpr int kGap = 4;
    int cellH = 0;
    for (const Image& t : thumbs_)
        cellH = std::max(cellH, t.height);
    const int cols = std::min<int>(columns_, static_cast<int>(thumbs_.size()));
    const int rows = (static_cast<int>(thumbs_.size()) + cols - 1) / cols;
    Image sheet;
    sheet.width = cols * (thumbWidth_ + kGap) + kGap;
    sheet.height = rows * (cellH + kGap) + kGap;
    sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, 0x303030);
    for (size_t i = 0; i < thumbs_.size(); ++i) {
        const Image& t = thumbs_[i];
        const int ox = kGap + static_cast<int>(i % cols) * (thumbWidth_ + kGap);
        const int oy = kGap + static_cast<int>(i / cols) * (cellH + kGap);
        for (int y = 0; y < t.height; ++y)
            std::copy_n(&t.pixels[static_cast<size_t>(y) * t.width], t.width,
                        &sheet.pixels[static_cast<size_t>(oy + y) * sheet.width + ox]);
    }
    return writePng(path, sheet);
}
