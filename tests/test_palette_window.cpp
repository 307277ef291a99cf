// Catches a palette display that gets no palette, the wrong one, or keeps it after the window goes;
// palette calls with the wrong arguments or order; a pixel format asked for with other fields; a
// device context not released, or released before its GL context; and a pixel-format choice
// that fails without its message. GDI's answers are steered and its calls recorded here.
#include "interpose.h"
#include "modal_watch.h"
#include "window_fixture.h"

#include <GL/gl.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One recorded call: its name and its first two arguments as numbers.
struct Call {
    std::string name;
    uintptr_t a = 0;
    uintptr_t b = 0;
    // EXPECT_EQ on whole call lists relies on this: two calls match only when the name and both
    // numbers agree, so one comparison checks names, arguments, order and count together.
    bool operator==(const Call&) const = default;
};

// GoogleTest prints a mismatched list through this operator and finds it because it shares a
// namespace with Call. The numbers are mostly handles, hence hex; std::dec at the end puts the
// stream back for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << c.name << "(" << std::hex << c.a << ", " << c.b << ")" << std::dec;
}

// How the stand-ins answer; they forward to the system unless told otherwise.
struct Steering {
    bool needPalette = false;
    bool chooseFails = false;
    int setPixelFormatCalls = 0;
    int describeCalls = 0;
    PIXELFORMATDESCRIPTOR requested = {}; // the last format asked of ChoosePixelFormat
    std::vector<Call> calls;              // palette, context and device-context calls in order
} steer;

// The C-style cast is needed because handles are pointers while BOOL is an integer, and neither
// static_cast nor reinterpret_cast accepts both.
template <typename T> uintptr_t n(T v) {
    return (uintptr_t)(v);
}

template <typename Fn> Fn gdi(const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("gdi32.dll"), name)));
}

int WINAPI choosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* pfd) {
    static auto real = gdi<int(WINAPI*)(HDC, const PIXELFORMATDESCRIPTOR*)>("ChoosePixelFormat");
    // Copied by value, because the caller's descriptor may be gone by the time a test reads it.
    // The copy is taken even when the call is steered to fail.
    steer.requested = *pfd;
    // ChoosePixelFormat reports failure by returning 0. In that case the system is not asked.
    return steer.chooseFails ? 0 : real(dc, pfd);
}

BOOL WINAPI setPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    static auto real = gdi<BOOL(WINAPI*)(HDC, int, const PIXELFORMATDESCRIPTOR*)>("SetPixelFormat");
    // Counted before forwarding, so an attempt that the system refuses counts too.
    ++steer.setPixelFormatCalls;
    return real(dc, format, pfd);
}

// The format in force, as an 8-bit display with 3-3-2 colour bits would describe it.
int WINAPI describePixelFormat(HDC dc, int format, UINT size, PIXELFORMATDESCRIPTOR* pfd) {
    static auto real =
        gdi<int(WINAPI*)(HDC, int, UINT, PIXELFORMATDESCRIPTOR*)>("DescribePixelFormat");
    ++steer.describeCalls;
    const int result = real(dc, format, size, pfd);
    // The overwrite has to follow the real call, which would otherwise replace these values. The
    // null check is there because DescribePixelFormat may be called without a descriptor, just to
    // get the highest format index. The layout puts red in bits 0 to 2, green in bits 3 to 5 and
    // blue in bits 6 and 7 of a pixel.
    if (steer.needPalette && pfd) {
        pfd->dwFlags |= PFD_NEED_PALETTE;
        pfd->cColorBits = 8;
        pfd->cRedBits = 3;
        pfd->cRedShift = 0;
        pfd->cGreenBits = 3;
        pfd->cGreenShift = 3;
        pfd->cBlueBits = 2;
        pfd->cBlueShift = 6;
    }
    return result;
}

HPALETTE WINAPI selectPalette(HDC dc, HPALETTE pal, BOOL background) {
    static auto real = gdi<HPALETTE(WINAPI*)(HDC, HPALETTE, BOOL)>("SelectPalette");
    // The two numbers kept are the palette and the background flag; the device context is not
    // recorded here, but RealizePalette below records its own.
    steer.calls.push_back({"SelectPalette", n(pal), n(background)});
    return real(dc, pal, background);
}

UINT WINAPI realizePalette(HDC dc) {
    static auto real = gdi<UINT(WINAPI*)(HDC)>("RealizePalette");
    steer.calls.push_back({"RealizePalette", n(dc), 0});
    return real(dc);
}

BOOL WINAPI unrealizeObject(HGDIOBJ obj) {
    static auto real = gdi<BOOL(WINAPI*)(HGDIOBJ)>("UnrealizeObject");
    steer.calls.push_back({"UnrealizeObject", n(obj), 0});
    return real(obj);
}

int WINAPI releaseDC(HWND hwnd, HDC dc) {
    static auto real = reinterpret_cast<int(WINAPI*)(HWND, HDC)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "ReleaseDC")));
    // ReleaseDC and wglDeleteContext append to the same list as the palette calls, so positions in
    // that list show which came first.
    steer.calls.push_back({"ReleaseDC", n(hwnd), n(dc)});
    return real(hwnd, dc);
}

BOOL WINAPI deleteContext(HGLRC rc) {
    static auto real = reinterpret_cast<BOOL(WINAPI*)(HGLRC)>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("opengl32.dll"), "wglDeleteContext")));
    steer.calls.push_back({"wglDeleteContext", n(rc), 0});
    return real(rc);
}

// The calls recorded with this name.
std::vector<Call> only(const char* name) {
    std::vector<Call> out;
    for (const Call& c : steer.calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

} // namespace

INTERPOSE_IMPORT(ChoosePixelFormat, 8, choosePixelFormat);
INTERPOSE_IMPORT(UnrealizeObject, 4, unrealizeObject);
INTERPOSE_IMPORT(ReleaseDC, 8, releaseDC);
INTERPOSE_IMPORT(wglDeleteContext, 4, deleteContext);
INTERPOSE_IMPORT(SetPixelFormat, 12, setPixelFormat);
INTERPOSE_IMPORT(DescribePixelFormat, 16, describePixelFormat);
INTERPOSE_IMPORT(SelectPalette, 12, selectPalette);
INTERPOSE_IMPORT(RealizePalette, 4, realizePalette);

namespace {

class SteeredWindow : public WindowFixture {
protected:
    void SetUp() override {
        // Cleared before the base set-up, so each test starts with no steering and an empty
        // record.
        steer = {};
        WindowFixture::SetUp();
    }
    void TearDown() override {
        // The base tear-down goes first, so calls it still causes are answered under the test's
        // steering, and what they record is then wiped.
        WindowFixture::TearDown();
        steer = {};
    }
};

TEST_F(SteeredWindow, APaletteFormatGetsTheLayoutsPaletteRealisedAndReleased) {
    steer.needPalette = true;
    ASSERT_EQ(visInit(mod), 0);
    HPALETTE pal = visState.hpalette;
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(GetObjectType(pal), static_cast<DWORD>(OBJ_PAL));
    PALETTEENTRY e[256] = {};
    // The return value is the number of entries copied, so 256 also proves that the palette has
    // its full size.
    ASSERT_EQ(GetPaletteEntries(pal, 0, 256, e), 256u);
    struct Corner {
        int index, r, g, b;
    };
    // An index is split by the 3-3-2 layout and its parts are scaled to 0..255. Index 7 is red 7
    // of 7, 56 is green 7 of 7 and 192 is blue 3 of 3. Index 9 is binary 00 001 001, so red and
    // green are 1 of 7, and 255 / 7 = 36.4 gives 36.
    for (Corner c : {Corner{0, 0, 0, 0}, Corner{7, 255, 0, 0}, Corner{56, 0, 255, 0},
                     Corner{192, 0, 0, 255}, Corner{255, 255, 255, 255}, Corner{9, 36, 36, 0}}) {
        EXPECT_EQ(e[c.index].peRed, c.r) << c.index;
        EXPECT_EQ(e[c.index].peGreen, c.g) << c.index;
        EXPECT_EQ(e[c.index].peBlue, c.b) << c.index;
    }
    // Selected in the foreground and realised at creation (and again when the system asks, on
    // activation).
    const HDC dc = visState.hdc;
    ASSERT_GE(steer.calls.size(), 2u);
    EXPECT_EQ(steer.calls[0], (Call{"SelectPalette", n(pal), FALSE}));
    EXPECT_EQ(steer.calls[1], (Call{"RealizePalette", n(dc), 0}));
    // Equal counts mean that no selection was left unrealised, however often the system asked.
    EXPECT_EQ(only("RealizePalette").size(), only("SelectPalette").size());

    // Another window changing the palette realises it again, unrealised first and selected in
    // the foreground; this window's own change does not.
    pumpMessages();
    const std::vector<Call> again = {{"UnrealizeObject", n(pal), 0},
                                     {"SelectPalette", n(pal), FALSE},
                                     {"RealizePalette", n(dc), 0}};
    struct Message {
        UINT msg;
        WPARAM wParam;
        bool realises;
    };
    // WM_PALETTECHANGED carries in wParam the window that caused the change. A window that
    // realised again in answer to its own change could set off the same message without end, so
    // only the host's handle leads to calls here.
    for (Message m : {Message{WM_PALETTECHANGED, reinterpret_cast<WPARAM>(host), true},
                      Message{WM_PALETTECHANGED, reinterpret_cast<WPARAM>(visState.hwnd), false},
                      Message{WM_QUERYNEWPALETTE, 0, true}}) {
        // Emptied for each message, so the list compared below holds only what this message
        // caused; SendMessageA returns after the window procedure has handled it.
        steer.calls.clear();
        SendMessageA(visState.hwnd, m.msg, m.wParam, 0);
        EXPECT_EQ(steer.calls, m.realises ? again : std::vector<Call>{})
            << "message " << m.msg << ", wParam " << m.wParam;
    }

    visQuit(mod);
    pumpMessages();
    EXPECT_EQ(visState.hpalette, nullptr);
    // The handle saved at the start is needed here, as visState no longer holds it. GetObjectType
    // returns 0 for a handle that names no object.
    EXPECT_EQ(GetObjectType(pal), 0u) << "the palette is deleted with the window";
}

TEST_F(SteeredWindow, TheFormatAskedForIsDoubleBufferedRgbaWithADepthBuffer) {
    ASSERT_EQ(visInit(mod), 0);
    const PIXELFORMATDESCRIPTOR& p = steer.requested;
    // Widening to unsigned makes the BYTE fields print as numbers rather than characters when a
    // check fails.
    struct Field {
        const char* name;
        unsigned got, want;
    };
    // The size of 40 is two WORDs and a DWORD (8), twenty BYTE fields (20) and three DWORD masks
    // (12). Fields expected to be 0 are listed as well, so a stray value in one is caught.
    const Field fields[] = {
        {"nSize", p.nSize, 40},
        {"nVersion", p.nVersion, 1},
        {"dwFlags", p.dwFlags, PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER},
        {"iPixelType", p.iPixelType, PFD_TYPE_RGBA},
        {"cColorBits", p.cColorBits, 16},
        {"cRedBits", p.cRedBits, 0},
        {"cRedShift", p.cRedShift, 0},
        {"cGreenBits", p.cGreenBits, 0},
        {"cGreenShift", p.cGreenShift, 0},
        {"cBlueBits", p.cBlueBits, 0},
        {"cBlueShift", p.cBlueShift, 0},
        {"cAlphaBits", p.cAlphaBits, 0},
        {"cAlphaShift", p.cAlphaShift, 0},
        {"cAccumBits", p.cAccumBits, 0},
        {"cAccumRedBits", p.cAccumRedBits, 0},
        {"cAccumGreenBits", p.cAccumGreenBits, 0},
        {"cAccumBlueBits", p.cAccumBlueBits, 0},
        {"cAccumAlphaBits", p.cAccumAlphaBits, 0},
        {"cDepthBits", p.cDepthBits, 16},
        {"cStencilBits", p.cStencilBits, 0},
        {"cAuxBuffers", p.cAuxBuffers, 0},
        {"iLayerType", static_cast<unsigned>(p.iLayerType), PFD_MAIN_PLANE},
        {"bReserved", p.bReserved, 0},
        {"dwLayerMask", p.dwLayerMask, 0},
        {"dwVisibleMask", p.dwVisibleMask, 0},
        {"dwDamageMask", p.dwDamageMask, 0},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.got, f.want) << f.name;
}

TEST_F(SteeredWindow, TheDeviceContextIsReleasedOnceAfterItsGlContextGoes) {
    // Once when Quit destroys the window, once when the user closes it.
    for (bool byUser : {false, true}) {
        // The second pass starts the plug-in again after the first pass has quit it, in the same
        // process.
        ASSERT_EQ(visInit(mod), 0);
        // The three handles are saved now because the checks below need them after the window is
        // gone.
        const HWND hwnd = visState.hwnd;
        const HDC dc = visState.hdc;
        const HGLRC rc = visState.hglrc;
        // Drops what Init recorded, so the searches below see the closing calls alone.
        steer.calls.clear();
        if (byUser)
            SendMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        // Runs in both passes. After a close by the user it must not release the device context a
        // second time.
        visQuit(mod);
        pumpMessages();
        std::vector<Call> released;
        // Other device contexts may be released meanwhile, so only calls with this one count.
        // Comparing with a one-element list then checks both the number of releases and the window
        // passed.
        for (const Call& c : only("ReleaseDC"))
            if (c.b == n(dc))
                released.push_back(c);
        EXPECT_EQ(released, (std::vector<Call>{{"ReleaseDC", n(hwnd), n(dc)}}))
            << (byUser ? "closed by the user" : "Quit");
        // Gives the position of the first matching call, or the list's size when there is none. A
        // missing wglDeleteContext therefore fails the less-than check; a missing ReleaseDC has
        // already failed the check above.
        const auto at = [&](const Call& c) {
            return std::find(steer.calls.begin(), steer.calls.end(), c) - steer.calls.begin();
        };
        EXPECT_LT(at({"wglDeleteContext", n(rc), 0}), at({"ReleaseDC", n(hwnd), n(dc)}))
            << "the GL context goes before its device context";
    }
}

TEST_F(SteeredWindow, ATrueColourFormatLeavesThePaletteMessagesToTheSystem) {
    ASSERT_EQ(visInit(mod), 0);
    EXPECT_EQ(visState.hpalette, nullptr);
    EXPECT_EQ(only("SelectPalette").size(), 0u);
    SendMessageA(visState.hwnd, WM_PALETTECHANGED, reinterpret_cast<WPARAM>(host), 0);
    SendMessageA(visState.hwnd, WM_QUERYNEWPALETTE, 0, 0);
    EXPECT_EQ(only("RealizePalette").size(), 0u);
}

TEST_F(SteeredWindow, AFormatThatCannotBeChosenShowsItsBoxAndGoesNoFurther) {
    steer.chooseFails = true;
    // Set up before visInit, because a modal box keeps that call from returning until the box is
    // closed.
    ModalWatcher watcher;
    EXPECT_EQ(visInit(mod), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_TRUE(oneErrorBox(boxes, "ChoosePixelFormat failed", true));
    // Neither the host nor null: the owner is a third window, which existed when the box opened
    // and is gone by the checks below.
    EXPECT_NE(boxes[0].owner, host) << "owned by the window being created";
    EXPECT_NE(boxes[0].owner, nullptr);
    EXPECT_EQ(steer.setPixelFormatCalls, 0);
    EXPECT_EQ(steer.describeCalls, 0) << "no palette set-up";
    EXPECT_EQ(visState.hglrc, nullptr) << "no GL context";
    EXPECT_EQ(visState.hwnd, nullptr);
    EXPECT_FALSE(classRegistered());

    // Same process and same module record as the failed attempt, so anything the failure left
    // behind would show here.
    steer.chooseFails = false;
    EXPECT_EQ(visInit(mod), 0) << "a later Init can try again";
}

} // namespace
