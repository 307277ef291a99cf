// The commands that print what the system or the list holds, and stop: --list-devices and
// --list-tracks; and how a listing on standard output ends.
#pragma once

#include "cli/options.h"
#include "cli/run_outputs.h"

// The exit code `code` once standard output is flushed, or kExitReaderGone where its reader
// has left (a pipe closed by `head`): a listing then ends silently, as a Unix tool ends by
// SIGPIPE; kExitOutput, its one error line printed, where the write failed otherwise.
int listed(int code);

// Prints the system's audio endpoints; the exit code.
int listDevices();

// Prints each track of the list, with its number and the length its header declares, opening in
// full only a track whose header declares none, and saying why for each that does not open; the
// exit code.
int listTracks(const Options& opt, const RunOutputs& outputs);
