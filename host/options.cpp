// Parsing vishost's options.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

// Holds the usage text and turns the argument list into an Options, or into one error line.
// parseOptions walks the arguments once, left to right. Words that are not options are set aside
// until the end, because what they mean depends on whether --live was given, before or after them.
// The helpers above it convert text strictly: a value counts only if the whole word is a number
// within the option's range. Rules that involve two options are applied after the loop, so the
// order on the command line does not matter to them.
const char kUsage[] =
    "usage: vishost [options] [AUDIO...]\n"
    "       vishost [options] --live [DEVICE]\n"
    "       vishost --list-devices\n"
    "Loads a visualisation plug-in and drives it as the player does, to the given tracks or\n"
    ".m3u/.m3u8 playlists in order: any format the system decodes (MP3, AAC/M4A, FLAC, Ogg\n"
    "Vorbis, WAV, WMA), or the audio of a video file. Without a track it runs to silence until a\n"
    "window is closed or --frames or --seconds run out.\n"
    "  --plugin FILE   the visualisation plug-in (default: quadspin.dll beside vishost)\n"
    "  --module N      the plug-in's module to run (default 0)\n"
    "  --config        call the module's Config instead of running it\n"
    "  --frames N      render N frames as fast as they draw, at --fps frames a second of audio\n"
    "  --fps F         frames a second of audio time (default: one per the module's delayMs)\n"
    "  --seconds S     stop after S seconds of audio time (default: the tracks' end)\n"
    "  --capture DIR   write every Nth frame of the plug-in's window to DIR as PNG\n"
    "  --every N       with --capture and --sheet: every Nth frame (default 1)\n"
    "  --sheet FILE    write a contact sheet of the captured frames as PNG\n"
    "  --video FILE    write every frame as a YUV4MPEG2 video to FILE (- for standard output),\n"
    "                  rendering as fast as frames draw, to the tracks' end\n"
    "  --size WxH      the plug-in window's client size for the run (at most 4096 a side;\n"
    "                  with --video odd sizes are rounded up to even)\n"
    "  --live          visualise what the system is playing now (or DEVICE: part of an audio\n"
    "                  endpoint's name, an input or another output), until a window is\n"
    "                  closed or --seconds run out\n"
    "  --record FILE   write the sound of the run's frames to FILE as WAV\n"
    "  --list-devices  print the system's audio endpoints\n"
    "  --overwrite     outputs may replace files that already stand at their paths\n"
    "  --mute          do not play the sound; keep time by the clock\n"
    "  --verbose       print each call of an entry point and the clock in use\n"
    "  --quiet         no progress line\n";

namespace {

// Strict decimal conversion within min and max, both included; out is written only on success.
// strtoll alone would take "12abc" as 12, so the end pointer must stand at the terminator.
bool wholeNumber(const std::string& text, long long min, long long max, long long& out) {
    // An empty text would otherwise pass as 0: strtoll converts nothing and leaves end on the
    // terminator, just as after a complete number.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// The same contract as wholeNumber, for a double. No errno is needed: an overflow comes back as an
// infinity, which isfinite turns away. It must also stop "nan", since both range comparisons are
// false for it. Exponents are accepted, so "1e3" is 1000.
bool realNumber(const std::string& text, double min, double max, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Splits at the first x: "1280x720" gives 1280 and 720. "x720" fails on its empty width, and
// "1280x720x2" on the "x2" left in its height. Neither side is stored unless both are good.
bool size(const std::string& text, int& width, int& height) {
    const size_t x = text.find_first_of("xX");
    long long w = 0, h = 0;
    if (x == std::string::npos || !wholeNumber(text.substr(0, x), 1, kMaxVideoSide, w) ||
        !wholeNumber(text.substr(x + 1), 1, kMaxVideoSide, h))
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

} // namespace

// Returns false with error set at the first bad argument, leaving out partly filled. An option
// given twice keeps its last value.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The option's value, or false with the error said.
        auto value = [&](std::string& v, const char* what) {
            // The next argument is taken whatever it looks like, so "--video -" works, and
            // "--plugin --mute" names a file called "--mute".
            if (i + 1 >= args.size()) {
                error = a + " needs " + what;
                return false;
            }
            // Moving i on keeps the loop from reading the value as an argument of its own. The
            // reference a still names the option, so later errors quote "--frames" and not its
            // value.
            v = args[++i];
            return true;
        };
        auto count = [&](long long min, long long max, long long& v) {
            std::string text;
            if (!value(text, "a whole number"))
                return false;
            if (!wholeNumber(text, min, max, v)) {
                error = a + " needs a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max) + ", not " + text;
                return false;
            }
            return true;
        };
        auto real = [&](double min, double max, double& v) {
            std::string text;
            if (!value(text, "a number"))
                return false;
            if (!realNumber(text, min, max, v)) {
                // The bounds are cast for the message alone: to_string of the double 1 would print
                // "1.000000".
                error = a + " needs a number from " + std::to_string(static_cast<long long>(min)) +
                        " to " + std::to_string(static_cast<long long>(max)) + ", not " + text;
                return false;
            }
            return true;
        };
        long long n = 0;
        if (a == "--help" || a == "-h") {
            // Help wins over whatever follows, which is not even looked at; a bad argument before
            // it has already failed.
            out.help = true;
            return true;
        } else if (a == "--config") {
            out.config = true;
        } else if (a == "--live") {
            out.live = true;
        } else if (a == "--list-devices") {
            out.listDevices = true;
        } else if (a == "--plugin") {
            if (!value(out.plugin, "a plug-in file"))
                return false;
        } else if (a == "--record") {
            if (!value(out.record, "a file name"))
                return false;
        } else if (a == "--overwrite") {
            out.overwrite = true;
        } else if (a == "--mute") {
            out.mute = true;
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--quiet") {
            out.quiet = true;
        } else if (a == "--module") {
            // Only a first limit, which also keeps the cast to int in range. loadModule compares
            // the number with the plug-in's own modules once it is loaded.
            if (!count(0, 63, n))
                return false;
            out.module = static_cast<int>(n);
        } else if (a == "--frames") {
            if (!count(1, 1000000000, out.frames))
                return false;
        } else if (a == "--every") {
            if (!count(1, 1000000, n))
                return false;
            out.every = static_cast<int>(n);
        } else if (a == "--fps") {
            if (!real(1, 1000, out.fps))
                return false;
        } else if (a == "--seconds") {
            if (!real(0, 1e7, out.seconds))
                return false;
        } else if (a == "--capture") {
            if (!value(out.captureDir, "a folder"))
                return false;
        } else if (a == "--sheet") {
            if (!value(out.sheet, "a file name"))
                return false;
        } else if (a == "--video") {
            if (!value(out.video, "a file name or -"))
                return false;
        } else if (a == "--size") {
            std::string text;
            if (!value(text, "a size WxH"))
                return false;
            // Parsed straight into out; a failed size leaves both sides as they were.
            if (!size(text, out.width, out.height)) {
                error = "--size needs WxH with each side from 1 to " +
                        std::to_string(kMaxVideoSide) + ", not " + text;
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here: the length test lets it through as a positional word.
            error = "unknown option " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    // Returns before the checks on combinations, so positional words given with --list-devices are
    // dropped without an error.
    if (out.listDevices)
        return true;
    // --live takes no value in the loop, so its device is the one positional word, wherever it
    // stands: "--live Speakers" and "Speakers --live" are the same. out.audio stays empty.
    if (out.live) {
        // --live [DEVICE]: live input takes no tracks.
        if (positional.size() > 1) {
            error = "--live takes no audio files";
            return false;
        }
        if (positional.size() == 1)
            out.liveDevice = positional[0];
        // count admits no --frames below 1, so a value above 0 means that the option was given.
        if (out.frames > 0) {
            error = "--live runs in real time and takes no --frames";
            return false;
        }
    } else {
        out.audio = positional;
    }
    // Done after the loop because --size may come before --video. A width of 0 means no size was
    // given, as size() accepts none below 1.
    if (!out.video.empty() && out.width) {
        // 4:2:0 video halves the colour planes: both sides must be even.
        out.width += out.width & 1;
        // The lowest bit is 1 only for an odd side, so 1279x719 becomes 1280x720 and an even side
        // stays as it is.
        out.height += out.height & 1;
    }
    return true;
}
