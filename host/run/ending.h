// How a run ends: one table of each ending, its words in the summary line and its exit code.
#pragma once

#include "system/exit_codes.h"

enum class Ending {
    None,
    InitFailed,
    TrackEnded,
    TimeUp,
    FramesDone,
    WindowClosed,
    HostClosed,
    Interrupted,
    RenderStopped,
    OutputFailed,
    CaptureFailed,
    SystemFailed,
    NothingPlayed,
    SizeRefused, // --size is below the smallest the plug-in's window can be
    ReaderGone,  // standard output's reader left: the run ends silently
};

struct EndingRow {
    Ending ending;
    const char* words; // in the summary line: "ended: WORDS"
    ExitCode code;
    bool saysError; // the run's error line is printed; otherwise each cause was said already
};

inline constexpr EndingRow kEndings[] = {
    {Ending::None, "running", kExitOk, false},
    {Ending::InitFailed, "Init failed", kExitInit, true},
    {Ending::TrackEnded, "the track ended", kExitOk, false},
    {Ending::TimeUp, "the given seconds ran out", kExitOk, false},
    {Ending::FramesDone, "all frames rendered", kExitOk, false},
    {Ending::WindowClosed, "the plug-in's window closed", kExitOk, false},
    {Ending::HostClosed, "the host was closed", kExitOk, false},
    {Ending::Interrupted, "interrupted", kExitInterrupted, false},
    {Ending::RenderStopped, "Render asked to stop", kExitOk, false},
    {Ending::OutputFailed, "writing the output failed", kExitOutput, true},
    {Ending::CaptureFailed, "the capture device failed", kExitCapture, true},
    {Ending::SystemFailed, "the system refused what the run needs", kExitSystem, true},
    {Ending::NothingPlayed, "no track held any sound", kExitAudio, false}, // each track said why
    {Ending::SizeRefused, "the window cannot be that small", kExitUsage, true},
    {Ending::ReaderGone, "standard output's reader left", kExitReaderGone, false},
};

// The ending's row of kEndings.
constexpr const EndingRow& endingRow(Ending e) {
    for (const EndingRow& row : kEndings)
        if (row.ending == e)
            return row;
    return kEndings[0];
}
