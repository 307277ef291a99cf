// A run that begins its outputs at a later frame: the frames before it drawn, unseen, at the
// window's smallest, so that one export can be split over several processes.
#pragma once

#include <windows.h>

// The plug-in keeps only what each Render makes of the frame's sound bytes from one frame to
// the next, and the window's size after Init sets only its viewport: drawing frames 0..N-1 with
// no output brings it to frame N as a run from frame 0 has it. They are drawn at the window's
// smallest, where they cost least; the window is given its run's size back before frame N-1,
// which settles the new size (the first frame after a resize still shows the old one).
class FastForward {
public:
    explicit FastForward(long long from) : from_(from) {}

    // The window at the run's size: made its smallest while frames are to be passed over.
    void start(HWND window);

    // Before frame's Render: true when the frame is drawn for the plug-in's state alone, with
    // no output. Gives the window its size back before the last such frame.
    bool passes(long long frame);

    // The frames before the first output, which --frames does not count.
    long long first() const {
        return from_;
    }

private:
    const long long from_;
    HWND window_ = nullptr;
    SIZE size_ = {}; // the run's client size, given back before frame from_ - 1
};
