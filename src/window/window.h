// The visualisation window: its class, creation, destruction and window procedure.
#pragma once

#include "vis_module.h"

extern const char kVisClassName[];

// The tool window's styles: a sizing frame and a system menu, no minimise or maximise box.
constexpr DWORD kVisWindowExStyle = WS_EX_APPWINDOW | WS_EX_TOOLWINDOW;
constexpr DWORD kVisWindowStyle = WS_VISIBLE | WS_SYSMENU | WS_THICKFRAME;

// Registers the class and creates, shows and updates the window: 0, or 1 after an error message.
int createVisWindow(winampVisModule* mod);

// Destroys the window if it is still open and unregisters the class.
void destroyVisWindow(winampVisModule* mod);

LRESULT CALLBACK visWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
