// Frames of the plug-in's window as pictures: PNG files and one contact sheet.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB (B, G, R, 0 in memory), top row first
    // Set for a raw read of GL's back buffer: rows bottom to top, the top byte whatever the
    // frame left in alpha, and, with redFirst, R, G, B in memory instead of B, G, R. Only the
    // video takes such an image.
    bool raw = false;
    bool redFirst = false;

    bool empty() const {
        return pixels.empty();
    }
};

// The window's client area (or, withFrame, the whole window) as it is on screen.
Image grabWindow(HWND hwnd, bool withFrame = false);

// What the GL context current on this thread last drew into the back buffer of a window of
// this client size, read back after the swap into out (whose room is reused), as it is (raw) or
// top row first with the alpha byte cleared; false when there is no current context or GL
// refuses.
bool grabBackBuffer(int width, int height, Image& out, bool raw = false);

bool writePng(const std::string& path, const Image& image);

// Collects small copies of frames and lays them out in a grid.
class ContactSheet {
public:
    explicit ContactSheet(int thumbWidth = 160, int columns = 6)
        : thumbWidth_(thumbWidth), columns_(columns) {}
    void add(const Image& frame);
    bool write(const std::string& path) const;

private:
    int thumbWidth_;
    int columns_;
    std::vector<Image> thumbs_;
};
