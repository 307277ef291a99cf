// vishost's options: one table drives the parsing and the --help text.
#include "options.h"

#include "plugin/plugin_loader.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Turns the words of a command line into an Options and prints the help and the option list, all
// three from the table kOptions. parseOptions takes the words one by one: findOption finds the
// row, readValue checks its argument into a Value, and the row's apply stores that in Options.
// Words that belong to no option are gathered and go to checkTogether, which has to run last
// because it compares options that may come in any order. usageText and optionListText walk the
// same rows, so a new row reaches the parser and both texts at once. Nothing is kept between
// calls: results and the error line leave through the caller's references.
const char kUsageHead[] =
    "usage: vishost [options] [--] [AUDIO...]\n"
    "       vishost [options] --live [DEVICE]\n"
    "       vishost [options] --list-tracks [--] [AUDIO...]\n"
    "       vishost --list-devices\n"
    "       vishost --list-options\n"
    "Loads a visualisation plug-in and drives it as the player does, to the given tracks or\n"
    ".m3u/.m3u8 playlists in order: any format the system decodes (MP3, AAC/M4A, FLAC, Ogg\n"
    "Vorbis, WAV, WMA), or the audio of a video file (.mp4, .mkv, .webm). Without a track it\n"
    "runs to silence until a window is closed or --frames or --seconds run out. After --,\n"
    "every word is a track.\n";

// What an option's argument is, and so how it is read and checked.
enum class Arg {
    None,   // a flag
    Text,   // any word
    Count,  // a whole number from min to max
    Number, // a finite number from min to max
    Size,   // WxH, each side from 1 to kMaxVideoSide
};

// An option's argument, read and checked.
struct Value {
    // Filled for Text and also for Size, where the word as typed is kept beside the two parsed
    // sides.
    std::string text;
    // readValue sets only the field that fits the row's Arg and the rest keep these defaults, so
    // an apply must read the field its own row's kind fills.
    long long count = 0;
    double number = 0.0;
    int width = 0;
    int height = 0;
};

// What an option's value names, for wrappers that check or make the run's files.
enum class Role {
    None,
    Input,  // a file the run reads
    Output, // a file or folder the run writes (or a wrapper makes from it)
};

// Rows are filled by position, so the order of these fields is part of the table. The last two
// have defaults and most rows leave them out; a row with an alias must spell out its role first,
// as --help does.
struct OptionDef {
    const char* name;
    const char* argName; // in --help; null for a flag
    // Null for a flag. Every row that takes an argument must have it, because parseOptions appends
    // it to a std::string when the argument is missing.
    const char* needs;   // what a missing argument is called in "--x needs ..."
    Arg arg;
    // Both ends are allowed values. Count casts them to long long, which loses nothing for whole
    // bounds of this size (a double holds 1e9 exactly).
    double min, max;  // for Count and Number
    const char* help; // '\n' starts a continuation line
    // Runs as soon as its option is read and cannot refuse, so it must not depend on other
    // options; rules between options belong in checkTogether.
    void (*apply)(Options&, const Value&);
    Role role = Role::None;
    const char* alias = nullptr; // another name for the option
};

// The order here is the order of --help and --list-options. Names and aliases must differ from
// each other, since findOption stops at the first match.
const OptionDef kOptions[] = {
    {"--plugin", "FILE", "a plug-in file", Arg::Text, 0, 0,
     "the visualisation plug-in (default: quadspin.dll beside vishost)",
     [](Options& o, const Value& v) { o.plugin = v.text; }, Role::Input},
    {"--module", "N", "a whole number", Arg::Count, 0, kMaxModules - 1,
     "the plug-in's module to run (default 0)",
     [](Options& o, const Value& v) { o.module = static_cast<int>(v.count); }},
    {"--config", nullptr, nullptr, Arg::None, 0, 0,
     "call the module's Config instead of running it",
     [](Options& o, const Value&) { o.config = true; }},
    {"--frames", "N", "a whole number", Arg::Count, 1, 1e9,
     "render N frames as fast as they draw, at --fps frames a second of audio",
     [](Options& o, const Value& v) { o.frames = v.count; }},
    {"--from-frame", "N", "a whole number", Arg::Count, 0, 1e9,
     "begin the outputs at frame N (from 0): the frames before it are drawn\n"
     "unseen, at the window's smallest; --frames counts the frames written",
     [](Options& o, const Value& v) { o.fromFrame = v.count; }},
    {"--fps", "F", "a number", Arg::Number, 1, 1000,
     "frames a second of audio time (default: one per the module's delayMs)",
     [](Options& o, const Value& v) { o.fps = v.number; }},
    {"--seconds", "S", "a number", Arg::Number, 0, 1e7,
     "stop after S seconds of audio time (default: the tracks' end)",
     [](Options& o, const Value& v) { o.seconds = v.number; }},
    {"--capture", "DIR", "a folder", Arg::Text, 0, 0,
     "write every Nth frame of the plug-in's window to DIR as PNG",
     [](Options& o, const Value& v) { o.captureDir = v.text; }, Role::Output},
    {"--every", "N", "a whole number", Arg::Count, 1, 1e6,
     "with --capture: every Nth frame (default 1)",
     [](Options& o, const Value& v) {
         // The maximum of 1e6 fits an int. everyGiven is kept apart because an explicit --every 1
         // looks just like the default, and checkTogether has to tell them apart.
         o.every = static_cast<int>(v.count);
         o.everyGiven = true;
     }},
    {"--sheet", "FILE", "a file name", Arg::Text, 0, 0,
     "write a contact sheet of the run as PNG: at most 100 frames spread\n"
     "evenly over it, each labelled with its time",
     [](Options& o, const Value& v) { o.sheet = v.text; }, Role::Output},
    {"--video", "FILE", "a file name or -", Arg::Text, 0, 0,
     "write every frame as a YUV4MPEG2 video to FILE (- for standard output),\n"
     "rendering as fast as frames draw, to the tracks' end",
     [](Options& o, const Value& v) { o.video = v.text; }, Role::Output},
    {"--size", "WxH", "a size WxH", Arg::Size, 0, 0,
     "the plug-in window's client size for the run (at most 4096 a side;\n"
     "with --video odd sizes are rounded up to even; a video's default: 640x480)",
     [](Options& o, const Value& v) {
         // The typed text is kept because checkTogether may change the numbers later: 641x480 with
         // --video becomes 642 by 480 while sizeText still says 641x480.
         o.width = v.width;
         o.height = v.height;
         o.sizeText = v.text;
     }},
    {"--live", nullptr, nullptr, Arg::None, 0, 0,
     "visualise what the system is playing now (or DEVICE: part of an audio\n"
     "endpoint's name, an input or another output), until a window is\n"
     "closed or --seconds run out",
     [](Options& o, const Value&) { o.live = true; }},
    {"--record", "FILE", "a file name", Arg::Text, 0, 0,
     "write the sound of the run's frames to FILE as WAV",
     [](Options& o, const Value& v) { o.record = v.text; }, Role::Output},
    {"--sound-only", nullptr, nullptr, Arg::None, 0, 0,
     "with --record: write the sound the run's frames would have, frame for\n"
     "frame, as fast as the tracks decode; nothing is drawn (the plug-in is\n"
     "loaded only for its frame rate, and not even that with --fps)",
     [](Options& o, const Value&) { o.soundOnly = true; }},
    {"--final-output", "FILE", "a file name", Arg::Text, 0, 0,
     "a file a wrapper makes from this run's streams (- for its standard\n"
     "output): checked as the run's own outputs are, never written by vishost",
     [](Options& o, const Value& v) { o.finalOutput = v.text; }, Role::Output},
    {"--progress", "FILE", "a file name", Arg::Text, 0, 0,
     "write the run's progress for a program to FILE (a named pipe takes it as\n"
     "it comes): key=value lines, each block ending progress=continue, the\n"
     "last progress=end with the run's ending, exit code and outputs",
     [](Options& o, const Value& v) { o.progress = v.text; }, Role::Output},
    {"--overwrite", nullptr, nullptr, Arg::None, 0, 0,
     "outputs may replace files that already stand at their paths",
     [](Options& o, const Value&) { o.overwrite = true; }},
    {"--default-track", "FILE", "a file name", Arg::Text, 0, 0,
     "played when no AUDIO is given and not --live",
     [](Options& o, const Value& v) { o.defaultTrack = v.text; }, Role::Input},
    {"--track", "N", "a whole number", Arg::Count, 1, 1e9,
     "play only the Nth track of the list, as --list-tracks numbers them",
     [](Options& o, const Value& v) { o.track = v.count; }},
    {"--list-tracks", nullptr, nullptr, Arg::None, 0, 0,
     "print the tracks the run would play, playlists read out, one a line:\n"
     "its number, its length in seconds and its path, tab-separated",
     [](Options& o, const Value&) { o.listTracks = true; }},
    {"--encoded-paths", nullptr, nullptr, Arg::None, 0, 0,
     "with --list-tracks: each path percent-encoded (every byte outside\n"
     "printable ASCII, and %, as %XX), for a program that reads the paths back",
     [](Options& o, const Value&) { o.encodedPaths = true; }},
    {"--list-devices", nullptr, nullptr, Arg::None, 0, 0, "print the system's audio endpoints",
     [](Options& o, const Value&) { o.listDevices = true; }},
    {"--mute", nullptr, nullptr, Arg::None, 0, 0, "do not play the sound; keep time by the clock",
     [](Options& o, const Value&) { o.mute = true; }},
    {"--verbose", nullptr, nullptr, Arg::None, 0, 0,
     "print each call of an entry point and the clock in use",
     [](Options& o, const Value&) { o.verbose = true; }},
    {"--quiet", nullptr, nullptr, Arg::None, 0, 0, "no progress line",
     [](Options& o, const Value&) { o.quiet = true; }},
    {"--dry-run", nullptr, nullptr, Arg::None, 0, 0,
     "check the words and every output against every input, then stop",
     [](Options& o, const Value&) { o.dryRun = true; }},
    {"--list-options", nullptr, nullptr, Arg::None, 0, 0,
     "print each option, its value and what the value names, tab-separated",
     [](Options& o, const Value&) { o.listOptions = true; }},
    {"--help", nullptr, nullptr, Arg::None, 0, 0, "print this text",
     [](Options& o, const Value&) { o.help = true; }, Role::None, "-h"},
};

// The column where the help lines start.
constexpr size_t kHelpColumn = 18;

// Matches the whole name, case included, with no abbreviations. The pointer leads into the static
// table, so it stays valid and the caller owns nothing.
const OptionDef* findOption(const std::string& name) {
    for (const OptionDef& d : kOptions)
        if (name == d.name || (d.alias && name == d.alias))
            return &d;
    return nullptr;
}

// Whether text is written in decimal digits, a sign, a point and an exponent alone: the C
// library would also read hexadecimal ("0x10"), "inf", "nan" and leading spaces.
bool decimalText(const std::string& text) {
    // A first sieve only: "1-2" or "e" passes and is caught by the callers' check that the
    // conversion reached the end. The empty word must be stopped here, because strtoll and strtod
    // would give 0 with the end pointer already on the terminator, which looks like a valid zero.
    return !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
}

// Writes out only on success. "12" passes, while "12.5" and "1e3" pass the sieve but stop the
// conversion at the point and the e, and so are refused.
bool wholeNumber(const std::string& text, long long min, long long max, long long& out) {
    if (!decimalText(text))
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    // Base 10 is fixed so that a leading zero does not mean octal: "010" is 10.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Like wholeNumber, but needs no errno: a number too large, such as "1e999", comes back as
// infinity and the isfinite test refuses it.
bool realNumber(const std::string& text, double min, double max, double& out) {
    if (!decimalText(text))
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Splits at the first x of either case: "640X480" gives 640 and 480. "x480" fails on its empty
// left part and "640x480x2" on the x left in its right part. The position is tested before it is
// used for the right half.
bool pictureSize(const std::string& text, int& width, int& height) {
    const size_t x = text.find_first_of("xX");
    long long w = 0, h = 0;
    if (x == std::string::npos || !wholeNumber(text.substr(0, x), 1, kMaxVideoSide, w) ||
        !wholeNumber(text.substr(x + 1), 1, kMaxVideoSide, h))
        return false;
    // Both sides are stored only once both are good, and the limit of kMaxVideoSide makes the
    // casts to int lossless.
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// The bounds go through long long because to_string of a double would print "1.000000 to
// 1000.000000" for --fps instead of "1 to 1000". A bound with a fraction would lose it in the
// message.
std::string range(const OptionDef& d) {
    return std::to_string(static_cast<long long>(d.min)) + " to " +
           std::to_string(static_cast<long long>(d.max));
}

// Reads the option's argument from text; false with error said.
bool readValue(const OptionDef& d, const std::string& text, Value& v, std::string& error) {
    const std::string name = d.name;
    switch (d.arg) {
    // parseOptions does not call this for a flag; the case keeps the switch complete.
    case Arg::None:
        return true;
    case Arg::Text:
        v.text = text;
        return true;
    case Arg::Count:
        if (wholeNumber(text, static_cast<long long>(d.min), static_cast<long long>(d.max),
                        v.count))
            return true;
        error = name + " needs a whole number from " + range(d) + ", not " + text;
        return false;
    case Arg::Number:
        if (realNumber(text, d.min, d.max, v.number))
            return true;
        error = name + " needs a number from " + range(d) + ", not " + text;
        return false;
    case Arg::Size:
        v.text = text;
        if (pictureSize(text, v.width, v.height))
            return true;
        error = name + " needs WxH with each side from 1 to " + std::to_string(kMaxVideoSide) +
                ", not " + text;
        return false;
    }
    // Reached only if arg holds none of the enumerators; error is then left as it was.
    return false;
}

// The rules between options and words, once all are read.
bool checkTogether(const std::vector<std::string>& words, Options& out, std::string& error) {
    // These print something and run nothing, so the rules below do not matter to them. The words
    // are dropped here too: audio and liveDevice stay empty. A mistake in a single option has
    // already ended the parse before this point.
    if (out.help || out.listOptions || out.listDevices)
        return true;
    if (out.encodedPaths && !out.listTracks) {
        error = "--encoded-paths is for --list-tracks";
        return false;
    }
    // Tests everyGiven and not the number, so that --every 1 without --capture is refused as well.
    if (out.everyGiven && out.captureDir.empty()) {
        error = "--every is for --capture: it says which frames go to the capture folder "
                "(--capture DIR --every N)";
        return false;
    }
    if (out.soundOnly && (out.record.empty() || out.live || out.config || !out.video.empty() ||
                          !out.captureDir.empty() || !out.sheet.empty())) {
        // Two mistakes share the test above, and the missing --record is named first: --sound-only
        // --live without --record asks for --record, and only with it complains of --live.
        error = out.record.empty() ? "--sound-only needs --record FILE, where the sound goes"
                                   : "--sound-only draws nothing: it takes no --video, "
                                     "--capture, --sheet, --live or --config";
        return false;
    }
    // With --live a word names a device, not a track, so audio stays empty and the default track
    // is not put in.
    if (out.live) {
        if (words.size() > 1) {
            error = "--live takes at most one DEVICE, not " + std::to_string(words.size()) +
                    " words (live input plays no audio files)";
            return false;
        }
        if (words.size() == 1)
            out.liveDevice = words[0];
        // The defaults double as "not given": frames is -1 and its smallest argument is 1.
        // --from-frame 0 equals its default and so passes with --live.
        if (out.frames > 0 || out.fromFrame > 0) {
            error = std::string("--live runs in real time and takes no ") +
                    (out.frames > 0 ? "--frames" : "--from-frame");
            return false;
        }
        if (out.listTracks || out.track > 0) {
            error = std::string(out.listTracks ? "--list-tracks" : "--track") +
                    " is for tracks; --live plays none";
            return false;
        }
    } else {
        // Playlists are still single entries here. The default track steps in only when there are
        // no words, so it is never added to a list the user gave.
        out.audio = words;
        if (out.audio.empty() && !out.defaultTrack.empty())
            out.audio.push_back(out.defaultTrack);
        // With no track the frames are silence, as many as asked for: an offline run needs a
        // bound of its own.
        if ((!out.video.empty() || out.soundOnly) && out.audio.empty() && out.frames < 0 &&
            out.seconds < 0) {
            // Below zero means not given for both limits, so --seconds 0 counts as a bound and
            // passes.
            error = std::string(out.soundOnly ? "--sound-only" : "--video") +
                    " with no track needs --frames or --seconds";
            return false;
        }
    }
    // A width of 0 means no --size. Width and height are set together, so testing one is enough.
    if (!out.video.empty() && out.width) {
        // 4:2:0 video halves the colour planes: both sides must be even.
        out.width += out.width & 1;
        // Adding the lowest bit rounds odd up and leaves even alone: 481 becomes 482, 480 stays.
        // kMaxVideoSide is even, so 4095 becomes 4096 and the limit still holds.
        out.height += out.height & 1;
    }
    return true;
}

// The hint for a word that looks like an option and is none: a track's name, perhaps.
std::string unknownOption(const std::string& word) {
    // The caller passes only the part before '=' when there is one, so both the message and the
    // file lookup below use the bare name.
    std::string error = "unknown option " + word;
    const bool singleDash = word.size() > 1 && word[1] != '-';
    // A word with a single dash, such as "-song.mp3", gets the hint at once. One with two dashes
    // gets it only if a file or folder of that name exists, so a mistyped option is not mistaken
    // for a track.
    if (singleDash || GetFileAttributesW(systemPath(word).c_str()) != INVALID_FILE_ATTRIBUTES)
        error += " (put -- before a track whose name starts with a dash)";
    return error;
}

} // namespace

// Options are applied as they are read, so after a false return out may hold those that came
// before the mistake; use it only on true.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty word are shorter than two characters and count as words. The
        // length test also has to come before a[0] is looked at.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        // Only the first "--" is a marker. Any later one is caught by the optionsEnded test above
        // and becomes a word.
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value, as well as --name value.
        const size_t equals = a.compare(0, 2, "--") == 0 ? a.find('=') : std::string::npos;
        // Without '=' equals is npos and substr takes the whole word. "--fps=30" splits into
        // "--fps" and "30"; only the first '=' counts, so "--sheet=a=b.png" names the file
        // a=b.png. Words with one dash are not split.
        const std::string name = a.substr(0, equals);
        const OptionDef* d = findOption(name);
        if (!d) {
            error = unknownOption(equals == std::string::npos ? a : name);
            return false;
        }
        // Made anew for each option, so nothing from the one before can leak into this apply.
        Value v;
        // Refused so that --mute=0 does not quietly switch the flag on.
        if (d->arg == Arg::None && equals != std::string::npos) {
            error = name + " takes no value, not " + a;
            return false;
        }
        if (d->arg != Arg::None) {
            const bool joined = equals != std::string::npos;
            // "--fps=" has nothing after the '=' (5 + 1 is the size, 6) and a last "--fps" has no
            // word after it; both lack their argument.
            if (joined ? equals + 1 == a.size() : i + 1 >= args.size()) {
                error = name + " needs " + d->needs;
                return false;
            }
            // The separate form takes the next word whatever it looks like, even one with a dash,
            // and ++i keeps the loop from reading it again. The joined form leaves i alone.
            if (!readValue(*d, joined ? a.substr(equals + 1) : args[++i], v, error))
                return false;
        }
        d->apply(out, v);
    }
    return checkTogether(words, out, error);
}

std::string usageText() {
    std::string text = kUsageHead;
    for (const OptionDef& d : kOptions) {
        // Starts with the option's left column, such as "  -h, --help" or "  --fps F".
        std::string line = std::string("  ") + (d.alias ? std::string(d.alias) + ", " : "") +
                           d.name + (d.argName ? std::string(" ") + d.argName : "");
        // A long name and argument put their help on the next line.
        if (line.size() + 2 > kHelpColumn)
            line += "\n";
        // "  --fps F" is 9 characters and is padded to 18. "  --from-frame N" has 16 and still
        // fits with two spaces. "  --default-track FILE" has 22, so it already ends in a newline
        // and gets 18 spaces after it.
        line.resize(line.back() == '\n' ? line.size() + kHelpColumn : kHelpColumn, ' ');
        // Copied character by character so that each continuation line of the help is indented to
        // the same column.
        for (const char* c = d.help; *c; ++c) {
            line += *c;
            if (*c == '\n')
                line.append(kHelpColumn, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string optionListText() {
    std::string text;
    for (const OptionDef& d : kOptions) {
        const char* role = d.role == Role::Output  ? "output"
                           : d.role == Role::Input ? "input"
                                                   : "-";
        // Built once and used for the name and the alias, so --help and -h get equal lines. A
        // flag's null argName must become "-", since a std::string cannot be made from null.
        const std::string rest =
            std::string("\t") + (d.argName ? d.argName : "-") + "\t" + role + "\n";
        text += d.name + rest;
        if (d.alias)
            text += d.alias + rest;
    }
    return text;
}
