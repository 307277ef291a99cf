// A window of a test's or a benchmark's own with the plug-in's OpenGL surface, reading back what
// a window shows, and pumping this thread's messages.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

struct GlWindow {
    HWND hwnd = nullptr;
    HDC hdc = nullptr;
    HGLRC hglrc = nullptr;
};

// A visible pop-up window whose client area is width x height at (x, y), with the plug-in's
// pixel format and a current GL context.
GlWindow openGlWindow(int x, int y, int width, int height);
// The same surface (the plug-in's pixel format, a current GL context) on a window of one's own.
GlWindow withGlSurface(HWND hwnd);
void closeGlWindow(GlWindow& w);

// The client area as it is on screen, one 0x00RRGGBB value a pixel, top row first.
std::vector<uint32_t> grabClient(HWND hwnd, int& width, int& height);

// Dispatches every message waiting on this thread; returns how many WM_QUIT were among them
// and the exit code of the last.
int pumpMessages(int* lastExitCode = nullptr);
