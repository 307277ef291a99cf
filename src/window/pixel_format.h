// The device context's OpenGL pixel format and, where the format needs one, its palette.
#pragma once

#include <windows.h>

// Chooses and sets the double-buffered RGBA format. On failure it shows its error message,
// owned by the window being created, and returns false.
bool setupPixelFormat(HDC hdc);

// Builds the logical palette for a format's colour layout, from the C heap (release with free),
// or returns null when the layout has no sound palette or the buffer cannot be had.
LOGPALETTE* buildLogPalette(const PIXELFORMATDESCRIPTOR& pfd);

// Gives hdc a realised palette in visState.hpalette when its format needs one.
void setupPalette(HDC hdc);

// Selects and realises visState.hpalette into visState.hdc again.
void realizeVisPalette();
