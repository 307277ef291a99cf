// Test windows with a GL context, GDI read-back and message pumping.
#include "gl_window.h"

#include "output/capture.h"

#include "window/pixel_format.h"

namespace {

// Opens popup windows with a current GL context, reads windows back as pixels and drains the
// calling thread's messages. openGlWindow registers the class, creates the window and passes it to
// withGlSurface, which also serves a window made elsewhere; closeGlWindow undoes that work in
// reverse.
const char kClass[] = "quadspin test GL window";

void registerClassOnce() {
    WNDCLASSA wc = {};
    // Succeeds once the class exists, so later windows skip a second registration, which would
    // fail.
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

GlWindow withGlSurface(HWND hwnd) {
    GlWindow w;
    w.hwnd = hwnd;
    w.hdc = GetDC(w.hwnd);
    // Must come before wglCreateContext, which needs a DC whose pixel format is set.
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
    const Image img = grabWindow(hwnd);
    width = img.width;
    height = img.height;
    return img.pixels;
}

int pumpMessages(int* lastExitCode) {
    int quits = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // PeekMessageA returns WM_QUIT like any other message, so it is counted here, not
        // dispatched, and the loop goes on until the queue is empty.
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
