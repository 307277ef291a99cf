"""tools/vishost: runs vishost (build/bin/vishost.exe, built first if missing or stale) under
Wine with the given words unchanged, in the current folder: on DISPLAY when it answers, else
on a private Xvfb of this run's own; inside the started environment WINE_ENV_RUN names, where
a run-vis has one (wine-env serve). A run of its own is in a PID namespace of its own, which
the kernel ends with it however it ends. Ctrl+C, SIGTERM and SIGHUP end the run as a closed
window does. Exits with vishost's own status (130 when stopped by SIGTERM or SIGHUP); stopped by
SIGINT, it ends by SIGINT once finished, and where standard output's reader leaves, by SIGPIPE,
as cat does.
"""
import os
import subprocess
import sys

from runvis import build, children, codes, ownership, wine

TARGETS = ["quadspin", "vishost"]
# NOTE: Wine refuses to start a program whose Windows command line (the program's name and the
# words, quoted, with a space between) is longer than 32,767 characters, with no line of its own
# and status 1; so such words get a line here, and the usage status.
WINDOWS_LINE = 32767


def line_length(words):
    """About the Windows command line's length for these words: the program's name (the build
    folder's and its own) and each word quoted, with a space before it."""
    return len(wine.BUILD) + 40 + sum(len(w) + 3 for w in words)


def say(line):
    sys.stderr.write(f"vishost: {line}\n")
    sys.stderr.flush()


def _terminal(side, variable, default):
    """A side of the terminal that standard error is (what a supervisor draws on): one that
    gives no size (a pseudo-terminal never sized), or none, is taken as variable says, or
    default."""
    try:
        size = getattr(os.get_terminal_size(2), side)
    except OSError:
        size = 0
    if not size and os.environ.get(variable, "").isdigit():
        size = int(os.environ[variable])
    return size or default


def columns():
    """The terminal's width: COLUMNS, or 80, where it gives none."""
    return _terminal("columns", "COLUMNS", 80)


def lines():
    """The terminal's height: LINES, or 24, where it gives none."""
    return _terminal("lines", "LINES", 24)


def built():
    """Whether vishost stands built, building it where it does not: a step a stop kills."""
    if build.stands(wine.ROOT, TARGETS):
        return True
    step = children.TABLE.start([sys.executable, "-S", build.__file__, wine.ROOT, "quietly",
                                 *TARGETS], children.NOTHING_TO_FINISH, stdin=subprocess.DEVNULL)
    return children.TABLE.wait(step) == 0


def main(command, words):
    length = line_length(words)
    if length > WINDOWS_LINE:
        say(f"error: the words are too long for a Windows command line (some {length} "
            f"characters; it holds at most {WINDOWS_LINE})")
        return codes.USAGE
    # The run, its build too, in a PID namespace of its own; inside a started environment, in
    # the environment's (a Wine server and its programs must see each other's processes by the
    # same numbers).
    folder = wine.BASE
    if not os.environ.get(wine.RUN_VARIABLE):
        folder = wine.choose(os.environ)
        ownership.own("--verbose" in words, say)
    if not built():
        if children.TABLE.stopping:
            return codes.STOPPED
        say("error: building vishost failed")
        return 1
    # Usage hints name the command the user typed; a wrapper that runs this one sets its own.
    os.environ.setdefault("VISHOST_COMMAND", command)
    # On a terminal the progress line is drawn in place, fitted to the terminal's width.
    if os.isatty(2):
        os.environ["VISHOST_TERMINAL_COLUMNS"] = str(columns())
    return wine.main(["exec", folder, os.path.join(wine.BUILD, "bin", "vishost.exe")] + words)
