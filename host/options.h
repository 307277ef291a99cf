// vishost's command line.
#pragma once

#include <string>

struct Options {
    std::string plugin;
    std::string audio; // empty: silence
    int module = 0;
    bool config = false;
    long long frames = -1; // -1: real time until the track ends
    double fps = 0.0;      // 0: one frame per the module's delayMs
    double seconds = -1.0; // stop after this much audio time; -1: the track's length
    std::string captureDir;
    int every = 1;
    std::string sheet;
    bool silent = false;
    bool verbose = false;
    bool quiet = false;
};

// Parses argv; on a mistake returns false with error set. --help sets error to the usage text.
bool parseOptions(int argc, char** argv, Options& out, std::string& error);

extern const char kUsage[];
