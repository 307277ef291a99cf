"""Catches the Wine environment's rules gone wrong: a folder given a whole prefix where it should be
a slot of the one on disk (or the reverse), a half-made prefix taken as made, a slot of another
Wine or a full copy of an older kind used as it is, a slot sharing a file a run writes with the
prefix (hard links: one run's registry would be every slot's), Xvfb's reason for not starting
quoted wrongly (its empty "(EE)" lines, control characters, an unbounded line), a build used
where a source changed, or built again where nothing did; and a program run inside a started
environment (wine-env exec, a stand-in for wine on PATH) that a stop does not reach once as
SIGINT, that outlives the grace or the environment's end, or that ends the environment with it;
an Xvfb that failed said to have given no display in time; and the terminal's width taken from
the wrong place (COLUMNS over a terminal's own size, or not where the terminal gives none)."""
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import termios
import tempfile
import textwrap
import time
import unittest
from unittest import mock

from runvis import build, ownership, vishost, wine

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(wine.__file__)))
# A stand-in for wine: counts the SIGINTs it is given (a line each) and goes on regardless.
FAKE_WINE = textwrap.dedent("""\
    #!/usr/bin/env python3
    import signal, sys, time
    said = sys.argv[2]  # wine PROGRAM SAID
    def told(*_):
        with open(said, "a") as f:
            f.write("INT\\n")
    signal.signal(signal.SIGINT, told)
    open(said + ".up", "w").close()
    for _ in range(600):
        time.sleep(1)
""")


def touch(path, content="", age=0.0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    if age:
        t = time.time() - age
        os.utime(path, (t, t))


class Rules(unittest.TestCase):
    def test_which_folders_are_slots_of_the_base(self):
        base = "/p/build/wine-private"
        cases = [  # folder, variables, a slot of the base
            ("/p/build/wine", {}, True),
            ("/p/build/wine-shot", {"WINE_ENV_DISPLAY": ":5", "WINE_ENV_UNMANAGED": "1"}, True),
            (base, {}, False),
            # A display with a window manager: a whole prefix of its own.
            ("/p/build/wine-desktop", {"WINE_ENV_DISPLAY": ":0"}, False),
            ("/p/build/wine-desktop", {"WINE_ENV_DISPLAY": ":0", "WINE_ENV_UNMANAGED": ""}, False),
        ]
        for folder, env, want in cases:
            with self.subTest(folder=folder, env=env):
                self.assertEqual(wine.uses_base(folder, base, env), want)

    def test_when_a_prefix_counts_as_made(self):
        cases = [  # files in the prefix (name: content), made
            ({".made": "wine-8.0"}, True),
            ({".made": ""}, True),
            # Made before the mark was kept: its registry with the debugger setting.
            ({"system.reg": "x\n\"Debugger\"=\"no-debugger\"\n", "user.reg": ""}, True),
            # Being made: the registry files are there before the settings.
            ({"system.reg": "x\n", "user.reg": ""}, False),
            ({"system.reg": "no-debugger"}, False),
            ({}, False),
        ]
        for files, want in cases:
            with self.subTest(files=sorted(files)), tempfile.TemporaryDirectory() as prefix:
                for name, content in files.items():
                    touch(os.path.join(prefix, name), content)
                self.assertEqual(wine.counts_as_made(prefix), want)

    def test_when_a_slot_stands(self):
        cases = [  # slot's prefix made, its link mark, this Wine, stands
            (True, "wine-8.0", "wine-8.0", True),
            (True, "wine-7.0", "wine-8.0", False),  # linked by another Wine
            (True, None, "wine-8.0", False),  # a full copy of the older kind
            (False, "wine-8.0", "wine-8.0", False),  # never finished
        ]
        for made, mark, version, want in cases:
            with self.subTest(made=made, mark=mark), tempfile.TemporaryDirectory() as slot:
                os.makedirs(os.path.join(slot, "prefix"))
                if made:
                    touch(os.path.join(slot, "prefix", ".made"), version)
                if mark is not None:
                    touch(os.path.join(slot, "linked"), mark + "\n")
                self.assertEqual(wine.slot_stands(slot, version), want)

    def test_what_a_slot_copies_rather_than_links(self):
        with tempfile.TemporaryDirectory() as prefix:
            for name in ("system.reg", "user.reg", "userdef.reg", ".made", ".update-timestamp",
                         "drive_c/windows/system32/kernel32.dll", "drive_c/users/root/x",
                         "dosdevices/c/.keep"):
                touch(os.path.join(prefix, name))
            os.symlink("system.reg", os.path.join(prefix, "link.reg"))  # a link stays one
            self.assertEqual(wine.own_copies(prefix),
                             [".made", ".update-timestamp", "system.reg", "user.reg",
                              "userdef.reg", os.path.join("drive_c", "users")])

    def test_xvfb_reason(self):
        fatal = "_XSERVTransSocketUNIXCreateListener: ...\n(EE)\nFatal server error:\n" \
                "(EE) Server is already active for display 1\n(EE)\n"
        cases = [  # log, line quoted
            (fatal, "Server is already active for display 1"),
            ("", ""),
            ("(EE)\n\n   \n(EE)\n", ""),
            ("Fatal server error:\n", ""),
            ("bad \x1b[31mred\x07 line\x7f\n", "bad [31mred line"),
            ("x" * 300 + "\n", "x" * 200),
            ("first\nlast one  \n", "last one"),
        ]
        for log, want in cases:
            with self.subTest(log=log[:40]):
                self.assertEqual(wine.xvfb_error(log), want)


class XvfbStart(unittest.TestCase):
    def test_one_that_fails_is_said_to_fail_not_to_time_out(self):
        # A stand-in for Xvfb that says why it cannot start, then lets go of its display's pipe
        # a moment before it ends, as a process that is ending may: that end, not a timeout, is
        # the failure said.
        here = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, here, ignore_errors=True)
        fake = os.path.join(here, "bin", "Xvfb")
        touch(fake, "#!/bin/sh\necho '(EE) no screens found' >&2\n"
                    "exec python3 -c 'import os, time; os.closerange(3, 4096); time.sleep(0.3); "
                    "os._exit(1)'\n")
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=os.path.dirname(fake) + os.pathsep + os.environ["PATH"])
        wake = os.pipe()  # the stop's wake-up, as the command's handler sets it up
        for fd in wake:
            os.set_blocking(fd, False)
            self.addCleanup(os.close, fd)
        with mock.patch.object(wine, "_wake", wake), \
                self.assertRaises(wine.Failed) as failed:
            wine.Env(here).start_xvfb(here, env)
        self.assertEqual(str(failed.exception), "Xvfb did not start: no screens found")


class TerminalWidth(unittest.TestCase):
    def test_the_width_drawn_to(self):
        rows = (  # standard error | the terminal's own width | COLUMNS | the width
            ("a terminal", 100, "123", 100),
            ("a terminal", 0, "123", 123),  # one never sized
            ("a terminal", 0, None, 80),
            ("a pipe", None, "50", 50),
            ("a pipe", None, None, 80),
        )
        for where, size, variable, want in rows:
            with self.subTest(where=where, size=size, COLUMNS=variable):
                main, other = os.openpty() if size is not None else os.pipe()
                if size:
                    fcntl.ioctl(other, termios.TIOCSWINSZ, struct.pack("HHHH", 40, size, 0, 0))
                env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
                if variable:
                    env["COLUMNS"] = variable
                try:
                    with mock.patch.dict(os.environ, env, clear=True):
                        saved = os.dup(2)
                        os.dup2(other, 2)
                        try:
                            width = vishost.columns()
                        finally:
                            os.dup2(saved, 2)
                            os.close(saved)
                finally:
                    os.close(main)
                    os.close(other)
                self.assertEqual(width, want)


class BuildStamp(unittest.TestCase):
    """A project of the test's own, laid out as this one, every file a minute older than the
    stamp of its last build."""

    def fresh(self):
        root = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(root, ignore_errors=True))
        for name in ("src/render/frame.cpp", "host/audio/stream.cpp", "res/icon.ico",
                     "cmake/toolchain.cmake", "CMakeLists.txt", "tools/setup",
                     "build/CMakeCache.txt", "build/bin/quadspin.dll", "build/bin/vishost.exe"):
            touch(os.path.join(root, name), age=60)
        for top, folders, _ in os.walk(root):
            for name in folders:
                t = time.time() - 60
                os.utime(os.path.join(top, name), (t, t))
        touch(build.stamp(root, ["quadspin", "vishost"]), age=30)
        return root

    def test_whether_the_last_build_stands(self):
        cases = [  # name, change, stands
            ("nothing changed", lambda r: None, True),
            ("a source edited", lambda r: touch(f"{r}/src/render/frame.cpp"), False),
            ("a source added", lambda r: touch(f"{r}/host/audio/new.cpp"), False),
            ("a source removed", lambda r: os.remove(f"{r}/host/audio/stream.cpp"), False),
            ("a resource edited", lambda r: touch(f"{r}/res/icon.ico"), False),
            ("the toolchain edited", lambda r: touch(f"{r}/cmake/toolchain.cmake"), False),
            ("the build's files edited", lambda r: touch(f"{r}/CMakeLists.txt"), False),
            ("the set-up script edited", lambda r: touch(f"{r}/tools/setup"), False),
            ("a target gone", lambda r: os.remove(f"{r}/build/bin/vishost.exe"), False),
            ("the build not configured", lambda r: os.remove(f"{r}/build/CMakeCache.txt"), False),
            ("no stamp", lambda r: os.remove(f"{r}/build/.built-quadspin-vishost"), False),
            # Outside what a build is made from: no reason to build.
            ("a test edited", lambda r: touch(f"{r}/tests/x.cpp"), True),
        ]
        for name, change, want in cases:
            with self.subTest(name):
                root = self.fresh()
                change(root)
                stamp = build.stamp(root, ["quadspin", "vishost"])
                self.assertEqual(build.current(root, stamp, ["quadspin", "vishost"]), want)

    def test_the_stamp_names_its_targets(self):
        self.assertEqual(build.stamp("/r", ["quadspin", "vishost"]), "/r/build/.built-quadspin-vishost")
        self.assertEqual(build.stamp("/r", []), "/r/build/.built")


class Exec(unittest.TestCase):
    def test_a_program_ends_once_told_or_at_the_grace_or_with_its_environment(self):
        # how it is ended | signals sent to wine-env exec | exit status | SIGINTs it gets
        rows = (
            ("a stop, twice", (signal.SIGTERM, signal.SIGINT), 128 + signal.SIGKILL, 1),
            ("a hang-up", (signal.SIGHUP,), 128 + signal.SIGKILL, 1),
            ("its environment ends", (), 128 + signal.SIGKILL, 0),
        )
        for name, signals, status, ints in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as here:
                self.check(here, signals, status, ints)

    def check(self, here, signals, status, ints):
        fake = os.path.join(here, "bin", "wine")
        os.makedirs(os.path.dirname(fake))
        with open(fake, "w") as f:
            f.write(FAKE_WINE)
        os.chmod(fake, 0o755)
        # The started environment: its display, prefix and owner (a process of the test's).
        owner = subprocess.Popen(["sleep", "600"])
        self.addCleanup(lambda: owner.poll() is None and (owner.kill(), owner.wait()))
        environment = os.path.join(here, "env")
        os.mkdir(environment)
        for name, value in (("display", ":99"), ("prefix", here), ("owner", str(owner.pid))):
            touch(os.path.join(environment, name), value)
        said = os.path.join(here, "said")
        env = {k: v for k, v in os.environ.items() if k not in (ownership.SWEEP,)}
        env.update(PATH=os.path.dirname(fake) + os.pathsep + env["PATH"], WINE_ENV_GRACE="1",
                   WINE_ENV_RUN=environment, **{ownership.OWNED: "1"})
        run = subprocess.Popen([sys.executable, os.path.join(TOOLS, "wine-env"), "exec", here,
                                "prog.exe", said], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        for _ in range(2000):
            if os.path.exists(said + ".up"):
                break
            time.sleep(0.01)
        for how in signals:
            run.send_signal(how)
            time.sleep(0.2)
        if not signals:
            owner.kill()
        # Well past the grace of 1 s, well short of the 10 s given where none is set.
        self.assertEqual(run.wait(timeout=8), status, run.stderr.read())
        run.stderr.close()
        with open(said) if os.path.exists(said) else open(os.devnull) as f:
            self.assertEqual(f.read().count("INT"), ints)
        # The environment is left as it was: its end is its own.
        self.assertEqual(sorted(os.listdir(environment)), ["display", "owner", "prefix"])


if __name__ == "__main__":
    unittest.main()
