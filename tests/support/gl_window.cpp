// Test windows with a GL context, GDI read-back and message pumping.
#include "gl_window.h"

#include "window/pixel_format.h"

namespace {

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
    GlWindow w;
    w.hwnd = CreateWindowExA(0, kClass, "test", WS_POPUP | WS_VISIBLE, x, y, width, height,
                             nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    w.hdc = GetDC(w.hwnd);
    setupPixelFormat(w.hdc);
    w.hglrc = wglCreateContext(w.hdc);
    wglMakeCurrent(w.hdc, w.hglrc);
    return w;
}

void closeGlWindow(GlWindow& w) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(w.hglrc);
    w.hglrc = nullptr;
    ReleaseDC(w.hwnd, w.hdc);
    w.hdc = nullptr;
    DestroyWindow(w.hwnd);
    w.hwnd = nullptr;
}

std::vector<uint32_t> grabClient(HWND hwnd, int& width, int& height) {
    RECT r;
    GetClientRect(hwnd, &r);
    width = r.right;
    height = r.bottom;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    if (pixels.empty())
        return pixels;
    HDC dc = GetDC(hwnd);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    GdiFlush();
    const uint32_t* src = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = src[i] & 0xFFFFFF;
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return pixels;
}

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
