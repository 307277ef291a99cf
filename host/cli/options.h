// vishost's command line.
#pragma once

#include <string>
#include <vector>

struct Options {
    std::string plugin;             // empty: quadspin.dll beside vishost
    std::vector<std::string> audio; // tracks and playlists, played in order; none: silence
    std::string defaultTrack;       // --default-track: audio when no AUDIO is given
    int module = 0;
    bool config = false;
    long long frames = -1; // -1: until the track ends (in real time unless there is a video)
    double fps = 0.0;      // 0: one frame per the module's delayMs
    double seconds = -1.0; // stop after this much audio time; -1: the tracks' length
    std::string captureDir;
    int every = 1;
    bool everyGiven = false; // --every was given: it is for --capture alone
    std::string sheet;
    std::string video; // YUV4MPEG2 output: a file, or "-" for standard output
    int width = 0;     // --size: the plug-in window's client size for the run; 0: as it opens
    int height = 0;
    std::string sizeText;   // --size as typed, for messages
    bool live = false;      // --live: capture what the system plays instead of tracks
    std::string liveDevice; // part of the endpoint's name; empty: the default output
    bool listDevices = false;
    bool listTracks = false;   // --list-tracks: print the tracks with their numbers and lengths
    bool encodedPaths = false; // --encoded-paths: --list-tracks' paths percent-encoded
    long long track = 0;       // --track: play only this entry of the list (from 1); 0: all
    long long fromFrame = 0;   // --from-frame: the first frame written; those before unseen
    std::string record;        // --record: the run's sound as a WAV file
    bool soundOnly = false;    // --sound-only: --record's sound alone, nothing drawn
    std::string finalOutput;   // --final-output: a file a wrapper makes from this run's streams
    std::string progress;      // --progress: key=value blocks of the run's progress, for programs
    bool overwrite = false;    // --overwrite: outputs may replace files that stand at their paths
    bool mute = false;
    bool verbose = false;
    bool quiet = false;
    bool help = false;
    bool listOptions = false; // --list-options: print the option table for wrappers
    bool dryRun = false;      // --dry-run: check the words and the outputs, then stop
};

// The largest client size --size takes, in either direction.
constexpr int kMaxVideoSide = 4096;

// Parses the arguments after the program's name: options in any order (a later value of an
// option replaces an earlier one), the words that are not options, and "--", after which every
// word is one. Checks the options against each other. On a mistake returns false with error
// set to one line.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// The --help text: the usage lines and every option with its help.
std::string usageText();

// The --list-options text: a line for each option and alias, "NAME\tARG\tROLE", where ARG is
// the value's name as --help shows it (or "-" for a flag) and ROLE says whether the value names
// a file the run writes ("output"), one it reads ("input"), or neither ("-").
std::string optionListText();
