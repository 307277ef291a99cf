"""One Wine environment for a run's many vishosts: started once, named to each, stopped at the end.

A supervisor (run-vis, an album's lane, a split export's piece) starts an Environment, gives each
vishost it runs the variables of named() (tools/vishost then runs vishost.exe in it), and closes
it when its last vishost is done. It is made in the supervisor's own process, on a thread of its
own so that several start at once, on the display tools/vishost would choose for the variables
it is given (DISPLAY left out: a private Xvfb): its Xvfb, the steps that make its prefix or slot
and its Wine server are children of the supervisor's own table (runvis.children), and end with
the run (its PID namespace, or the run's sweeper, which is told of them).
"""
import os
import select
import threading
import traceback

from runvis import children, wine

VARIABLE = wine.RUN_VARIABLE  # names the started environment to tools/vishost
CLOSE_BOUND = 20.0  # seconds its stop may take before what is left of it is killed


def inherited():
    """The environment this process was started in by its own supervisor, if any."""
    return os.environ.get(VARIABLE) or None


class Environment:
    """An environment being made at once; ready() waits for it, and so can a selector (fileno(),
    readable once it is ready or has failed)."""

    def __init__(self, env):
        self.private = "DISPLAY" not in env
        self.environ = {k: v for k, v in env.items() if k != VARIABLE}
        self.folder = None  # once ready
        self.returncode = None  # where it could not be made: 1, or 130 when stopped meanwhile
        self.closed = False
        self.made = threading.Event()  # made, or failed
        self.closing = threading.Event()  # its owner's close(): also stops its making
        self.env = None
        self.said_r, self.said_w = os.pipe()  # written once made
        self.close_r, self.close_w = os.pipe()  # written by close()
        self.thread = threading.Thread(target=self.serve, name="Wine environment", daemon=True)
        self.thread.start()

    def serve(self):
        """The thread: makes the environment, watches it, then ends it once closed."""
        try:
            self.env = wine.Env(wine.choose(self.environ), self.environ, self.closing)
            self.folder = self.env.serve()
        except wine.Failed as e:
            wine.say(str(e))  # the one line wine-env says
            self.returncode = 1
        except wine.Stopped:
            self.returncode = 130
        except Exception:  # noqa: BLE001  (said, as an uncaught error would be, and failed)
            traceback.print_exc()
            self.returncode = 1
        finally:
            self.made.set()
            os.write(self.said_w, b"\n")
        if self.folder is not None:
            self.watch()
        self.closing.wait()
        if self.env is not None:
            self.env.finish()

    def watch(self):
        """Until it is closed: should its display end first, its Wine is ended, so that no
        program waits on in it for a display that has gone (the run's vishost fails instead)."""
        if self.env.xvfb is None:
            return  # the user's display (WINE_ENV_DISPLAY)
        try:
            pidfd = os.pidfd_open(self.env.xvfb.pid)
        except ProcessLookupError:
            pidfd = None  # already ended, and reaped
        try:
            if pidfd is not None and pidfd not in select.select([self.close_r, pidfd], [], [])[0]:
                return  # closed
        finally:
            if pidfd is not None:
                os.close(pidfd)
        # Its programs (wine-env exec) say that their environment has ended.
        with open(os.path.join(self.folder, "ended"), "w"):
            pass
        wine.end_wine(self.env.prefix)

    def fileno(self):
        return self.said_r

    def ready(self):
        """The environment's folder once it is ready; None where it could not start (it has
        said why, and returncode is its exit status)."""
        if not self.made.is_set():
            select.select([self.said_r], [], [])  # a signal's handler may raise meanwhile
            self.made.wait()
        return self.folder

    def named(self, env):
        """env for a vishost run in this environment (once it is ready)."""
        folder = self.ready()
        env = dict(env)
        if folder:
            env[VARIABLE] = folder
        return env

    def close(self):
        """Starts the environment's stop (once); wait() waits for it."""
        if self.closed:
            return
        self.closing.set()
        os.write(self.close_w, b"\n")
        self.closed = True  # after the write: a stop raised in between leaves it to be done again
        if self.env is not None:
            self.env.cancel()

    def wait(self):
        """Closes it and waits for its end, at most CLOSE_BOUND s (then what it started is
        killed)."""
        self.close()
        self.thread.join(CLOSE_BOUND)
        if self.thread.is_alive() and self.env is not None:
            for child in self.env.children:
                children.TABLE.wait(child, within=0)
        if self.thread.is_alive():
            return  # its descriptors stay with it (held in a lock's wait), not to be taken over
        for fd in (self.said_r, self.said_w, self.close_r, self.close_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self.said_r = self.said_w = self.close_r = self.close_w = -1
