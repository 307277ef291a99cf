"""A stop that comes while a supervisor starts, before its own handling is set up, ends it as
stopped (130), with no traceback: imported first, and replaced by the supervisor's handlers. A
child started with these signals blocked (runvis.children) gets them from here on."""
import signal
import sys


def _stopped(*_):
    sys.exit(130)


for _how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_how, _stopped)
signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
