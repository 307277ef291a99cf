// Definitions of the two process-wide records, with their values at load.
#include "state/vis_state.h"

VisState visState = {};
WindowSettings windowSettings = {50, 50, 320, 240};
