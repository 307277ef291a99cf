"""Catches a supervisor's table of children that lets a child outlive the stop's grace, misses a
child started while the stop came, tells a child twice or in the wrong way, signals a child that
has ended by itself, lets a stop reach a Python child before it has handlers (a traceback), or,
where no PID namespace owns the run, leaves a child running after the supervisor was killed."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

from runvis import children, ownership

BOUND = 20  # seconds: far more than any of these takes, far less than the children's own sleep

# A child that counts the SIGINTs it is given (one line each in the file it names) and, unless
# told to end on the first, goes on.
COUNTER = textwrap.dedent("""
    import signal, sys, time
    def told(*_):
        with open(sys.argv[1], "a") as f:
            f.write("INT\\n")
        if sys.argv[2] == "ends":
            sys.exit(130)
    signal.signal(signal.SIGINT, told)
    open(sys.argv[1] + ".up", "w").close()
    time.sleep(600)
    time.sleep(600)
""")


def ran(child):
    try:
        return child.wait(timeout=BOUND)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


class Table(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # As in a run's PID namespace: no setpriv in front (its own row is below).
        patcher = mock.patch.dict(os.environ, {ownership.OWNED: "1"})
        patcher.start()
        self.addCleanup(patcher.stop)

    def counter(self, table, how, name, ends):
        said = os.path.join(self.dir.name, name)
        child = table.start([sys.executable, "-c", COUNTER, said, ends], how)
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        for _ in range(BOUND * 100):
            if os.path.exists(said + ".up"):
                break
            time.sleep(0.01)
        return child, said

    def told(self, said):
        try:
            with open(said) as f:
                return f.read().count("INT")
        except FileNotFoundError:
            return 0

    def test_a_stop_tells_each_child_its_way_once_then_the_grace_ends_the_rest(self):
        # how | ends when told | SIGINTs it gets | ended by
        rows = (
            ("vishost", children.FINISHES, "ends", 1, 130),
            ("vishost that hangs", children.FINISHES, "goes on", 1, -signal.SIGKILL),
            ("dry run", children.NOTHING_TO_FINISH, "goes on", 0, -signal.SIGKILL),
            ("encoder", children.ENDS_AFTER, "goes on", 0, -signal.SIGKILL),
        )
        table = children.Table(grace=1.0)
        started = {name: self.counter(table, how, name.replace(" ", "-"), ends)
                   for name, how, ends, _, _ in rows}
        stopped_at = time.monotonic()
        table.stop()
        hangs = started["vishost that hangs"][1]
        for _ in range(BOUND * 100):  # the first stop has been taken
            if self.told(hangs):
                break
            time.sleep(0.01)
        table.stop()  # a second stop passes nothing on again
        time.sleep(0.3)
        for name, how, ends, ints, status in rows:
            child, said = started[name]
            with self.subTest(child=name):
                self.assertEqual(ran(child), status)
                self.assertEqual(self.told(said), ints)
        # What the stop did not end was ended at the grace deadline, not before, not long after.
        took = time.monotonic() - stopped_at
        self.assertGreaterEqual(took, 0.9)
        self.assertLess(took, BOUND)

    def test_a_child_started_while_the_stop_comes_is_told(self):
        # The stop lands between the child's start and its entry in the table, and after it.
        for when in ("as it starts", "after the stop", "after the grace"):
            with self.subTest(when=when):
                table = children.Table(grace=0.5 if when == "after the grace" else BOUND)
                real = subprocess.Popen

                def popen(*args, **kwargs):
                    child = real(*args, **kwargs)
                    if when == "as it starts":
                        table.stop()
                    return child

                if when != "as it starts":
                    table.stop()
                if when == "after the grace":
                    time.sleep(0.7)
                with mock.patch.object(subprocess, "Popen", popen):
                    child = table.start(["sleep", "600"], children.NOTHING_TO_FINISH)
                self.assertEqual(ran(child), -signal.SIGKILL)

    def test_a_child_that_ends_by_itself_leaves_the_table(self):
        table = children.Table(grace=0.2)
        child = table.start(["sh", "-c", "exit 3"], children.FINISHES)
        self.assertEqual(table.wait(child), 3)
        self.assertEqual(table.children, {})
        with mock.patch.object(os, "killpg") as killpg, \
                mock.patch.object(subprocess.Popen, "send_signal") as send:
            table.stop()
            time.sleep(0.4)  # past the grace
        killpg.assert_not_called()
        send.assert_not_called()

    def test_a_stop_while_a_python_child_starts_waits_for_its_handlers(self):
        # The child's interpreter is still starting (the sleep stands for it) when the stop is
        # told: it must end as stopped once its handlers are set, not with a traceback.
        table = children.Table(grace=BOUND)
        tools = os.path.dirname(os.path.dirname(children.__file__))
        script = ("import sys, time; time.sleep(0.5); sys.path.insert(0, sys.argv[1]); "
                  "import runvis.early; time.sleep(600)")
        child = table.start([sys.executable, "-S", "-c", script, tools], children.FINISHES,
                            ours=True, stderr=subprocess.PIPE)
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        table.stop()
        self.assertEqual(ran(child), 130)
        self.assertEqual(child.stderr.read(), b"")
        child.stderr.close()
        table.kill_all()
        # The supervisor's own thread has the signals as before.
        self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, ()), set())

    def test_a_wait_is_bounded(self):
        table = children.Table()
        child = table.start(["sleep", "600"], children.ENDS_AFTER)
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        ended = []
        waiting = threading.Thread(target=lambda: ended.append(table.wait(child, within=0.3)),
                                   daemon=True)
        waiting.start()
        waiting.join(BOUND)
        self.assertEqual(ended, [-signal.SIGKILL], "the wait went on past its bound")


class Unowned(unittest.TestCase):
    def test_a_child_ends_with_a_killed_supervisor_where_no_namespace_owns_it(self):
        # A supervisor of no PID namespace starts a child on a thread that waits for it, says
        # its pid, and is killed.
        script = textwrap.dedent("""
            import os, sys, threading
            from runvis import children
            def run():
                child = children.TABLE.start(["sleep", "600"], children.ENDS_AFTER)
                print(child.pid, flush=True)
                children.TABLE.wait(child)
            threading.Thread(target=run).start()
        """)
        env = {k: v for k, v in os.environ.items() if k not in (ownership.OWNED,)}
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        supervisor = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                      env=env)
        self.addCleanup(lambda: supervisor.poll() is None and (supervisor.kill(),
                                                               supervisor.wait()))
        pid = int(supervisor.stdout.readline())
        self.addCleanup(lambda: os.path.exists(f"/proc/{pid}") and os.kill(pid, signal.SIGKILL))
        for _ in range(BOUND * 100):  # setpriv has set the signal and become the command
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] == b"sleep":
                    break
            time.sleep(0.01)
        supervisor.kill()
        supervisor.wait()
        supervisor.stdout.close()
        for _ in range(BOUND * 100):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ")[1].startswith("Z"):
                        break  # ended, its parent (init or a reaper) not yet told
            except (FileNotFoundError, ProcessLookupError):
                break  # gone (a read while it is reaped fails with ESRCH)
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            self.fail("the child outlived its killed supervisor")

    def test_the_command_is_as_it_is_only_in_a_namespace(self):
        for owned, want in (("1", ["ffmpeg", "-i"]),
                            ("", ["setpriv", "--pdeathsig", "KILL", "--", "ffmpeg", "-i"])):
            with self.subTest(owned=bool(owned)), \
                    mock.patch.dict(os.environ, {ownership.OWNED: owned}):
                self.assertEqual(children.bound(["ffmpeg", "-i"]), want)


if __name__ == "__main__":
    unittest.main()
