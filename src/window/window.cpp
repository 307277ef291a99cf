// Registering, creating and destroying the tool window, and the messages it handles.
#include "window.h"

#include "pixel_format.h"
#include "state/vis_state.h"
#include "render/scene.h"
#include "surface.h"

const char kVisClassName[] = "Tessaflare Build 2";

int createVisWindow(winampVisModule* mod) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_SAVEBITS;
    wc.lpfnWndProc = visWndProc;
    wc.hInstance = mod->hDllInstance;
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_CROSS);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kVisClassName;
    wc.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
    if (!RegisterClassExA(&wc)) {
        MessageBoxA(mod->hwndParent, "Error registering window class", "Error", MB_OK);
        return 1;
    }

    // WM_CREATE sets this when it has already shown why the surface failed.
    visState.creationErrorShown = false;
    visState.hwnd = CreateWindowExA(
        kVisWindowExStyle, kVisClassName, mod->description, kVisWindowStyle,
        windowSettings.screen_x, windowSettings.screen_y, windowSettings.screen_w,
        windowSettings.screen_h, mod->hwndParent, nullptr, mod->hDllInstance, nullptr);
    if (!visState.hwnd) {
        if (!visState.creationErrorShown)
            MessageBoxA(mod->hwndParent, "Error creating window", "Error", MB_OK);
        // A later Init must be able to register the class again.
        UnregisterClassA(kVisClassName, mod->hDllInstance);
        return 1;
    }

    // For whoever holds the window and wants the module behind it (a host, a skin, a debugger):
    // the plug-in itself never reads it back.
    SetWindowLongA(visState.hwnd, GWL_USERDATA, reinterpret_cast<LONG>(mod));
    ShowWindow(visState.hwnd, SW_SHOWNORMAL);
    UpdateWindow(visState.hwnd);
    return 0;
}

void destroyVisWindow(winampVisModule* mod) {
    // A window the user has closed is already gone, and its handle may since name another.
    if (visState.hwnd)
        DestroyWindow(visState.hwnd);
    UnregisterClassA(kVisClassName, mod->hDllInstance);
}

LRESULT CALLBACK visWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: {
        if (createSurface(hwnd))
            return 0;
        // The pixel format's box has told the user; createVisWindow shows no second one.
        visState.creationErrorShown = true;
        return -1;
    }
    case WM_DESTROY: {
        releaseSurface(hwnd);
        visState.hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    case WM_SIZE: {
        if (!visState.hglrc)
            break;
        visState.clientWidth = LOWORD(lParam);
        visState.clientHeight = HIWORD(lParam);
        resizeViewport(visState.clientWidth, visState.clientHeight);
        RECT outer;
        GetWindowRect(hwnd, &outer);
        windowSettings.screen_w = outer.right - outer.left;
        windowSettings.screen_h = outer.bottom - outer.top;
        return 0;
    }
    case WM_PAINT: {
        ValidateRect(hwnd, nullptr);
        return 0;
    }
    case WM_QUERYNEWPALETTE: {
        if (!visState.hglrc || !visState.hpalette)
            break;
        realizeVisPalette();
        return 0;
    }
    case WM_PALETTECHANGED: {
        if (!visState.hglrc || !visState.hpalette || reinterpret_cast<HWND>(wParam) == hwnd)
            break;
        realizeVisPalette();
        return 0;
    }
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}
