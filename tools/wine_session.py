"""One Wine environment for a run's many vishosts: started once, named to each, stopped at the end.

A supervisor (run-vis, an album) starts an Environment, gives each vishost it runs the variables
of named() (tools/vishost then runs vishost.exe in it), and closes it when its last vishost is
done. The environment is `tools/wine-env serve`, on the display tools/vishost would choose for
the variables it is given (DISPLAY left out: a private Xvfb): a child of the supervisor's table
(runvis.children), which ends on its SIGTERM, or with the run (its PID namespace, or the run's
sweeper, whose channel it is handed).
"""
import os
import signal
import subprocess

from runvis import children, ownership

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VARIABLE = "WINE_ENV_RUN"  # names the started environment to tools/vishost
CLOSE_BOUND = 20.0  # seconds its stop may take before it is killed


def inherited():
    """The environment this process was started in by its own supervisor, if any."""
    return os.environ.get(VARIABLE) or None


class Environment:
    """tools/wine-env serve, started at once; ready() waits for it."""

    def __init__(self, env):
        self.private = "DISPLAY" not in env
        env = {k: v for k, v in env.items() if k != VARIABLE}
        # Not told of a stop: closed by its owner once its last vishost has ended.
        self.process = children.TABLE.start([os.path.join(ROOT, "tools", "wine-env"), "serve"],
                                            children.ENDS_AFTER, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, env=env,
                                            pass_fds=ownership.sweep_fds())
        self.folder = None
        self.closed = False

    def ready(self):
        """The environment's folder once it is ready; None where it could not start (wine-env
        has said why)."""
        if self.folder is None and self.process.poll() is None:
            line = self.process.stdout.readline().decode("utf-8", "surrogateescape").strip()
            self.folder = line or None
        return self.folder

    def named(self, env):
        """env for a vishost run in this environment (once it is ready)."""
        folder = self.ready()
        return dict(env, **{VARIABLE: folder}) if folder else dict(env)

    def close(self):
        """Starts the environment's stop (once); wait() waits for it."""
        if self.closed:
            return
        self.closed = True
        self.process.send_signal(signal.SIGTERM)  # nothing, where it has ended
        try:
            self.process.stdout.close()
        except OSError:
            pass

    def wait(self):
        """Closes it and waits for its end, at most CLOSE_BOUND s (then it is killed)."""
        self.close()
        children.TABLE.wait(self.process, within=CLOSE_BOUND)
