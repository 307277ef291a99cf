// Catches a window opened, resized, closed or torn down other than the host and the user expect.
#include "checks.h"
#include "modal_watch.h"
#include "window_fixture.h"

#include <GL/gl.h>

namespace {

// Drives the plug-in's Init, Render and Quit on real windows and checks what a host can observe:
// styles and place, class attributes, the GL context, settings kept across a restart, quit
// messages and error boxes. The tests find the live handles in visState and copy those they need
// afterwards, since closing the window nulls them. Failures are forced by two hooks on the test's
// own thread, steered by one shared action, while a ModalWatcher collects the boxes that appear.
class VisWindow : public WindowFixture {};

TEST_F(VisWindow, OpensWithTheDefaultsAndDrawsAFrame) {
    ASSERT_EQ(visInit(mod), 0);
    HWND w = visState.hwnd;
    ASSERT_TRUE(IsWindow(w));
    RECT r = outerRect();
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.right - r.left, 320);
    EXPECT_EQ(r.bottom - r.top, 240);

    char text[64] = {};
    GetClassNameA(w, text, sizeof text);
    EXPECT_STREQ(text, "Tessaflare Build 2");
    GetWindowTextA(w, text, sizeof text);
    EXPECT_STREQ(text, "Tessaflare Build 2");
    const DWORD style = static_cast<DWORD>(GetWindowLongA(w, GWL_STYLE));
    const DWORD wanted = WS_VISIBLE | WS_SYSMENU | WS_THICKFRAME;
    // Compares the whole mask, since a plain non-zero test would pass with just one of the three
    // bits set.
    EXPECT_EQ(style & wanted, wanted);
    EXPECT_EQ(style & (WS_POPUP | WS_CHILD | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongA(w, GWL_EXSTYLE));
    EXPECT_EQ(exStyle & 0x00040080u, 0x00040080u);
    EXPECT_EQ(GetWindow(w, GW_OWNER), host);
    // A LONG holds a whole pointer only in a 32-bit build, and this comparison depends on that.
    EXPECT_EQ(GetWindowLongA(w, GWL_USERDATA), reinterpret_cast<LONG>(mod));

    EXPECT_EQ(wglGetCurrentContext(), visState.hglrc);
    RECT client;
    // A client rectangle starts at 0,0, so right and bottom are the width and height themselves.
    GetClientRect(w, &client);
    EXPECT_EQ(visState.clientWidth, client.right);
    EXPECT_EQ(visState.clientHeight, client.bottom);

    // Silence shows white; a loud spectrum (sum 975) leaves only the black background.
    for (int sum : {0, 975}) {
        setSampledSum(mod, sum);
        EXPECT_EQ(mod->Render(mod), 0);
        // The check below reads the screen, so the drawing has to be finished and the window's
        // messages handled first.
        glFinish();
        pumpMessages();
        EXPECT_TRUE(windowShowsOnly(w, sum ? 0 : 0xFFFFFF)) << "sum " << sum;
    }
}

TEST_F(VisWindow, TheClassSavesBitsWithACrossCursorWhiteBackgroundAndTheStandardIcon) {
    ASSERT_EQ(visInit(mod), 0);
    const HWND w = visState.hwnd;
    struct Field {
        const char* name;
        ULONG_PTR got, want;
    };
    // Handles, style bits and byte counts all go in as ULONG_PTR, so one loop can compare them and
    // name each row that differs. The two extra-byte counts share a row, as a wanted sum of 0
    // covers both.
    const Field fields[] = {
        {"style", GetClassLongPtrA(w, GCL_STYLE), CS_SAVEBITS},
        {"cursor", GetClassLongPtrA(w, GCLP_HCURSOR),
         reinterpret_cast<ULONG_PTR>(LoadCursorA(nullptr, IDC_CROSS))},
        {"background", GetClassLongPtrA(w, GCLP_HBRBACKGROUND),
         reinterpret_cast<ULONG_PTR>(GetStockObject(WHITE_BRUSH))},
        {"icon", GetClassLongPtrA(w, GCLP_HICON),
         reinterpret_cast<ULONG_PTR>(LoadIconA(nullptr, IDI_APPLICATION))},
        {"small icon", GetClassLongPtrA(w, GCLP_HICONSM),
         reinterpret_cast<ULONG_PTR>(LoadIconA(nullptr, IDI_APPLICATION))},
        {"instance", GetClassLongPtrA(w, GCLP_HMODULE), reinterpret_cast<ULONG_PTR>(dll)},
        {"extra bytes", GetClassLongPtrA(w, GCL_CBCLSEXTRA) + GetClassLongPtrA(w, GCL_CBWNDEXTRA),
         0},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.got, f.want) << f.name;
}

TEST_F(VisWindow, ResizeIsRecordedAndRememberedButAMoveIsNot) {
    ASSERT_EQ(visInit(mod), 0);
    // The flags decide which numbers count: here 0,0 is ignored and only the size changes, in the
    // next call only the position does.
    SetWindowPos(visState.hwnd, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(visState.hwnd, nullptr, 110, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    pumpMessages();
    RECT client;
    GetClientRect(visState.hwnd, &client);
    EXPECT_EQ(visState.clientWidth, client.right);
    EXPECT_EQ(visState.clientHeight, client.bottom);
    // The viewport has to match the client area, which is smaller than the 400 by 300 outer size
    // because of the frame and caption.
    GLint vp[4] = {};
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[0], 0);
    EXPECT_EQ(vp[1], 0);
    EXPECT_EQ(vp[2], client.right);
    EXPECT_EQ(vp[3], client.bottom);
    EXPECT_EQ(windowSettings.screen_w, 400);
    EXPECT_EQ(windowSettings.screen_h, 300);
    // The window now stands at 110, yet the stored position stays 50: only the size is remembered.
    EXPECT_EQ(windowSettings.screen_x, 50);

    // Quit writes the settings file, so it has to come before the variables are put back to their
    // defaults; the 400 by 300 checked below can then come from nowhere else.
    visQuit(mod);
    pumpMessages();
    windowSettings = {50, 50, 320, 240}; // as in a fresh process: only the file remembers
    ASSERT_EQ(visInit(mod), 0);
    RECT r = outerRect();
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.right - r.left, 400);
    EXPECT_EQ(r.bottom - r.top, 300);
}

TEST_F(VisWindow, ClosingFromTheSystemMenuPostsOneQuitAndReleasesTheSurface) {
    ASSERT_EQ(visInit(mod), 0);
    pumpMessages();
    HWND w = visState.hwnd;
    HGLRC rc = visState.hglrc;
    // SendMessage returns only after the close has been handled, so the pump below just has to
    // collect the quit message that it posted.
    SendMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    // Starts at -1, so that a quit message that never came can't pass for one with exit code 0.
    int code = -1;
    EXPECT_EQ(pumpMessages(&code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(visState.hwnd, nullptr);
    EXPECT_EQ(visState.hdc, nullptr);
    EXPECT_EQ(visState.hglrc, nullptr);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_FALSE(wglDeleteContext(rc)) << "the context is already deleted";

    // The angle stands in for a drawn frame: Render still returns 0 without a window but must
    // leave it unchanged.
    const float angle = visState.spinAngle;
    EXPECT_EQ(mod->Render(mod), 0);
    EXPECT_EQ(visState.spinAngle, angle) << "no frame without a window";
    EXPECT_TRUE(classRegistered());
    EXPECT_FALSE(fileExists(iniPath()));

    // Closing the window leaves the class registered and the settings unwritten. Quit does both
    // jobs later, even with no window left, and must not post a second quit message.
    visQuit(mod);
    EXPECT_EQ(pumpMessages(), 0) << "the window was already gone";
    EXPECT_FALSE(classRegistered());
    EXPECT_TRUE(fileExists(iniPath()));
}

TEST_F(VisWindow, QuitOnAnOpenWindowPostsOneQuitAndUnregisters) {
    ASSERT_EQ(visInit(mod), 0);
    pumpMessages();
    HWND w = visState.hwnd;
    visQuit(mod);
    int code = -1;
    EXPECT_EQ(pumpMessages(&code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(classRegistered());
    EXPECT_TRUE(fileExists(iniPath()));
    // A new cycle works after it.
    ASSERT_EQ(visInit(mod), 0);
    EXPECT_TRUE(IsWindow(visState.hwnd));
}

TEST_F(VisWindow, SecondInitWhileOpenFailsAtRegistrationWithOneBox) {
    ASSERT_EQ(visInit(mod), 0);
    HWND w = visState.hwnd;
    // Has to be running before visInit, because a modal box holds up this thread until it is
    // closed.
    ModalWatcher watcher;
    EXPECT_EQ(visInit(mod), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_TRUE(oneErrorBox(boxes, "Error registering window class", false));
    EXPECT_EQ(boxes[0].owner, host);
    // The failed call must leave the first window and its current context as they were, not
    // overwrite or release them.
    EXPECT_EQ(visState.hwnd, w);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_EQ(wglGetCurrentContext(), visState.hglrc);
}

// Hooks that act on the plug-in's window before its creation message runs.
enum class HookAction { None, BlockCreation, TakeThePixelFormat };
// Globals, because Windows calls a hook as a plain function and passes it no pointer of the test's
// own.
HookAction hookAction = HookAction::None;
HWND hookedWindow = nullptr;

// The hooks see every window created on the thread, error boxes included, so the class name picks
// out the plug-in's. If the name can't be read, the zeroed buffer stays empty and doesn't match.
bool isVisWindow(HWND w) {
    char cls[64] = {};
    GetClassNameA(w, cls, sizeof cls);
    return lstrcmpA(cls, kVisClassName) == 0;
}

LRESULT CALLBACK cbtHook(int code, WPARAM wParam, LPARAM lParam) {
    HWND w = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_CREATEWND && isVisWindow(w)) {
        // Noted for either action: the pixel format test later compares it with the owner of the
        // error box. A non-zero return below makes CreateWindowEx destroy the window and return
        // null.
        hookedWindow = w;
        if (hookAction == HookAction::BlockCreation)
            return 1;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Gives the window, just before WM_CREATE, a format other than the one the plug-in will choose.
// NOTE: Wine cannot set a pixel format from the CBT hook, before the window has its X drawable.
LRESULT CALLBACK callWndProcHook(int code, WPARAM wParam, LPARAM lParam) {
    const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lParam);
    // This hook runs before the window procedure receives the message, so the format is in place
    // when the plug-in handles WM_CREATE. The code is tested first, since lParam is only
    // meaningful for HC_ACTION.
    if (code == HC_ACTION && msg->message == WM_CREATE && isVisWindow(msg->hwnd) &&
        hookAction == HookAction::TakeThePixelFormat) {
        HDC dc = GetDC(msg->hwnd);
        PIXELFORMATDESCRIPTOR pfd = {};
        pfd.nSize = sizeof pfd;
        pfd.nVersion = 1;
        pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
        pfd.cColorBits = 16;
        pfd.cDepthBits = 16;
        const int chosen = ChoosePixelFormat(dc, &pfd);
        // With no descriptor to fill, the call just returns the highest format index. Indexes
        // start at 1, hence the loop's bounds.
        const int count = DescribePixelFormat(dc, 1, sizeof pfd, nullptr);
        for (int f = 1; f <= count; ++f) {
            PIXELFORMATDESCRIPTOR d = {};
            DescribePixelFormat(dc, f, sizeof d, &d);
            const DWORD need = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
            // A window's pixel format can be set only once, so taking any format but chosen makes
            // the plug-in's later SetPixelFormat fail. The call comes last in the condition, so it
            // is tried only on suitable formats, and the loop moves on when one is refused.
            if (f != chosen && (d.dwFlags & need) == need && SetPixelFormat(dc, f, &d))
                break;
        }
        // Releasing the device context doesn't undo the format, which belongs to the window.
        ReleaseDC(msg->hwnd, dc);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Installs the hooks on request and removes them in TearDown, so no later test runs with them.
class HookedWindow : public VisWindow {
protected:
    void hook(HookAction action) {
        // Set before the hooks go in, so they never run with an action left from an earlier test.
        hookAction = action;
        hookedWindow = nullptr;
        cbt = SetWindowsHookExA(WH_CBT, cbtHook, nullptr, GetCurrentThreadId());
        callWndProc =
            SetWindowsHookExA(WH_CALLWNDPROC, callWndProcHook, nullptr, GetCurrentThreadId());
        ASSERT_NE(cbt, nullptr);
        ASSERT_NE(callWndProc, nullptr);
    }
    void TearDown() override {
        // Unhooks before the base class closes the window. Either handle is null if hook() was not
        // called or could not install it.
        if (cbt)
            UnhookWindowsHookEx(cbt);
        if (callWndProc)
            UnhookWindowsHookEx(callWndProc);
        VisWindow::TearDown();
    }
    HHOOK cbt = nullptr;
    HHOOK callWndProc = nullptr;
};

TEST_F(HookedWindow, FailedCreationShowsOneBoxAndUnregistersTheClass) {
    hook(HookAction::BlockCreation);
    ModalWatcher watcher;
    EXPECT_EQ(visInit(mod), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_TRUE(oneErrorBox(boxes, "Error creating window", false));
    EXPECT_EQ(boxes[0].owner, host);
    EXPECT_EQ(visState.hwnd, nullptr);
    // A class left registered here would make the next Init fail at registration, as a second Init
    // on an open window does.
    EXPECT_FALSE(classRegistered());

    // The hooks stay installed but now just pass everything on, so the retry runs under the same
    // conditions.
    hookAction = HookAction::None;
    EXPECT_EQ(visInit(mod), 0) << "a later Init can try again";
}

TEST_F(HookedWindow, PixelFormatFailureShowsItsBoxAndInitFailsInsteadOfExiting) {
    hook(HookAction::TakeThePixelFormat);
    ModalWatcher watcher;
    EXPECT_EQ(visInit(mod), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_TRUE(oneErrorBox(boxes, "SetPixelFormat failed", true))
        << "no second box after the pixel format's own";
    // Without this, a null owner would equal a null hookedWindow and the next check would prove
    // nothing.
    ASSERT_NE(hookedWindow, nullptr);
    EXPECT_EQ(boxes[0].owner, hookedWindow) << "owned by the window being created";
    EXPECT_EQ(visState.hwnd, nullptr);
    EXPECT_EQ(visState.hdc, nullptr);
    EXPECT_EQ(visState.hglrc, nullptr);
    EXPECT_FALSE(classRegistered());

    hookAction = HookAction::None;
    EXPECT_EQ(visInit(mod), 0) << "a later Init can try again";
}

} // namespace
