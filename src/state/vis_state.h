// The plug-in's only mutable state: the render and window state and the window settings.
#pragma once

#include <windows.h>

// All zero when the DLL loads and never reset as a whole.
struct VisState {
    // Written by the window at creation and cleared at destruction; read by the frame (to draw
    // at all), by the window's messages and by destroyVisWindow.
    HWND hwnd;
    // Written by the surface at creation and cleared when it is released; read by the frame
    // (SwapBuffers) and by the palette messages.
    HDC hdc;
    // Written by the surface at creation and cleared when it is released; read by the window's
    // messages, which do nothing GL-related without it.
    HGLRC hglrc;
    // Written by the palette set-up when the format needs one and cleared with the surface; read
    // by the palette messages.
    HPALETTE hpalette;
    // Written by the surface at creation and by WM_SIZE; read by the scene set-up only.
    int clientWidth;
    int clientHeight;
    // Written by the scene set-up once per GL context; multiplied in by every frame.
    float viewMatrix[16];
    float tiltMatrix[16];
    // Written and read by the frame alone; Init and Quit leave them as they are.
    float spinAngle;
    int colourPhase;
    // The creation error box has been shown: set by WM_CREATE when the surface failed (its own
    // box already told the user), cleared and read by createVisWindow, which then shows no
    // second box.
    bool creationErrorShown;
};

// The window's outer position and size in pixels, kept in the settings file.
struct WindowSettings {
    int screen_x; // written by a load only; read at window creation and by a save
    int screen_y;
    int screen_w; // written by a load and by WM_SIZE; read at window creation and by a save
    int screen_h;
};

extern VisState visState;
extern WindowSettings windowSettings;
