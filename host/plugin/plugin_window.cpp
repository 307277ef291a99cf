// Finding, sizing and placing the plug-in's window.
#include "plugin/plugin_window.h"

namespace {

struct WindowSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK findOwned(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<WindowSearch*>(lp);
    if (IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == s->owner) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

} // namespace

HWND findPluginWindow(HWND host) {
    WindowSearch s = {host, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), findOwned, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

SIZE sizeClient(HWND hwnd, int width, int height) {
    RECT outer;
    GetWindowRect(hwnd, &outer);
    const SIZE before = {outer.right - outer.left, outer.bottom - outer.top};
    RECT r = {0, 0, width, height};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE)));
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The window's WM_SIZE comes with the call, on this thread: nothing needs pumping.
        SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT c;
        GetClientRect(hwnd, &c);
        if (c.right == width && c.bottom == height)
            break;
        r.right += width - c.right;
        r.bottom += height - c.bottom;
    }
    return before;
}

bool WindowSize::hold(HWND window, int width, int height, SIZE& smallest) {
    window_ = window;
    before_ = sizeClient(window, width, height);
    resized_ = true;
    // NOTE: the system keeps a captioned window above a smallest size (under Wine 8, a tool
    // window's client is at least 108 pixels wide), and would give a picture of another size
    // than asked: such a size is refused, naming the smallest.
    RECT c;
    GetClientRect(window, &c);
    if (c.right <= width && c.bottom <= height)
        return true;
    sizeClient(window, 1, 1);
    GetClientRect(window, &c);
    smallest = {c.right, c.bottom};
    return false;
}

void WindowSize::restore() {
    if (resized_ && IsWindow(window_))
        SetWindowPos(window_, nullptr, 0, 0, before_.cx, before_.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Frames are checked against the screen, where a part off the screen or under the host's
// window would show something else: the plug-in's window is moved onto the screen where it
// is not (the plug-in keeps no position, so nothing of the user's is changed), and the host's
// window beside it where they overlap.
void keepWindowsInView(HWND host, HWND window) {
    RECT h, w, both;
    GetWindowRect(window, &w);
    const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    if (w.left < 0 || w.top < 0 || w.right > screenW || w.bottom > screenH) {
        SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(window, &w);
    }
    GetWindowRect(host, &h);
    if (IntersectRect(&both, &h, &w))
        SetWindowPos(host, nullptr, w.right + 10, h.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
