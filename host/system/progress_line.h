// The progress line on standard error, and every other line printed kept off it.
#pragma once

#include <cstdio>
#include <string>

// Shows the progress line: name (a track's, may be empty) and rest, two spaces between. On a
// terminal (the width VISHOST_TERMINAL_COLUMNS gives, or natively a console of vishost's own) it is
// drawn over the last one with a carriage return and cut to fit the width, the name giving way
// first; elsewhere (a pipe, a log) it is printed as a plain line, at most every kPlainSeconds.
void showProgress(const std::string& name, const std::string& rest);

// How often a progress line is printed where standard error is no terminal.
constexpr double kPlainSeconds = 5.0;

// Ends a progress line drawn on the terminal, so that what follows starts a line of its own.
void endProgress();

// Prints a line (as printf does) to stream, after ending the progress line, and flushes it.
void printLine(FILE* stream, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
