// aboutshot PLUGIN.dll OUT.png: opens the plug-in's About box through Config and saves a picture.
#include "output/capture.h"
#include "plugin/plugin_loader.h"

#include <windows.h>

#include <cstdio>

namespace {

// Photographs a dialog while the call that opened it may still be blocked. The main thread loads
// the plug-in and runs Config, and a second thread, created just before, looks for the dialog,
// saves its picture and posts OK so that Config can return. Both use one Shot on main's stack,
// which main reads after waiting for the thread.
struct Shot {
    const char* out;
    bool saved;
};

BOOL CALLBACK findBox(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[16] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    // EnumWindows visits other programs' windows too, hence the process check; #32770 is the class
    // of standard Windows dialogs.
    if (pid == GetCurrentProcessId() && lstrcmpA(cls, "#32770") == 0 && IsWindowVisible(hwnd)) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI capture(void* param) {
    auto* shot = static_cast<Shot*>(param);
    // 100 tries 50 ms apart give the box about five seconds to appear.
    for (int i = 0; i < 100; ++i) {
        HWND box = nullptr;
        EnumWindows(findBox, reinterpret_cast<LPARAM>(&box));
        if (box) {
            Sleep(500); // let it paint
            std::string error;
            shot->saved = writePng(shot->out, grabWindow(box, true), true, error, "the About box");
            if (!shot->saved)
                std::fprintf(stderr, "aboutshot: %s\n", error.c_str());
            // Posted even when saving failed, or Config could stay blocked in the dialog.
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
    LoadedPlugin plugin;
    std::string error;
    if (!loadPlugin(argv[1], plugin, error)) {
        std::fprintf(stderr, "aboutshot: %s\n", error.c_str());
        return 1;
    }
    winampVisModule* mod = plugin.modules[0];
    mod->hwndParent = CreateWindowExA(0, "STATIC", "aboutshot", WS_POPUP, 0, 0, 1, 1, nullptr,
                                      nullptr, nullptr, nullptr);
    mod->hDllInstance = plugin.dll;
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
