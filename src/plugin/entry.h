// The module getter and the four entry points that the host calls through the module record.
#pragma once

#include "vis_module.h"

extern "C" winampVisHeader* winampVisGetHeader();

winampVisModule* visGetModule(int index);
void visConfig(winampVisModule* mod);
int visInit(winampVisModule* mod);
int visRender(winampVisModule* mod);
void visQuit(winampVisModule* mod);
