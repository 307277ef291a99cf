// Catches a palette display that gets no palette, the wrong one, or keeps it after the window goes,
// and a pixel-format choice that fails without its message. GDI's answers are steered here.
#include "interpose.h"
#include "modal_watch.h"
#include "window_fixture.h"

#include <GL/gl.h>

namespace {

// How the stand-ins answer; they forward to GDI unless told otherwise.
struct Steering {
    bool needPalette = false;
    bool chooseFails = false;
    int setPixelFormatCalls = 0;
    int describeCalls = 0;
    int selectPaletteCalls = 0;
    int realizeCalls = 0;
} steer;

template <typename Fn> Fn gdi(const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("gdi32.dll"), name)));
}

int WINAPI choosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* pfd) {
    static auto real = gdi<int(WINAPI*)(HDC, const PIXELFORMATDESCRIPTOR*)>("ChoosePixelFormat");
    return steer.chooseFails ? 0 : real(dc, pfd);
}

BOOL WINAPI setPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    static auto real = gdi<BOOL(WINAPI*)(HDC, int, const PIXELFORMATDESCRIPTOR*)>("SetPixelFormat");
    ++steer.setPixelFormatCalls;
    return real(dc, format, pfd);
}

// The format in force, as an 8-bit display with 3-3-2 colour bits would describe it.
int WINAPI describePixelFormat(HDC dc, int format, UINT size, PIXELFORMATDESCRIPTOR* pfd) {
    static auto real =
        gdi<int(WINAPI*)(HDC, int, UINT, PIXELFORMATDESCRIPTOR*)>("DescribePixelFormat");
    ++steer.describeCalls;
    const int result = real(dc, format, size, pfd);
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
    ++steer.selectPaletteCalls;
    return real(dc, pal, background);
}

UINT WINAPI realizePalette(HDC dc) {
    static auto real = gdi<UINT(WINAPI*)(HDC)>("RealizePalette");
    ++steer.realizeCalls;
    return real(dc);
}

} // namespace

INTERPOSE_IMPORT(ChoosePixelFormat, 8, choosePixelFormat);
INTERPOSE_IMPORT(SetPixelFormat, 12, setPixelFormat);
INTERPOSE_IMPORT(DescribePixelFormat, 16, describePixelFormat);
INTERPOSE_IMPORT(SelectPalette, 12, selectPalette);
INTERPOSE_IMPORT(RealizePalette, 4, realizePalette);

namespace {

class SteeredWindow : public WindowFixture {
protected:
    void SetUp() override {
        steer = {};
        WindowFixture::SetUp();
    }
    void TearDown() override {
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
    ASSERT_EQ(GetPaletteEntries(pal, 0, 256, e), 256u);
    struct Corner {
        int index, r, g, b;
    };
    for (Corner c : {Corner{0, 0, 0, 0}, Corner{7, 255, 0, 0}, Corner{56, 0, 255, 0},
                     Corner{192, 0, 0, 255}, Corner{255, 255, 255, 255}, Corner{9, 36, 36, 0}}) {
        EXPECT_EQ(e[c.index].peRed, c.r) << c.index;
        EXPECT_EQ(e[c.index].peGreen, c.g) << c.index;
        EXPECT_EQ(e[c.index].peBlue, c.b) << c.index;
    }
    // Selected and realised at creation (and again when the system asks, on activation).
    EXPECT_GE(steer.selectPaletteCalls, 1);
    EXPECT_EQ(steer.realizeCalls, steer.selectPaletteCalls);

    // Another window changing the palette realises it again; this window's own change does not.
    pumpMessages();
    const int realized = steer.realizeCalls;
    SendMessageA(visState.hwnd, WM_PALETTECHANGED, reinterpret_cast<WPARAM>(host), 0);
    EXPECT_EQ(steer.realizeCalls, realized + 1);
    SendMessageA(visState.hwnd, WM_PALETTECHANGED, reinterpret_cast<WPARAM>(visState.hwnd), 0);
    EXPECT_EQ(steer.realizeCalls, realized + 1);
    SendMessageA(visState.hwnd, WM_QUERYNEWPALETTE, 0, 0);
    EXPECT_EQ(steer.realizeCalls, realized + 2);

    visQuit(mod);
    pumpMessages();
    EXPECT_EQ(visState.hpalette, nullptr);
    EXPECT_EQ(GetObjectType(pal), 0u) << "the palette is deleted with the window";
}

TEST_F(SteeredWindow, ATrueColourFormatLeavesThePaletteMessagesToTheSystem) {
    ASSERT_EQ(visInit(mod), 0);
    EXPECT_EQ(visState.hpalette, nullptr);
    EXPECT_EQ(steer.selectPaletteCalls, 0);
    SendMessageA(visState.hwnd, WM_PALETTECHANGED, reinterpret_cast<WPARAM>(host), 0);
    SendMessageA(visState.hwnd, WM_QUERYNEWPALETTE, 0, 0);
    EXPECT_EQ(steer.realizeCalls, 0);
}

TEST_F(SteeredWindow, AFormatThatCannotBeChosenShowsItsBoxAndGoesNoFurther) {
    steer.chooseFails = true;
    ModalWatcher watcher;
    EXPECT_EQ(visInit(mod), 1);
    std::vector<SeenBox> boxes = watcher.stop();
    ASSERT_TRUE(oneErrorBox(boxes, "ChoosePixelFormat failed", true));
    EXPECT_NE(boxes[0].owner, host) << "owned by the window being created";
    EXPECT_NE(boxes[0].owner, nullptr);
    EXPECT_EQ(steer.setPixelFormatCalls, 0);
    EXPECT_EQ(steer.describeCalls, 0) << "no palette set-up";
    EXPECT_EQ(visState.hglrc, nullptr) << "no GL context";
    EXPECT_EQ(visState.hwnd, nullptr);
    EXPECT_FALSE(classRegistered());

    steer.chooseFails = false;
    EXPECT_EQ(visInit(mod), 0) << "a later Init can try again";
}

} // namespace
