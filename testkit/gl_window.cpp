// Windows with a GL context, GDI read-back and message pumping.
#include "gl_window.h"

#include "window/pixel_format.h"

#include <cstring>

namespace {

// Opens windows with a current GL context, copies what a window shows into memory and drains the
// thread's message queue. openGlWindow() creates the window and leaves the GL part to
// withGlSurface(); closeGlWindow() undoes both and must run on the thread that created the window.
// grabClient() needs only a window handle, with or without GL.
const char kClass[] = "quadspin test GL window";

void registerClassOnce() {
    WNDCLASSA wc = {};
    if (GetClassInfoA(GetModuleHandleA(nullptr), kClass, &wc))
        return;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassA(&wc);
}

} // namespace

GlWindow openGlWindow(int x, int y, int width, int height) {
    registerClassOnce();
    return withGlSurface(CreateWindowExA(0, kClass, "test", WS_POPUP | WS_VISIBLE, x, y, width,
                                         height, nullptr, nullptr, GetModuleHandleA(nullptr),
                                         nullptr));
}

// The pixel format has to be set before wglCreateContext, which takes its format from the device
// context.
GlWindow withGlSurface(HWND hwnd) {
    GlWindow w;
    w.hwnd = hwnd;
    w.hdc = GetDC(w.hwnd);
    setupPixelFormat(w.hdc);
    w.hglrc = wglCreateContext(w.hdc);
    wglMakeCurrent(w.hdc, w.hglrc);
    return w;
}

// Teardown runs in reverse: the context is released before it is deleted, and the DC is given back
// while its window still exists.
void closeGlWindow(GlWindow& w) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(w.hglrc);
    w.hglrc = nullptr;
    ReleaseDC(w.hwnd, w.hdc);
    w.hdc = nullptr;
    DestroyWindow(w.hwnd);
    w.hwnd = nullptr;
}

// On failure the result is empty and both sizes stay 0, since they are set only after the bitmap
// exists.
std::vector<uint32_t> grabClient(HWND hwnd, int& width, int& height) {
    width = height = 0;
    std::vector<uint32_t> pixels;
    RECT r;
    if (!GetClientRect(hwnd, &r) || r.right <= 0 || r.bottom <= 0)
        return pixels;
    HDC dc = GetDC(hwnd);
    if (!dc)
        return pixels;
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = r.right;
    bi.bmiHeader.biHeight = -r.bottom; // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (bmp && bits) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, r.right, r.bottom, dc, 0, 0, SRCCOPY);
        // GDI may batch the blit, so it is flushed before the bitmap's memory is read directly.
        GdiFlush();
        width = r.right;
        height = r.bottom;
        pixels.resize(static_cast<size_t>(width) * height);
        std::memcpy(pixels.data(), bits, pixels.size() * sizeof pixels[0]);
        for (uint32_t& p : pixels)
            p &= 0xFFFFFF; // B, G, R and a byte GDI leaves undefined
        // A bitmap still selected into a DC can't be deleted, so the old one goes back first.
        SelectObject(mem, old);
    }
    if (bmp)
        DeleteObject(bmp);
    if (mem)
        DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return pixels;
}

// WM_QUIT is counted rather than dispatched, and the loop carries on past it. Quits with codes 3
// then 0 return 2 and store 0; with none, lastExitCode is left untouched.
int pumpMessages(int* lastExitCode) {
    int quits = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            ++quits;
            if (lastExitCode)
                *lastExitCode = static_cast<int>(msg.wParam);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return quits;
}
