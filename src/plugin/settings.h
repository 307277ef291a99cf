// The window's position and size, kept in "plugin.ini" beside the DLL.
#pragma once

#include "vis_module.h"

// Turns the DLL's full file name held in path into the settings file's path, in place.
// False when the result would not fit in MAX_PATH characters; path is then unusable.
bool iniPathFromModulePath(char path[MAX_PATH]);

// Fills path with the settings file's path; false when there is no usable path.
bool buildIniPath(winampVisModule* mod, char path[MAX_PATH]);

void loadWindowSettings(winampVisModule* mod);
void saveWindowSettings(winampVisModule* mod);
