// Pixel-format choice and the palette that matches the format's red, green and blue bits.
#include "pixel_format.h"

#include "state/vis_state.h"

#include <cstdlib>

namespace {

// setupPixelFormat has to come first, because setupPalette works from the format the device
// context already holds. When that format needs a palette, each colour index is expanded into a
// red, green and blue entry and the handle is kept in visState. realizeVisPalette reuses that
// handle when the window's palette messages arrive.
bool reportFailure(HDC hdc, const char* text) {
    MessageBoxA(WindowFromDC(hdc), text, "Error", MB_ICONERROR);
    return false;
}

// Cuts one channel's bits out of the index and stretches them to 0..255: 3 bits at shift 0 turn
// index 5 into 5 * 255 / 7 = 182. Zero bits would make the mask a zero divisor.
BYTE paletteLevel(int index, int shift, int bits) {
    const int mask = (1 << bits) - 1;
    return static_cast<BYTE>(((index >> shift) & mask) * 255 / mask);
}

} // namespace

bool setupPixelFormat(HDC hdc) {
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 16;
    pfd.cDepthBits = 16;
    pfd.iLayerType = PFD_MAIN_PLANE;

    const int format = ChoosePixelFormat(hdc, &pfd);
    if (format == 0)
        return reportFailure(hdc, "ChoosePixelFormat failed");
    if (SetPixelFormat(hdc, format, &pfd) != TRUE)
        return reportFailure(hdc, "SetPixelFormat failed");
    return true;
}

LOGPALETTE* buildLogPalette(const PIXELFORMATDESCRIPTOR& pfd) {
    // The entry count must fit palNumEntries, and each channel's levels divide by its mask.
    if (pfd.cColorBits > 15 || pfd.cRedBits == 0 || pfd.cGreenBits == 0 || pfd.cBlueBits == 0)
        return nullptr;
    const int n = 1 << pfd.cColorBits;
    // LOGPALETTE already contains one entry, hence n - 1 more.
    auto* pal =
        static_cast<LOGPALETTE*>(std::malloc(sizeof(LOGPALETTE) + (n - 1) * sizeof(PALETTEENTRY)));
    if (!pal)
        return nullptr;
    pal->palVersion = 0x300;
    pal->palNumEntries = static_cast<WORD>(n);
    for (int i = 0; i < n; ++i) {
        PALETTEENTRY& e = pal->palPalEntry[i];
        e.peRed = paletteLevel(i, pfd.cRedShift, pfd.cRedBits);
        e.peGreen = paletteLevel(i, pfd.cGreenShift, pfd.cGreenBits);
        e.peBlue = paletteLevel(i, pfd.cBlueShift, pfd.cBlueBits);
        e.peFlags = 0;
    }
    return pal;
}

void setupPalette(HDC hdc) {
    PIXELFORMATDESCRIPTOR pfd = {};
    // The chosen format is only the closest match to the request, so its actual bits and shifts
    // are read back.
    DescribePixelFormat(hdc, GetPixelFormat(hdc), sizeof pfd, &pfd);
    if (!(pfd.dwFlags & PFD_NEED_PALETTE))
        return;

    LOGPALETTE* pal = buildLogPalette(pfd);
    if (!pal)
        return;
    visState.hpalette = CreatePalette(pal);
    // CreatePalette has copied the entries by now.
    std::free(pal);
    if (visState.hpalette) {
        SelectPalette(hdc, visState.hpalette, FALSE);
        RealizePalette(hdc);
    }
}

void realizeVisPalette() {
    // Makes the next RealizePalette map the whole palette afresh.
    UnrealizeObject(visState.hpalette);
    SelectPalette(visState.hdc, visState.hpalette, FALSE);
    RealizePalette(visState.hdc);
}
