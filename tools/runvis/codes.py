"""The exit codes of vishost and run-vis, one table: the same numbers as host/system/exit_codes.h
(a test holds the two equal)."""
import os
import signal
import sys

OK = 0  # the run ended as asked
USAGE = 2  # the command line is wrong, or an output would replace a file
AUDIO = 3  # no track could be played
PLUGIN = 4  # the plug-in file is no visualisation plug-in, or has no such module
INIT = 5  # the plug-in's Init failed
OUTPUT = 6  # what the run writes failed: a video, a folder, a full disk
SYSTEM = 7  # the system refused what the run needs
CAPTURE = 8  # live input: no capture device, or it went away
CRASH = 9  # the plug-in or a decoder crashed
READER_GONE = 10  # standard output's reader left: the wrappers end by SIGPIPE (leave())
STOPPED = 130  # stopped by Ctrl+C or a signal; the outputs are finished up to that point


def after_stop(code, stopping):
    """A child's exit code as the run's: once the run is stopping, a child that a signal ended
    (a negative code: it died before its own handling of the stop was set up) was stopped, and
    so was one whose reader left (a Ctrl+C reaches the reader too)."""
    return STOPPED if stopping and code is not None and (code < 0 or code == READER_GONE) \
        else code


stopped_by = None  # the signal of the process's first stop (stop_received)


def stop_received(number):
    """Records the signal a stop came by, the first one: leave() ends as it says."""
    global stopped_by
    if stopped_by is None:
        stopped_by = number


def leave(code, end=sys.exit):
    """Ends the process with code (by end), after its clean-up; where standard output's reader left
    (READER_GONE, or a child ended by SIGPIPE), silently by SIGPIPE, as `cat` ends (a shell sees
    141); where a SIGINT stopped it (STOPPED), by SIGINT, as `cat` ends on a Ctrl+C: a shell then
    ends its loop or script too, where it goes on past a program that exits of itself (it sees
    130 either way). A stop by SIGTERM or SIGHUP exits STOPPED. The first process of a PID
    namespace cannot end by a signal of its own: it exits READER_GONE or STOPPED, which its
    parent outside (runvis.ownership), which received the same stop, leaves with in turn."""
    if code in (READER_GONE, -signal.SIGPIPE):
        # What standard output's buffer still holds is for no one now.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.raise_signal(signal.SIGPIPE)
        code = READER_GONE
    elif code == STOPPED and stopped_by == signal.SIGINT:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()  # what the run printed last reaches its reader still
            except (AttributeError, OSError, ValueError):
                pass
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        signal.raise_signal(signal.SIGINT)
    end(code)


# Exit codes by the names host/system/exit_codes.h gives them.
BY_NAME = {
    "kExitOk": OK, "kExitUsage": USAGE, "kExitAudio": AUDIO, "kExitPlugin": PLUGIN,
    "kExitInit": INIT, "kExitOutput": OUTPUT, "kExitSystem": SYSTEM, "kExitCapture": CAPTURE,
    "kExitCrash": CRASH, "kExitReaderGone": READER_GONE, "kExitInterrupted": STOPPED,
}
