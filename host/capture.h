// Frames of the plug-in's window as pictures: PNG files and one contact sheet.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb; // 3 bytes a pixel, top row first
};

// The window's client area (or, withFrame, the whole window) as it is on screen.
Image grabWindow(HWND hwnd, bool withFrame = false);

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
