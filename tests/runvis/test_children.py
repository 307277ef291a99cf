"""Catches a supervisor's table of children that lets a child outlive the stop's grace, misses a
child started while the stop came, tells a child twice or in the wrong way, signals a child that
has ended by itself, lets a stop reach a Python child before it has handlers (a traceback), or,
where no PID namespace owns the run, leaves a child (one whose thread has ended, one of its
group, one in the supervisor's group) or a Wine service running after the supervisor was
killed."""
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
        # As in a run's PID namespace: the sweeper is not told of children (its own row is below).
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
        # told: the stop must reach its handler once that is set, not a traceback, and its next
        # step (a child of its table) ends it as stopped.
        table = children.Table(grace=BOUND)
        tools = os.path.dirname(os.path.dirname(children.__file__))
        script = ("import sys, time; time.sleep(0.5); sys.path.insert(0, sys.argv[1]); "
                  "import runvis.early; from runvis import children; "
                  "step = children.TABLE.start(['sleep', '600'], children.NOTHING_TO_FINISH); "
                  "sys.exit(3 if children.TABLE.wait(step) < 0 and children.TABLE.stopping "
                  "else 0)")
        child = table.start([sys.executable, "-S", "-c", script, tools], children.FINISHES,
                            ours=True, stderr=subprocess.PIPE)
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        table.stop()
        self.assertEqual(ran(child), 3)  # not the 130 of an exit in the handler itself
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
    # A supervisor of no PID namespace (its namespace refused) starts, and says the pids of: a
    # child on a thread that has ended since; that child's own child, in its group; a child in
    # this process's group; and a stand-in for one of Wine's services, which is no one's child
    # (a session of its own, its starter gone) and is found by its prefix in the environment's
    # run folder. Then it is killed.
    SUPERVISOR = textwrap.dedent("""
        import os, shutil, subprocess, sys, threading
        from runvis import children, ownership
        def refused(flags):
            raise OSError(1, "Operation not permitted")
        ownership._unshare = refused
        ownership.own(False, print)
        here, pids = sys.argv[1], []
        def run():
            # It holds the sweeper's channel, as a Wine environment does: only the run's end
            # (the sweeper's pidfd of it), not the channel's, can tell the sweeper to end it.
            child = children.TABLE.start(["sh", "-c", "sleep 600 & echo $!; wait"],
                                         children.ENDS_AFTER, stdout=subprocess.PIPE,
                                         pass_fds=ownership.sweep_fds())
            pids.extend([child.pid, int(child.stdout.readline())])
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        pids.append(children.TABLE.start(["sleep", "600"], children.FINISHES, session=False).pid)
        run_folder, prefix = os.path.join(here, "run"), os.path.join(here, "prefix")
        os.mkdir(run_folder)
        with open(os.path.join(run_folder, "prefix"), "w") as f:
            f.write(prefix)
        ownership.sweep_wine(run_folder)
        service = os.path.join(here, "wineservice")
        shutil.copy(shutil.which("sleep"), service)
        starter = subprocess.Popen(["sh", "-c", f"'{service}' 600 & echo $!"], stdout=subprocess.PIPE,
                                   start_new_session=True, env=dict(os.environ, WINEPREFIX=prefix))
        pids.append(int(starter.stdout.readline()))
        starter.wait()
        print(*pids, flush=True)
    """)

    def test_the_sweeper_ends_what_a_killed_supervisor_started(self):
        here = tempfile.TemporaryDirectory()
        self.addCleanup(here.cleanup)
        env = {k: v for k, v in os.environ.items() if k not in (ownership.OWNED, ownership.SWEEP)}
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        supervisor = subprocess.Popen([sys.executable, "-c", self.SUPERVISOR, here.name],
                                      stdout=subprocess.PIPE, env=env)
        self.addCleanup(lambda: supervisor.poll() is None and (supervisor.kill(),
                                                               supervisor.wait()))
        pids = [int(p) for p in supervisor.stdout.readline().split()]
        supervisor.stdout.close()
        for pid in pids:
            self.addCleanup(lambda pid=pid: running(pid) and os.kill(pid, signal.SIGKILL))
        self.assertEqual(len(pids), 4)
        self.assertTrue(all(running(p) for p in pids))
        supervisor.kill()
        supervisor.wait()
        for _ in range(BOUND * 100):
            if not any(running(p) for p in pids) and \
                    not os.path.exists(os.path.join(here.name, "run")):
                break
            time.sleep(0.01)
        names = ("the thread's child", "its child", "the one in the supervisor's group",
                 "the Wine service")
        self.assertEqual([n for n, p in zip(names, pids) if running(p)], [],
                         "outlived their killed supervisor")
        self.assertFalse(os.path.exists(os.path.join(here.name, "run")), "its run folder was left")


def running(pid):
    """Whether pid runs: not ended (a zombie, its parent not yet told), nor gone (a read while
    it is reaped fails with ESRCH)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().rsplit(") ", 1)[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return False


if __name__ == "__main__":
    unittest.main()
