"""The exit codes of vishost and run-vis, one table: the same numbers as host/system/exit_codes.h
(a test holds the two equal)."""

OK = 0  # the run ended as asked
USAGE = 2  # the command line is wrong, or an output would replace a file
AUDIO = 3  # no track could be played
PLUGIN = 4  # the plug-in file is no visualisation plug-in, or has no such module
INIT = 5  # the plug-in's Init failed
OUTPUT = 6  # what the run writes failed: a video, a folder, a full disk
SYSTEM = 7  # the system refused what the run needs
CAPTURE = 8  # live input: no capture device, or it went away
CRASH = 9  # the plug-in or a decoder crashed
STOPPED = 130  # stopped by Ctrl+C or a signal; the outputs are finished up to that point



def after_stop(code, stopping):
    """A child's exit code as the run's: once the run is stopping, a child that a signal ended
    (a negative code: it died before its own handling of the stop was set up) was stopped."""
    return STOPPED if stopping and code is not None and code < 0 else code


# Exit codes by the names host/system/exit_codes.h gives them.
BY_NAME = {
    "kExitOk": OK, "kExitUsage": USAGE, "kExitAudio": AUDIO, "kExitPlugin": PLUGIN,
    "kExitInit": INIT, "kExitOutput": OUTPUT, "kExitSystem": SYSTEM, "kExitCapture": CAPTURE,
    "kExitCrash": CRASH, "kExitInterrupted": STOPPED,
}
