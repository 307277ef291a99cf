"""The supervisor's first steps, taken before anything else: standard descriptors that were
closed at the start get /dev/null, and the one handler of a stop (runvis.children) is installed,
so that a stop that comes while the supervisor starts is kept, and its next step ends the run as
stopped, with no traceback. A child started with these signals blocked (runvis.children) gets
them from here on."""
import os
import sys

# NOTE: Python started with descriptor 0, 1 or 2 closed has None for that stream (`print` is
# lost, sys.stderr.isatty() raises), and the first file opened after would take its number and
# be taken for it by every child. Each gets /dev/null here, before anything opens a file, and
# its stream, as Python would have made it, so that the run goes as normal, its words for no one.
for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
    try:
        os.fstat(fd)
    except OSError:
        null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd, the ones before it open
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    if getattr(sys, name) is None:
        setattr(sys, name, open(fd, mode, 1 if fd == 2 else -1, closefd=False,
                                errors="backslashreplace" if fd == 2 else None))

import signal  # noqa: E402

from runvis import children  # noqa: E402

children.handle()
signal.pthread_sigmask(signal.SIG_UNBLOCK, children.STOPS)
