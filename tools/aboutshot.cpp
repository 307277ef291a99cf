// aboutshot PLUGIN.dll OUT.png: opens the plug-in's About box through Config and saves a picture.
#include "plugin/vis_module.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

// Loads a plug-in, has its first module open the About box, and writes that box to a PNG. The main
// thread calls Config while a second thread runs capture, which polls for the box, copies its
// pixels and then presses OK. The two share one Shot on main's stack: main fills in the path
// beforehand and reads the saved flag after waiting for the thread.
struct Shot {
    const char* out;
    bool saved;
};

// Matches a visible window of this process with the system dialog class #32770; returning FALSE
// ends the enumeration at the first match.
BOOL CALLBACK findBox(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[16] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (pid == GetCurrentProcessId() && lstrcmpA(cls, "#32770") == 0 && IsWindowVisible(hwnd)) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}

bool saveWindow(HWND hwnd, const char* out) {
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC dc = GetWindowDC(hwnd);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    // The negative height makes the rows run top-down, the order the PNG writer expects.
    bi.bmiHeader = {sizeof bi.bmiHeader, w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    // GDI may batch drawing, so the copy must be flushed before the bits are read directly.
    GdiFlush();
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    const auto* src = static_cast<const unsigned char*>(bits);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        // The bitmap holds blue, green, red and a spare byte per pixel; the PNG wants red first
        // and no fourth byte.
        rgb[3 * i] = src[4 * i + 2];
        rgb[3 * i + 1] = src[4 * i + 1];
        rgb[3 * i + 2] = src[4 * i];
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(hwnd, dc);
    return stbi_write_png(out, w, h, 3, rgb.data(), w * 3) != 0;
}

DWORD WINAPI capture(void* param) {
    auto* shot = static_cast<Shot*>(param);
    // A hundred tries 50 ms apart give the box about five seconds to appear, within main's
    // ten-second wait.
    for (int i = 0; i < 100; ++i) {
        HWND box = nullptr;
        EnumWindows(findBox, reinterpret_cast<LPARAM>(&box));
        if (box) {
            Sleep(500); // let it paint
            shot->saved = saveWindow(box, shot->out);
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(50);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: aboutshot PLUGIN.dll OUT.png\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    auto getHeader = dll ? reinterpret_cast<winampVisHeader* (*)()>(
                               GetProcAddress(dll, "winampVisGetHeader"))
                         : nullptr;
    if (!getHeader) {
        std::fprintf(stderr, "aboutshot: %s is not a visualisation plug-in\n", argv[1]);
        return 1;
    }
    winampVisModule* mod = getHeader()->getModule(0);
    mod->hwndParent = CreateWindowExA(0, "STATIC", "aboutshot", WS_POPUP, 0, 0, 1, 1, nullptr,
                                      nullptr, nullptr, nullptr);
    mod->hDllInstance = dll;
    Shot shot = {argv[2], false};
    HANDLE t = CreateThread(nullptr, 0, capture, &shot, 0, nullptr);
    mod->Config(mod);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    if (!shot.saved) {
        std::fprintf(stderr, "aboutshot: could not capture the About box\n");
        return 1;
    }
    std::printf("aboutshot: wrote %s\n", argv[2]);
    return 0;
}
