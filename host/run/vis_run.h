// One visualisation run on a thread of its own: Init, a Render per frame over the tracks, Quit.
#pragma once

#include "audio/audio_source.h"
#include "audio/live_capture.h"
#include "audio/playlist.h"
#include "ending.h"
#include "frame_source.h"
#include "cli/options.h"
#include "output/video.h"
#include "output/wav_writer.h"
#include "run_progress.h"
#include "vis_module.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

// The size of a video's picture when --size asks for none.
constexpr int kDefaultVideoWidth = 640;
constexpr int kDefaultVideoHeight = 480;

// What the run plays, through which plug-in: set before the run's thread starts. The first track
// and its source are the run's to take.
struct RunInputs {
    const Options* options = nullptr;
    winampVisModule* module = nullptr;
    std::FILE* report = stdout; // where --verbose and the summary go (stderr under --video -)
    // The tracks still to play, and the first one that opened (opened before the plug-in was
    // loaded, with its name).
    TrackList* tracks = nullptr;
    Track firstTrack;
    std::unique_ptr<AudioSource> firstSource;
    LiveCapture* live = nullptr; // capturing, with --live
    // The run's sound format: the live input's, the first track's, or else silence's.
    SoundFormat format = kSilenceFormat;
};

// The files the run writes, opened before it starts; null when it writes none.
struct RunWriters {
    VideoWriter* video = nullptr; // opened, not started, when --video is given
    WavWriter* record = nullptr;  // opened, with --record, at the format's rate
};

// Between the run's thread and the host's window: the window, what it shows, and the stops.
struct RunSignals {
    HWND host = nullptr;
    UINT doneMessage = 0;                           // posted to host when the run is over
    std::atomic<bool> stop{false};                  // set when the user closes the host
    const std::atomic<bool>* interrupted = nullptr; // set by Ctrl+C or a signal
    NowPlaying nowPlaying;                          // for the host's window
};

// What the run came to, valid once doneMessage has arrived.
struct RunResult {
    Ending ending = Ending::None;
    long long frames = 0;
    double elapsed = 0.0;
    std::string error; // the line for an ending that is a failure
};

struct VisRun {
    RunInputs input;
    RunWriters writers;
    RunSignals signals;
    RunResult result;
};

DWORD WINAPI visThread(void* run);

// --sound-only, on the calling thread: the frame loop of a run with nothing drawn (no window, no
// Init, no Render), its --record written frame for frame as a drawn run's is. run.input.module
// holds the frame rate alone (its delayMs), and takes the sound's format.
void soundOnlyRun(VisRun& run);
