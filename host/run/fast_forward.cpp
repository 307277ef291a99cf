// Frames drawn for the plug-in's state alone, before a run's first output.
#include "run/fast_forward.h"

#include "plugin/plugin_window.h"

void FastForward::start(HWND window) {
    if (from_ < 2 || !window)
        return; // frame 0, or frame 0 alone passed over, is drawn at the run's size
    RECT c;
    GetClientRect(window, &c);
    size_ = {c.right, c.bottom};
    window_ = window;
    sizeClient(window, 1, 1); // the system keeps it at its smallest
}

bool FastForward::passes(long long frame) {
    if (frame >= from_)
        return false;
    if (window_ && frame == from_ - 1) {
        sizeClient(window_, size_.cx, size_.cy);
        window_ = nullptr;
    }
    return true;
}
