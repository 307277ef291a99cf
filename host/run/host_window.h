// vishost's own window, the player's main window: it owns the plug-in's window, shows what plays,
// and ends the run when it is closed.
#pragma once

#include "vis_run.h"

#include <windows.h>

#include <string>

// The message the visualisation thread posts to the host's window when the run is over.
constexpr UINT kRunDone = WM_APP + 1;

// Creates the window, titled "vishost - " and the plug-in's description. With a run, closing it
// asks the run to stop, and it shows the run's track and times; null: a window that only owns
// boxes (for Config). Null when the window cannot be made.
HWND createHostWindow(VisRun* run, const std::string& description);
