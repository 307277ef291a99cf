// The visualisation window: its class, creation, destruction and window procedure.
#pragma once

#include "plugin/vis_module.h"

extern const char kVisClassName[];

// Registers the class and creates, shows and updates the window: 0, or 1 after an error message.
int createVisWindow(winampVisModule* mod);

// Destroys the window if it is still open and unregisters the class.
void destroyVisWindow(winampVisModule* mod);

LRESULT CALLBACK visWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
