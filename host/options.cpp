// Parsing vishost's options.
#include "options.h"

#include <cstdlib>
#include <cstring>

const char kUsage[] =
    "usage: vishost [options] PLUGIN.dll [AUDIO.wav|AUDIO.ogg]\n"
    "Loads a visualisation plug-in and drives it as the player does, to the given track\n"
    "(without one: to silence, until a window is closed or --frames or --seconds run out).\n"
    "  --module N      the plug-in's module to run (default 0)\n"
    "  --config        call the module's Config instead of running it\n"
    "  --frames N      render N frames as fast as they draw, at --fps frames a second of audio\n"
    "  --fps F         frames a second of audio time (default: one per the module's delayMs)\n"
    "  --seconds S     stop after S seconds of audio time (default: the track's end)\n"
    "  --capture DIR   write every Nth frame of the plug-in's window to DIR as PNG\n"
    "  --every N       with --capture and --sheet: every Nth frame (default 1)\n"
    "  --sheet FILE    write a contact sheet of the captured frames as PNG\n"
    "  --silent        do not play the sound; keep time by the clock\n"
    "  --verbose       print each call of an entry point\n"
    "  --quiet         no progress line\n";

namespace {

bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

} // namespace

bool parseOptions(int argc, char** argv, Options& out, std::string& error) {
    out = Options{};
    std::string positional[2];
    int positionals = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& v, double min) {
            if (i + 1 >= argc || !number(argv[i + 1], v) || v < min) {
                error = a + " needs a number of at least " + std::to_string(static_cast<int>(min));
                return false;
            }
            ++i;
            return true;
        };
        auto text = [&](std::string& v) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        double v = 0;
        if (a == "--help" || a == "-h") {
            error = kUsage;
            return false;
        } else if (a == "--config") {
            out.config = true;
        } else if (a == "--silent") {
            out.silent = true;
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--quiet") {
            out.quiet = true;
        } else if (a == "--module") {
            if (!value(v, 0))
                return false;
            out.module = static_cast<int>(v);
        } else if (a == "--frames") {
            if (!value(v, 1))
                return false;
            out.frames = static_cast<long long>(v);
        } else if (a == "--fps") {
            if (!value(v, 1))
                return false;
            out.fps = v;
        } else if (a == "--seconds") {
            if (!value(v, 0))
                return false;
            out.seconds = v;
        } else if (a == "--every") {
            if (!value(v, 1))
                return false;
            out.every = static_cast<int>(v);
        } else if (a == "--capture") {
            if (!text(out.captureDir))
                return false;
        } else if (a == "--sheet") {
            if (!text(out.sheet))
                return false;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (positionals < 2) {
            positional[positionals++] = a;
        } else {
            error = "too many arguments";
            return false;
        }
    }
    if (positionals == 0) {
        error = "no plug-in given";
        return false;
    }
    out.plugin = positional[0];
    out.audio = positional[1];
    return true;
}
