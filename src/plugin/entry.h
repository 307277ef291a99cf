// The module getter and the four entry points that the host calls through the module record.
#pragma once

#include "render/frame.h"
#include "vis_module.h"

extern "C" winampVisHeader* winampVisGetHeader();

winampVisModule* visGetModule(int index);
void visConfig(winampVisModule* mod);
int visInit(winampVisModule* mod);
void visQuit(winampVisModule* mod);
