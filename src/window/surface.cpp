// Taking and releasing the window's device context, palette and GL context.
#include "surface.h"

#include "pixel_format.h"
#include "state/vis_state.h"
#include "render/scene.h"

// createSurface takes its parts in order of dependence: the GL context needs the pixel format set,
// and setupScene needs a current context and the stored client size. releaseSurface works
// backwards and skips null handles, so it copes with a surface that has no palette.
bool createSurface(HWND hwnd) {
    visState.hdc = GetDC(hwnd);
    RECT client;
    GetClientRect(hwnd, &client);
    visState.clientWidth = client.right;
    visState.clientHeight = client.bottom;
    if (!setupPixelFormat(visState.hdc)) {
        ReleaseDC(hwnd, visState.hdc);
        visState.hdc = nullptr;
        return false;
    }
    setupPalette(visState.hdc);
    visState.hglrc = wglCreateContext(visState.hdc);
    wglMakeCurrent(visState.hdc, visState.hglrc);
    setupScene();
    return true;
}

void releaseSurface(HWND hwnd) {
    if (visState.hglrc) {
        if (wglGetCurrentContext() == visState.hglrc)
            wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(visState.hglrc);
        visState.hglrc = nullptr;
    }
    if (visState.hpalette) {
        // A palette cannot be deleted properly while selected, so the stock one replaces it first.
        SelectPalette(visState.hdc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
        DeleteObject(visState.hpalette);
        visState.hpalette = nullptr;
    }
    if (visState.hdc) {
        ReleaseDC(hwnd, visState.hdc);
        visState.hdc = nullptr;
    }
}
