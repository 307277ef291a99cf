// Reading frames back through GDI or GL, changing their layout, and PNG writing.
#include "output/capture.h"

#include "output/output_file.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

const char* pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::Bgrx_TopDown:
        return "BGRx top-down";
    case PixelFormat::Bgrx_BottomUp:
        return "BGRx bottom-up";
    case PixelFormat::Rgbx_TopDown:
        return "RGBx top-down";
    case PixelFormat::Rgbx_BottomUp:
        return "RGBx bottom-up";
    }
    // There is no default case, so a compiler that checks switches over enums can point out a
    // format added without a name; this line serves values outside the enum.
    return "unknown";
}

bool checkImage(const Image& image, const std::string& what, std::string& error) {
    // The sides are tested before they are multiplied, and the product is formed in size_t: 50000
    // x 50000 would overflow an int.
    if (image.width > 0 && image.height > 0 &&
        image.pixels.size() == static_cast<size_t>(image.width) * image.height)
        return true;
    error = what + " takes no image of " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " holding " + std::to_string(image.pixels.size()) +
            " pixels (" + pixelFormatName(image.format) + ")";
    return false;
}

// Works in place. The x bytes are cleared even when the layout stays the same, so two images
// converted to one format can be compared pixel for pixel, as FrameOutput::grab does with the back
// buffer and the screen.
void convertImage(Image& image, PixelFormat format) {
    // Rows change places in pairs from the outside in: of 5 rows, 0 swaps with 4 and 1 with 3,
    // while row 2 stays. Going past the middle would undo the swaps.
    if (isBottomUp(image.format) != isBottomUp(format))
        for (int y = 0; y < image.height / 2; ++y)
            std::swap_ranges(
                &image.pixels[static_cast<size_t>(y) * image.width],
                &image.pixels[static_cast<size_t>(y + 1) * image.width],
                &image.pixels[static_cast<size_t>(image.height - 1 - y) * image.width]);
    // Swapping R and B is its own inverse, so either way it is the same step.
    if (isRedFirst(image.format) != isRedFirst(format))
        for (uint32_t& p : image.pixels)
            p = toRgb(p, PixelFormat::Rgbx_TopDown);
    else
        for (uint32_t& p : image.pixels)
            p &= 0xFFFFFF;
    // Set last, because both tests above compare the old layout with the new one.
    image.format = format;
}

// Each early return hands back an image without pixels, so callers find a failure through empty().
Image grabWindow(HWND hwnd, bool withFrame) {
    Image img;
    RECT r;
    // A window rectangle is in screen coordinates and a client rectangle starts at 0, 0; taking
    // differences gives the size for either.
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
    // A negative height makes the bitmap's rows run from the top, which is what Bgrx_TopDown
    // promises.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (bmp && bits) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY);
        // GDI may batch its drawing, so the copy has to be finished before the bitmap's memory is
        // read directly.
        GdiFlush();
        img.width = width;
        img.height = height;
        img.format = PixelFormat::Bgrx_TopDown;
        img.pixels.resize(static_cast<size_t>(width) * height);
        // One copy covers the whole picture because rows of 32-bit pixels have no padding. It must
        // come before DeleteObject, which frees the memory behind bits.
        std::memcpy(img.pixels.data(), bits, img.pixels.size() * 4);
        for (uint32_t& p : img.pixels)
            p &= 0xFFFFFF;
        // A bitmap cannot be deleted properly while it is selected into a DC, so the old one goes
        // back first.
        SelectObject(mem, old);
    }
    if (bmp)
        DeleteObject(bmp);
    if (mem)
        DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return img;
}

// Once past the first test, out already has the new size even if the read then fails, so callers
// must go by the result and not by out.empty().
bool grabBackBuffer(int width, int height, Image& out) {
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
    // Errors left by earlier calls, or by the two queries above, are taken off here so that the
    // last line reports on the read alone.
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
        // a lost context can report an error on every call: the count bounds the loop
    }
    const bool redFirst = order == GL_RGBA && type == GL_UNSIGNED_BYTE;
    glReadBuffer(GL_BACK);
    // At four bytes a pixel each row is a multiple of four bytes long, so GL's default pack
    // alignment adds no gaps and the rows fit the vector exactly.
    glReadPixels(0, 0, width, height, redFirst ? GL_RGBA : GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 out.pixels.data());
    out.format = redFirst ? PixelFormat::Rgbx_BottomUp : PixelFormat::Bgrx_BottomUp;
    return glGetError() == GL_NO_ERROR;
}

bool writePng(const std::string& path, const Image& image, bool overwrite, std::string& error,
              const std::string& what) {
    if (!checkImage(image, "a PNG of " + what, error))
        return false;
    std::vector<unsigned char> rgb(image.pixels.size() * 3);
    unsigned char* out = rgb.data();
    // row counts from the top in either layout, so a bottom-up frame comes out upright without
    // being converted first.
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* row = image.row(y);
        for (int x = 0; x < image.width; ++x, out += 3) {
            const uint32_t p = toRgb(row[x], image.format);
            out[0] = static_cast<unsigned char>(p >> 16);
            out[1] = static_cast<unsigned char>(p >> 8);
            out[2] = static_cast<unsigned char>(p);
        }
    }
    std::string png;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the string it
    // appends to travels through context.
    const auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<size_t>(size));
    };
    // The whole PNG is made in memory first, so a failed encoding touches no file.
    if (!stbi_write_png_to_func(append, &png, image.width, image.height, 3, rgb.data(),
                                image.width * 3)) {
        error = "cannot make a PNG of " + what + " for " + path;
        return false;
    }
    return writeOutputFile(path, png.data(), png.size(), overwrite, what, error);
}
