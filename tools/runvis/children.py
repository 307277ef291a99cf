"""The children a program of the run starts (vishost, the encoders, the Wine environments, Xvfb,
Wine's steps and programs), in one table, and the one way they end.

A stop tells each child once, in the way it finishes: a vishost or a Windows program by SIGINT
(Ctrl+C to a Windows program: it finishes its outputs), a step with nothing to finish (the
build, a dry run, making a prefix) by SIGKILL of its group, and an encoder, a Wine environment
or a display not at all (each ends after what it serves, by its owner's hand). One grace
deadline runs from the first stop: whatever of the table still runs then is killed, its whole
process group. A child started while the stop comes is told as it is entered in the table.

Every child is started in a session of its own (the terminal's Ctrl+C comes to its parent
alone, which passes it on once), unless started with session=False, and with no Python code
between fork and exec: a hook there, in a process with threads, can wait for ever on a lock
another thread held at the fork, holding a copy of every descriptor of the parent's. A child
ends with the run by the run's PID namespace; where none could be made, by the run's sweeper,
which is told of each child (runvis.ownership).
"""
import os
import select
import signal
import subprocess
import threading
import time

from runvis import codes, ownership

GRACE = 15.0  # seconds from a stop to the SIGKILL of what is left: above wine-env's own 10
STOPS = ownership.STOPS
FINISHES = signal.SIGINT  # a vishost, a Windows program
NOTHING_TO_FINISH = signal.SIGKILL  # a step before the run
ENDS_AFTER = None  # an encoder, a Wine environment, a display: ended by its owner


class Table:
    """The children of one process; its stop() may be called from a signal handler: it takes
    no lock (the handler could interrupt the thread that holds it)."""

    def __init__(self, grace=GRACE):
        self.grace = grace
        self.children = {}  # Popen -> how a stop tells it
        self.untold = set()  # children the stop has not yet reached
        self.shared = set()  # children in their parent's process group, not one of their own
        self.stopping = False
        self.deadline = None  # monotonic seconds, once stopping
        self.starting = 0  # children being started: a stop does not interrupt one

    def start(self, command, how, ours=False, session=True, **kwargs):
        """Starts command (a Popen's keywords) as a child of the table, told of a stop by how;
        ours: a Python program of this project's, which sets its handler first (runvis.early);
        session False: in this process's group, which a kill of that group reaches."""
        self.starting += 1
        # NOTE: a stop that reaches a Python child (tools/vishost) while its interpreter starts,
        # before it has handlers, ends it with a fatal error or a traceback. Such a child of ours
        # starts with the stop's signals blocked (a thread's mask is what fork and exec pass on)
        # and unblocks them once its handler is set (runvis.early): a stop waits till then.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS) if ours else None
        try:
            child = subprocess.Popen(command, start_new_session=session, **kwargs)
            if not session:
                self.shared.add(child)
            self.children[child] = how
            self.untold.add(child)
        finally:
            if held is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
            self.starting -= 1
        if not ownership.owned():
            ownership.watch(child.pid)
        if self.stopping:
            self._tell(child)
            if time.monotonic() >= self.deadline:
                self._kill(child)
        return child

    def stop(self):
        """The stop: each child told once, and from the first, the grace deadline."""
        if not self.stopping:
            self.deadline = time.monotonic() + self.grace
            self.stopping = True
            timer = threading.Timer(self.grace, self.kill_all)
            timer.daemon = True
            timer.start()
        for child in list(self.children):
            self._tell(child)

    def _tell(self, child):
        try:
            self.untold.remove(child)  # one call: of two tellers at once, one tells
        except KeyError:
            return
        how = self.children.get(child)
        if how == NOTHING_TO_FINISH:
            self._kill(child)
        elif how is not None and child.poll() is None:
            try:
                child.send_signal(how)
            except ProcessLookupError:
                pass

    def _kill(self, child):
        if child.poll() is None:
            try:
                if child in self.shared:
                    child.kill()
                else:
                    os.killpg(child.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def kill_all(self):
        """The grace deadline: every child still running is killed."""
        for child in list(self.children):
            self._kill(child)

    def wait(self, child, within=None):
        """child's exit status; should it run past within seconds, it is killed first (its
        group, or the child alone where it shares its parent's). The entry leaves the table."""
        try:
            if within is not None and child.poll() is None:
                # Woken by the child's end itself (Popen's own bounded wait polls, up to 50 ms
                # late): a step's end is on the way of every run.
                try:
                    pidfd = os.pidfd_open(child.pid)
                except ProcessLookupError:
                    pidfd = None  # reaped meanwhile by another thread's look
                if pidfd is not None:
                    select.select([pidfd], [], [], within)
                    os.close(pidfd)
                if child.poll() is None:
                    self._kill(child)
            return child.wait()
        finally:
            self.forget(child)

    def forget(self, child):  # an entry gone without the table's wait
        self.children.pop(child, None)
        self.untold.discard(child)
        self.shared.discard(child)

    def running(self):
        return [c for c in list(self.children) if c.poll() is None]


TABLE = Table()  # the process's own


def handle(then=None):
    """The process's one handler for SIGINT, SIGTERM and SIGHUP: the table's stop, then then()
    (the program's own part of it, once it has one)."""
    def stop(number, _):
        codes.stop_received(number)
        TABLE.stop()
        if then is not None:
            then()

    for how in STOPS:
        signal.signal(how, stop)
