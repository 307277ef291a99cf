// vishost's exit codes: one for each cause of failure, listed in the README too.
#pragma once

enum ExitCode {
    kExitOk = 0,          // the run ended as asked (track, frames, seconds, a window closed)
    kExitUsage = 2,       // the command line is wrong, or an output would replace a file
    kExitAudio = 3,       // no track could be played: missing, unreadable or undecodable audio
    kExitPlugin = 4,      // the plug-in file is no visualisation plug-in, or has no such module
    kExitInit = 5,        // the plug-in's Init failed
    kExitOutput = 6,      // what vishost writes or shows failed: the host window, a capture folder,
                          // a PNG, the contact sheet, the video file or pipe
    kExitSystem = 7,      // the system refused what the run needs: a thread, memory
    kExitCapture = 8,     // live input: no capture device, none that matches, or it went away
    kExitCrash = 9,       // the plug-in or a decoder crashed (an exception nothing handled)
    kExitReaderGone = 10, // standard output's reader left (a pipe closed by its reader); the
                          // wrappers end as a Unix tool does then, by SIGPIPE (141)
    kExitInterrupted = 130, // stopped by Ctrl+C or a signal, as a shell reports SIGINT; the
                            // outputs are finished up to that point
};
