// The commands that print what the system or the list holds, and stop: --list-devices and
// --list-tracks.
#pragma once

#include "options.h"
#include "run_outputs.h"

// Prints the system's audio endpoints; the exit code.
int listDevices();

// Prints each track of the list that opens, with its number and declared length, saying why for
// each that does not; the exit code.
int listTracks(const Options& opt, const RunOutputs& outputs);
