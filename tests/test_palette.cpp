// Catches a palette that does not match the format's channel layout, or one built where none can
// be.
#include "gl_window.h"
#include "state/vis_state.h"
#include "window/pixel_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Takes each channel's bit count and shift, in the order red, green, blue. The parameters are int
// so that the tables below need no casts; the values must fit a byte.
PIXELFORMATDESCRIPTOR layout(int colorBits, int r, int rs, int g, int gs, int b, int bs) {
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.dwFlags = PFD_NEED_PALETTE;
    pfd.cColorBits = static_cast<BYTE>(colorBits);
    pfd.cRedBits = static_cast<BYTE>(r);
    pfd.cRedShift = static_cast<BYTE>(rs);
    pfd.cGreenBits = static_cast<BYTE>(g);
    pfd.cGreenShift = static_cast<BYTE>(gs);
    pfd.cBlueBits = static_cast<BYTE>(b);
    pfd.cBlueShift = static_cast<BYTE>(bs);
    return pfd;
}

TEST(Palette, EightBitLayoutGivesTheWorkedEntries) {
    // Red takes bits 0 to 2, green 3 to 5 and blue 6 and 7.
    LOGPALETTE* pal = buildLogPalette(layout(8, 3, 0, 3, 3, 2, 6));
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal->palVersion, 0x300);
    ASSERT_EQ(pal->palNumEntries, 256);
    // Each level is scaled to 0 to 255 and cut to a whole number: level 2 of 7 gives 510 / 7 =
    // 72.86, so 72. Blue has four levels, 85 apart.
    const int rg[8] = {0, 36, 72, 109, 145, 182, 218, 255};
    const int b[4] = {0, 85, 170, 255};
    for (int i = 0; i < 256; ++i) {
        const PALETTEENTRY& e = pal->palPalEntry[i];
        // Entry 193 is binary 11000001: red level 1 gives 36, green level 0 gives 0 and blue level
        // 3 gives 255.
        ASSERT_EQ(e.peRed, rg[i & 7]) << i;
        ASSERT_EQ(e.peGreen, rg[(i >> 3) & 7]) << i;
        ASSERT_EQ(e.peBlue, b[i >> 6]) << i;
        ASSERT_EQ(e.peFlags, 0) << i;
    }
    struct Corner {
        int index, r, g, b;
    };
    // These entries have channels either empty or full: 7 fills red's three bits, 56 is 7 << 3 for
    // green and 192 is 3 << 6 for blue.
    for (Corner c : {Corner{0, 0, 0, 0}, Corner{7, 255, 0, 0}, Corner{56, 0, 255, 0},
                     Corner{192, 0, 0, 255}, Corner{255, 255, 255, 255}}) {
        const PALETTEENTRY& e = pal->palPalEntry[c.index];
        EXPECT_EQ(e.peRed, c.r) << c.index;
        EXPECT_EQ(e.peGreen, c.g) << c.index;
        EXPECT_EQ(e.peBlue, c.b) << c.index;
    }
    // The caller owns the palette and releases it with free.
    std::free(pal);
}

TEST(Palette, LayoutsWithoutASoundPaletteGiveNone) {
    // palNumEntries is a 16-bit count, so it ends at 65535, one short of the 65536 entries that 16
    // colour bits need.
    const PIXELFORMATDESCRIPTOR cases[] = {
        layout(16, 5, 0, 6, 5, 5, 11), // more entries than palNumEntries holds
        layout(24, 8, 0, 8, 8, 8, 16), layout(8, 0, 0, 4, 0, 4, 4), // a channel without bits
        layout(8, 4, 0, 0, 0, 4, 4),   layout(8, 4, 0, 4, 4, 0, 0),
    };
    for (const PIXELFORMATDESCRIPTOR& pfd : cases)
        EXPECT_EQ(buildLogPalette(pfd), nullptr)
            << int(pfd.cColorBits) << " bits, " << int(pfd.cRedBits) << "/" << int(pfd.cGreenBits)
            << "/" << int(pfd.cBlueBits);
}

TEST(Palette, FifteenBitLayoutStillFits) {
    // 2 to the 15th is 32768 entries, which the 16-bit count still holds. Blue is in the low five
    // bits here, so entry 31 is full blue without red.
    LOGPALETTE* pal = buildLogPalette(layout(15, 5, 10, 5, 5, 5, 0));
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal->palNumEntries, 32768);
    EXPECT_EQ(pal->palPalEntry[32767].peRed, 255);
    EXPECT_EQ(pal->palPalEntry[31].peBlue, 255);
    EXPECT_EQ(pal->palPalEntry[31].peRed, 0);
    std::free(pal);
}

TEST(Palette, TrueColourFormatLeavesThePaletteAlone) {
    GlWindow w = openGlWindow(700, 20, 64, 64);
    PIXELFORMATDESCRIPTOR pfd = {};
    DescribePixelFormat(w.hdc, GetPixelFormat(w.hdc), sizeof pfd, &pfd);
    // On a display that does need a palette the rest of the test would not apply, so it stops
    // here.
    ASSERT_FALSE(pfd.dwFlags & PFD_NEED_PALETTE) << "this display needs a palette";
    EXPECT_TRUE(pfd.dwFlags & PFD_DOUBLEBUFFER);
    EXPECT_TRUE(pfd.dwFlags & PFD_SUPPORT_OPENGL);
    EXPECT_GE(pfd.cDepthBits, 16);
    // The value is a marker and not a real handle; if setupPalette stored or cleared a palette,
    // the comparison below would show it.
    visState.hpalette = reinterpret_cast<HPALETTE>(0x4321);
    setupPalette(w.hdc);
    EXPECT_EQ(visState.hpalette, reinterpret_cast<HPALETTE>(0x4321));
    // visState is shared, so the marker is removed before any other code could take it for a
    // palette.
    visState.hpalette = nullptr;
    closeGlWindow(w);
}

} // namespace
