// One frame of the visualisation, drawn and presented: the module record's Render.
#pragma once

#include "vis_module.h"

// Draws and swaps one frame from the first spectrum channel; always 0.
int visRender(winampVisModule* mod);
