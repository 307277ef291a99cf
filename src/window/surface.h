// The window's drawing surface: device context, pixel format, palette and GL context.
#pragma once

#include <windows.h>

// Builds the surface for a window being created and sets up the scene; false when the pixel
// format failed (its message has been shown and nothing is left held).
bool createSurface(HWND hwnd);

// Releases what createSurface took, in reverse order, clearing each handle.
void releaseSurface(HWND hwnd);
