// The plug-in's window as the host handles it: found, sized, and kept where it can be read.
#pragma once

#include <windows.h>

// The plug-in's window: the visible window of this thread that the host's window owns.
HWND findPluginWindow(HWND host);

// Gives a window of this thread a client area of width x height, whatever its frame; returns
// its outer size before.
SIZE sizeClient(HWND hwnd, int width, int height);

// Moves the plug-in's window onto the screen where it is not, and the host's window beside it
// where the two overlap, so that what is read from the screen is the plug-in's picture.
void keepWindowsInView(HWND host, HWND window);
