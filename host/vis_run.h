// One visualisation run on a thread of its own: Init, a Render per frame, Quit.
#pragma once

#include "audio.h"
#include "options.h"
#include "plugin/vis_module.h"

#include <atomic>
#include <string>

enum class Ending {
    None,
    InitFailed,
    TrackEnded,
    FramesDone,
    WindowClosed,
    HostClosed,
    RenderStopped
};

const char* endingText(Ending e);

struct VisRun {
    const Options* options = nullptr;
    const Audio* audio = nullptr;
    winampVisModule* module = nullptr;
    HWND host = nullptr;
    UINT doneMessage = 0;          // posted to host when the run is over
    std::atomic<bool> stop{false}; // set when the user closes the host

    // Results, valid once doneMessage has arrived.
    Ending ending = Ending::None;
    long long frames = 0;
    double elapsed = 0.0;
    std::string error;
};

DWORD WINAPI visThread(void* run);

// The plug-in's window: the visible window of this thread that the host's window owns.
HWND findPluginWindow(HWND host);
