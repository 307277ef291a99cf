// GDI read-back of the window, PNG writing and the contact sheet.
#include "capture.h"

#include <algorithm>

// File names are UTF-8, opened through the wide-character functions.
#define STBIW_WINDOWS_UTF8
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// NOTE: Mesa's llvmpipe cannot read back a window's front buffer, so frames are read through GDI,
// which sees what is on screen: whatever overlaps the window shows in the picture too.
Image grabWindow(HWND hwnd, bool withFrame) {
    Image img;
    RECT r;
    if (withFrame ? !GetWindowRect(hwnd, &r) : !GetClientRect(hwnd, &r))
        return img;
    // GetWindowRect gives screen coordinates and GetClientRect starts at 0, 0; the differences are
    // the size in both cases.
    img.width = r.right - r.left;
    img.height = r.bottom - r.top;
    // A minimised window has an empty client area. The empty Image returned here is what writePng
    // and ContactSheet::add recognise as no picture.
    if (img.width <= 0 || img.height <= 0)
        return Image{};
    // Each DC has its origin at the corner of the matching rectangle, so the copy below starts at
    // 0, 0 either way.
    HDC dc = withFrame ? GetWindowDC(hwnd) : GetDC(hwnd);
    if (!dc)
        return Image{};
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = img.width;
    // A negative height asks for rows from the top down, the order Image keeps; a positive one
    // would turn the picture upside down.
    bi.bmiHeader.biHeight = -img.height;
    bi.bmiHeader.biPlanes = 1;
    // At 4 bytes a pixel the rows need no padding, so the loop below can run through all pixels
    // with one index.
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (!bmp || !bits) {
        if (bmp)
            DeleteObject(bmp);
        if (mem)
            DeleteDC(mem);
        ReleaseDC(hwnd, dc);
        return Image{};
    }
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, img.width, img.height, dc, 0, 0, SRCCOPY);
    // GDI may hold drawing calls back in a batch; the copy has to be finished before the bits are
    // read directly.
    GdiFlush();
    const size_t n = static_cast<size_t>(img.width) * img.height;
    img.rgb.resize(n * 3);
    const auto* src = static_cast<const unsigned char*>(bits);
    for (size_t i = 0; i < n; ++i) {
        // The bitmap stores blue, green, red and an unused byte, so red and blue change places.
        img.rgb[3 * i] = src[4 * i + 2];
        img.rgb[3 * i + 1] = src[4 * i + 1];
        img.rgb[3 * i + 2] = src[4 * i];
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return img;
}

bool writePng(const std::string& path, const Image& image) {
    return !image.rgb.empty() && stbi_write_png(path.c_str(), image.width, image.height, 3,
                                                image.rgb.data(), image.width * 3) != 0;
}

void ContactSheet::add(const Image& frame) {
    if (frame.rgb.empty())
        return;
    Image t;
    t.width = thumbWidth_;
    // Keeps the frame's proportions: 800 x 600 at a width of 160 gives 120 rows. A very flat frame
    // would round to 0, hence the minimum of 1.
    t.height = std::max(1, frame.height * thumbWidth_ / frame.width);
    t.rgb.resize(static_cast<size_t>(t.width) * t.height * 3);
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x) {
            // Takes the nearest source pixel without blending. From 800 to 160 wide, x = 159 reads
            // column 795; as x stays below t.width, sx stays below frame.width.
            const int sx = x * frame.width / t.width, sy = y * frame.height / t.height;
            for (int c = 0; c < 3; ++c)
                t.rgb[(static_cast<size_t>(y) * t.width + x) * 3 + c] =
                    frame.rgb[(static_cast<size_t>(sy) * frame.width + sx) * 3 + c];
        }
    thumbs_.push_back(std::move(t));
}

bool ContactSheet::write(const std::string& path) const {
    if (thumbs_.empty())
        return false;
    constexpr int kGap = 4;
    int cellH = 0;
    // Frames may differ in shape, so every row of the grid is as high as the tallest thumbnail.
    for (const Image& t : thumbs_)
        cellH = std::max(cellH, t.height);
    // With fewer thumbnails than columns the sheet is only as wide as it needs to be.
    const int cols = std::min<int>(columns_, static_cast<int>(thumbs_.size()));
    // Rounds up: 13 thumbnails in 6 columns take 3 rows.
    const int rows = (static_cast<int>(thumbs_.size()) + cols - 1) / cols;
    Image sheet;
    // One gap beside each cell and one more at the edge: 6 columns of 160 give 6 * 164 + 4 = 988.
    sheet.width = cols * (thumbWidth_ + kGap) + kGap;
    sheet.height = rows * (cellH + kGap) + kGap;
    // Dark grey, which stays visible in the gaps, in unused cells and below shorter thumbnails.
    sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 48);
    for (size_t i = 0; i < thumbs_.size(); ++i) {
        const Image& t = thumbs_[i];
        // Thumbnail 7 of a 6-column sheet stands in column 1 of row 1, so ox is 4 + 164 = 168.
        const int ox = kGap + static_cast<int>(i % cols) * (thumbWidth_ + kGap);
        const int oy = kGap + static_cast<int>(i / cols) * (cellH + kGap);
        for (int y = 0; y < t.height; ++y)
            std::copy_n(&t.rgb[static_cast<size_t>(y) * t.width * 3], t.width * 3,
                        &sheet.rgb[(static_cast<size_t>(oy + y) * sheet.width + ox) * 3]);
    }
    return writePng(path, sheet);
}
