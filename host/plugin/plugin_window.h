// The plug-in's window as the host handles it: found, sized, and kept where it can be read.
#pragma once

#include <windows.h>

// The plug-in's window: the visible window of this thread that the host's window owns.
HWND findPluginWindow(HWND host);

// Gives a window of this thread a client area of width x height, whatever its frame; returns
// its outer size before.
SIZE sizeClient(HWND hwnd, int width, int height);

// The plug-in's window held at the client size a run asks for, and given back the outer size it
// had before once the run is done.
class WindowSize {
public:
    // Gives window a client area of width x height. False when the system keeps the window
    // larger than that: it is then at its smallest, whose client size is `smallest`.
    bool hold(HWND window, int width, int height, SIZE& smallest);

    // Puts the window back to the outer size it had, if it was resized and still stands.
    void restore();

    bool resized() const {
        return resized_;
    }

private:
    HWND window_ = nullptr;
    SIZE before_ = {};
    bool resized_ = false;
};

// Moves the plug-in's window onto the screen where it is not, and the host's window beside it
// where the two overlap, so that what is read from the screen is the plug-in's picture.
void keepWindowsInView(HWND host, HWND window);
