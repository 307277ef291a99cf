// Catches an About box that closes on the wrong keys, shows the wrong picture or skips the save.
#include "modal_watch.h"
#include "plugin/about.h"
#include "window_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>

namespace {

// The credits picture as the DLL carries it, one 0x00RRGGBB value a pixel, top row first.
std::vector<uint32_t> creditsPixels(HMODULE dll) {
    HRSRC r = FindResourceExA(dll, RT_BITMAP, MAKEINTRESOURCEA(IDB_CREDITS), 1033);
    auto* bmp = static_cast<const unsigned char*>(LockResource(LoadResource(dll, r)));
    const auto* info = reinterpret_cast<const BITMAPINFOHEADER*>(bmp);
    const auto* colours = reinterpret_cast<const RGBQUAD*>(bmp + info->biSize);
    const unsigned char* bits = bmp + info->biSize + 256 * sizeof(RGBQUAD);
    const int w = info->biWidth, h = info->biHeight, stride = (w + 3) & ~3;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const RGBQUAD& c = colours[bits[(h - 1 - y) * stride + x]];
            px[static_cast<size_t>(y) * w + x] = (c.rgbRed << 16) | (c.rgbGreen << 8) | c.rgbBlue;
        }
    return px;
}

// Whether the box is still open once it has dealt with everything posted to it so far: a marker
// posted after the input is seen by a hook on the box's thread when its modal loop takes it,
// which it does only after the messages before it. Bounded at 5 s.
const UINT kMarker = WM_APP + 77;
std::atomic<bool> markerTaken{false};

LRESULT CALLBACK watchMarker(int code, WPARAM wParam, LPARAM lParam) {
    if (code >= 0 && reinterpret_cast<const MSG*>(lParam)->message == kMarker)
        markerTaken = true;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool stillOpenOnceInputIsHandled(HWND box) {
    HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, watchMarker, nullptr,
                                   GetWindowThreadProcessId(box, nullptr));
    markerTaken = false;
    PostMessageA(box, kMarker, 0, 0);
    for (int i = 0; i < 500 && !markerTaken && IsWindow(box); ++i)
        Sleep(10);
    UnhookWindowsHookEx(hook);
    EXPECT_TRUE(markerTaken || !IsWindow(box)) << "the box never took its input";
    return IsWindow(box) && IsWindowVisible(box);
}

bool closedWithin(HWND box, DWORD ms) {
    for (DWORD t = 0; t < ms && IsWindow(box) && IsWindowVisible(box); t += 10)
        Sleep(10);
    return !(IsWindow(box) && IsWindowVisible(box));
}

// The box over the host's window, from the DLL copy's resources.
class AboutBox : public WindowFixture {
protected:
    INT_PTR showBox() {
        return DialogBoxParamA(dll, MAKEINTRESOURCEA(IDD_ABOUT), host, aboutDlgProc, 0);
    }
    // The DLL's own record, filled as the player fills it.
    winampVisModule* pluginModule() {
        auto getHeader = reinterpret_cast<winampVisHeader* (*)()>(
            reinterpret_cast<void*>(GetProcAddress(dll, "winampVisGetHeader")));
        winampVisModule* m = getHeader()->getModule(0);
        m->hwndParent = host;
        m->hDllInstance = dll;
        return m;
    }
};

TEST_F(AboutBox, IsAnOwnedToolWindowThatDisablesItsOwner) {
    ModalWatcher watcher;
    EXPECT_EQ(showBox(), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "About Tessaflare");
    EXPECT_EQ(boxes[0].owner, host);
    EXPECT_FALSE(boxes[0].ownerEnabled);
    EXPECT_TRUE(boxes[0].exStyle & WS_EX_TOOLWINDOW) << "small caption, no taskbar button";
    EXPECT_FALSE(boxes[0].exStyle & WS_EX_APPWINDOW);
    EXPECT_EQ(boxes[0].style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u) << "close is the only button";
    EXPECT_TRUE(IsWindowEnabled(host));
}

TEST_F(AboutBox, EnterAndTheCloseCommandCloseItButEscapeAndAClickDoNot) {
    struct Case {
        const char* name;
        void (*close)(HWND box);
    };
    const Case closers[] = {
        {"Enter", [](HWND b) { PostMessageA(b, WM_KEYDOWN, VK_RETURN, 0x001C0001); }},
        {"close command", [](HWND b) { PostMessageA(b, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"Alt+F4", [](HWND b) { PostMessageA(b, WM_SYSKEYDOWN, VK_F4, 0x203E0001); }},
    };
    for (const Case& c : closers) {
        std::atomic<bool> survivedEscape{false}, survivedClick{false}, closed{false};
        ModalWatcher watcher([&](const SeenBox& box) {
            PostMessageA(box.hwnd, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
            PostMessageA(box.hwnd, WM_KEYUP, VK_ESCAPE, 0xC0010001);
            survivedEscape = stillOpenOnceInputIsHandled(box.hwnd);
            HWND picture = GetWindow(box.hwnd, GW_CHILD);
            PostMessageA(picture, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 40));
            PostMessageA(picture, WM_LBUTTONUP, 0, MAKELPARAM(40, 40));
            PostMessageA(box.hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 40));
            PostMessageA(box.hwnd, WM_LBUTTONUP, 0, MAKELPARAM(40, 40));
            survivedClick = stillOpenOnceInputIsHandled(box.hwnd);
            c.close(box.hwnd);
            closed = closedWithin(box.hwnd, 5000);
            return false; // closed by the case itself, or by stop() if it failed
        });
        EXPECT_EQ(showBox(), 1) << c.name;
        EXPECT_EQ(watcher.stop().size(), 1u) << c.name;
        EXPECT_TRUE(survivedEscape) << c.name;
        EXPECT_TRUE(survivedClick) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_TRUE(IsWindowEnabled(host)) << c.name;
    }
}

TEST_F(AboutBox, ClientAreaIsTheTemplateSizeAndShowsThePictureFromTheCorner) {
    const std::vector<uint32_t> picture = creditsPixels(dll);
    RECT units = {0, 0, 258, 116};
    int width = 0, height = 0;
    std::atomic<int> matched{-1};
    std::vector<uint32_t> shown;
    ModalWatcher watcher([&](const SeenBox& box) {
        // NOTE: Wine's stand-in for "MS Sans Serif" has wider base units than 6 x 13, so its
        // client area is larger than the picture; only the picture's part is compared.
        MapDialogRect(box.hwnd, &units);
        // Give the box time to paint, then compare a grid of points with the picture.
        for (int attempt = 0; attempt < 20 && matched != 1; ++attempt) {
            Sleep(100);
            shown = grabClient(box.hwnd, width, height);
            int same = 1;
            for (int y = 0; y < std::min(height, 189); y += 7)
                for (int x = 0; x < std::min(width, 387); x += 7)
                    same &= shown[static_cast<size_t>(y) * width + x] ==
                            picture[static_cast<size_t>(y) * 387 + x];
            matched = same;
        }
        return true;
    });
    EXPECT_EQ(showBox(), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].client.right, units.right);
    EXPECT_EQ(boxes[0].client.bottom, units.bottom);
    EXPECT_EQ(matched, 1) << "client " << width << " x " << height;
}

TEST_F(AboutBox, ConfigShowsTheBoxThenSavesTheSettings) {
    winampVisModule* m = pluginModule();
    ModalWatcher watcher([&](const SeenBox&) {
        EXPECT_FALSE(fileExists(dir + "plugin.ini")) << "saved only after the box closes";
        return true;
    });
    m->Config(m);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "About Tessaflare");
    EXPECT_EQ(boxes[0].owner, host);
    const std::string ini = readFile(dir + "plugin.ini");
    EXPECT_NE(ini.find("[Tessaflare Build 2]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("screen_h=240"), std::string::npos) << ini;
}

TEST_F(AboutBox, ConfigStillSavesWhenTheBoxCannotAppear) {
    winampVisModule* m = pluginModule();
    m->hDllInstance = GetModuleHandleA(nullptr); // holds no dialog 101
    ModalWatcher watcher;
    m->Config(m);
    EXPECT_TRUE(watcher.stop().empty());
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string ini = exe;
    ini = ini.substr(0, ini.rfind('\\') + 1) + "plugin.ini";
    EXPECT_TRUE(fileExists(ini)) << "the settings go beside the named module";
    DeleteFileA(ini.c_str());
}

} // namespace
