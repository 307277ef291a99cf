// The plug-in's only mutable state: the render and window state and the window settings.
#pragma once

#include <windows.h>

struct VisState {
    HWND hwnd;
    HDC hdc;
    HGLRC hglrc;
    HPALETTE hpalette;
    int clientWidth;
    int clientHeight;
    float viewMatrix[16];
    float tiltMatrix[16];
    float spinAngle;
    int colourPhase;
    // Set when the window's creation has already shown its own error message.
    bool creationReported;
};

struct WindowSettings {
    int screen_x;
    int screen_y;
    int screen_w;
    int screen_h;
};

extern VisState visState;
extern WindowSettings windowSettings;
