"""The supervisor's one handler of a stop (runvis.children), installed first: a stop that comes
while the supervisor starts is kept, and its next step ends the run as stopped (130), with no
traceback. A child started with these signals blocked (runvis.children) gets them from here on."""
import signal

from runvis import children

children.handle()
signal.pthread_sigmask(signal.SIG_UNBLOCK, children.STOPS)
