"""The Wine environments that vishost and the tests run in: a Wine prefix (and its hard-linked
slots), a private Xvfb, the Wine server and Wine's services, and one program run in them.

    wine-env start DIR        create DIR/prefix if needed, start Xvfb and a persistent wineserver
    wine-env run DIR PROG...  run PROG under Wine on that display, bounded by WINE_RUN_TIMEOUT s
                              (default 200), saying so when it is stopped at that limit
    wine-env stop DIR         stop what start started
    wine-env exec DIR PROG... run PROG once, as a user runs it: in a slot of DIR's prefix that no
                              other run uses meanwhile (DIR/slots/N, sharing the prefix's
                              unchanging files as hard links); on a private Xvfb of this run
                              alone; all stopped when PROG ends; no time limit. SIGINT, SIGTERM
                              and SIGHUP reach PROG as SIGINT (Ctrl+C to a Windows program), and
                              PROG is waited for, killed WINE_ENV_GRACE s (default 10) after the
                              first. Exits with PROG's status. With WINE_ENV_RUN naming a started
                              environment (see serve), PROG runs there instead, under the same
                              signal handling; its end leaves that environment running, and the
                              environment's end ends PROG.
    wine-env serve [DIR]      one environment for a run's many programs, as exec makes one for
                              one: a slot, a private Xvfb, its Wine server and services started
                              once; prints the environment's folder (for WINE_ENV_RUN) on a line
                              once it is ready, and stops it all on SIGINT, SIGTERM or SIGHUP.
With WINE_ENV_DISPLAY set (say :0), start, exec and serve use that display instead of a private
Xvfb. A prefix made for a private Xvfb, or with WINE_ENV_UNMANAGED set (a display with no window
manager), leaves window management alone; one made for a display does not: keep the two kinds
in different folders.

What a command starts is in its table of children (runvis.children). exec and serve end with
their run however it ends: by the run's PID namespace, or where none can be made by the run's
sweeper, which also ends the environment's Wine (runvis.ownership).
"""
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from runvis import children, ownership

USAGE = "usage: wine-env start|run|stop|exec|serve DIR ..."
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
BASE = os.path.join(BUILD, "wine-private")  # the one prefix on disk for private displays
DESKTOP = os.path.join(BUILD, "wine-desktop")  # a whole prefix for a display with a manager
RUN_VARIABLE = "WINE_ENV_RUN"
# Room for a window of vishost's largest --size (4096 a side) and its frame.
SCREEN = "4200x4200x24"
TABLE = children.TABLE
NOTHING_TO_FINISH, ENDS_AFTER = children.NOTHING_TO_FINISH, children.ENDS_AFTER


class Failed(Exception):
    """A step of the environment failed; its message is the one line said."""


class Stopped(Exception):
    """A stop came while the environment was being made."""


def say(line):
    sys.stderr.write(f"wine-env: {line}\n")
    sys.stderr.flush()


def wine_environ(base, prefix, display=None):
    env = dict(base, WINEPREFIX=prefix, WINEARCH="win32",
               WINEDEBUG=base.get("WINEDEBUG") or "-all",
               # NOTE: without the first two overrides prefix creation offers to download Mono
               # and Gecko. The third leaves sound to Wine's PulseAudio driver: where no server
               # runs, the ALSA driver would print a dozen lines of ALSA's complaints into every
               # run's output and still find no device.
               WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d",
               LIBGL_ALWAYS_SOFTWARE="1", GALLIUM_DRIVER="llvmpipe")
    if display:
        env["DISPLAY"] = display
    return env


def xvfb_error(log):
    """The line that says why Xvfb did not start, from its log: its last line that says anything
    (Xvfb ends its fatal error with an empty "(EE)" line), control characters removed, at most
    200 characters."""
    lines = [line.strip() for line in log.replace("(EE)", "").splitlines()]
    lines = [line for line in lines if line and line != "Fatal server error:"]
    return "".join(c for c in lines[-1] if ord(c) >= 32 and ord(c) != 127)[:200] if lines else ""


def uses_base(folder, base, env):
    """Whether the prefix of folder is a slot of the base's: every folder but the base itself,
    but for a display with a window manager, which gets a whole prefix (Wine manages its
    windows there)."""
    return folder != base and (not env.get("WINE_ENV_DISPLAY") or bool(env.get("WINE_ENV_UNMANAGED")))


def counts_as_made(prefix):
    """Whether a prefix is made: its mark, or (made before the mark was kept) its registry with
    this project's settings; only under the prefix's lock, since one being made has its
    registry files before its settings."""
    if os.path.isfile(os.path.join(prefix, ".made")):
        return True
    try:
        with open(os.path.join(prefix, "system.reg"), "rb") as f:
            settings = b"no-debugger" in f.read()
    except OSError:
        return False
    return settings and os.path.isfile(os.path.join(prefix, "user.reg"))


def slot_stands(slot, version):
    return os.path.isfile(os.path.join(slot, "prefix", ".made")) and \
        _read(os.path.join(slot, "linked")) == version


def own_copies(prefix):
    """What a slot copies rather than links: what a run writes, the files at the prefix's top
    (the registry) and the user's folders. Windows' own files never change."""
    names = [n for n in sorted(os.listdir(prefix))
             if os.path.isfile(os.path.join(prefix, n)) and not os.path.islink(os.path.join(prefix, n))]
    return names + [os.path.join("drive_c", "users")]


def display_answers(display):
    """Whether the X display named answers (within 5 s)."""
    return bool(display) and quiet(["xdpyinfo"], dict(os.environ, DISPLAY=display), 5)[0] == 0


def choose(env):
    """Sets env (os.environ) for the environment vishost runs in; its folder. On DISPLAY when it
    answers (WINE_ENV_DISPLAY), else on a private Xvfb. A display with no window manager gets
    the private Xvfb's kind of prefix, where Wine waits for no manager that never answers."""
    display = env.get("DISPLAY")
    env.pop("WINE_ENV_UNMANAGED", None)
    if not display_answers(display):
        env.pop("WINE_ENV_DISPLAY", None)
        return BASE
    env["WINE_ENV_DISPLAY"] = display
    look = dict(os.environ, DISPLAY=display)
    if b"window id" in quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], look, 5)[1]:
        return DESKTOP
    env["WINE_ENV_UNMANAGED"] = "1"
    return BASE


def quiet(argv, env, timeout):
    """(status, output) of a short look-up whose errors only mean no: (None, b"") where it
    cannot run or runs past timeout."""
    try:
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=timeout)
        return done.returncode, done.stdout
    except (OSError, subprocess.TimeoutExpired):
        return None, b""


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return f.read().strip()
    except OSError:
        return ""


def _write(path, text):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text + "\n")


def remove(*paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def _alive(pid):
    """Whether pid (a number, or one written in a file) runs, not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def signal_gone(pids, how, seconds=5):
    """Sends how to each of pids and waits at most seconds for them to end: whether they did."""
    for pid in pids:
        try:
            os.kill(pid, how)
        except (ProcessLookupError, PermissionError):
            pass
    end = time.monotonic() + seconds
    while any(_alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.01)
    return not any(_alive(p) for p in pids)


def wine_version():
    return quiet(["wine", "--version"], None, 60)[1].decode("utf-8", "replace").strip() or "unknown"


def wine_processes(prefix):
    """The Wine processes started with WINEPREFIX=prefix: (servers, others). Wine's services are
    no one's children: this is how a slot's are found."""
    mark = b"WINEPREFIX=" + os.fsencode(prefix)
    servers, clients = [], []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            exe = os.path.basename(os.readlink(f"/proc/{name}/exe"))
        except OSError:
            continue
        # Wine's own programs only: a helper that inherited the variable finishes on its own.
        if exe.startswith("wine") and _alive(int(name)):
            (servers if exe.startswith("wineserver") else clients).append(int(name))
    return servers, clients


def end_wine(prefix):
    """Ends every process of the Wine prefix, then its server, which saves the registry.

    NOTE: `wineserver -k` asks each process to end and waits up to half a second for those that
    do not (Wine's services never do) before it kills them: 0.75 s a run. The processes are
    killed at once here, and the server then ended with SIGTERM, on which it saves the registry
    and exits. A process being started meanwhile (by wineboot, say) is found by the next look."""
    for look in range(10):
        servers, clients = wine_processes(prefix)
        if not servers and not clients:
            return
        signal_gone(clients, signal.SIGKILL)
        signal_gone(servers, signal.SIGTERM if look == 0 else signal.SIGKILL)
    quiet(["wineserver", "-k"], dict(os.environ, WINEPREFIX=prefix), 10)


def end_run(run):
    """Ends the Wine of the environment whose run folder is run, then removes the folder (the
    sweeper's end of an environment whose process has gone)."""
    prefix = _read(os.path.join(run, "prefix"))
    if prefix:
        end_wine(prefix)
    shutil.rmtree(run, ignore_errors=True)


class Env:
    """One command's environment: its folder, its prefix, and for exec and serve the run's own
    folder, slot and display, ended by finish()."""

    def __init__(self, folder):
        self.dir = folder
        self.prefix = os.path.join(folder, "prefix")
        self.run = None  # this run's own folder
        self.slot = None  # the slot whose prefix the run uses (its Wine the run's to end)
        self.slot_lock = None  # its lock, held for the run's life (and by Wine's processes)
        self.xvfb = None
        self.finished = False

    def start(self, argv, how, **kwargs):
        """argv started as a child of the command's table, holding the slot's lock (so that a
        slot whose Wine still runs is no other run's)."""
        if shutil.which(argv[0], path=kwargs.get("env", os.environ).get("PATH")) is None:
            raise Failed(f"{argv[0]}: command not found (tools/setup installs it)")
        if TABLE.stopping:
            raise Stopped()
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        held = (self.slot_lock.fileno(),) if self.slot_lock else ()
        return TABLE.start(argv, how, pass_fds=held + kwargs.pop("pass_fds", ()), **kwargs)

    def step(self, argv, timeout, log, env):
        """Runs a step of making the environment to its end (its status; killed at the
        timeout), its output in the file log; a stop kills it (Stopped)."""
        with open(log, "ab") as out:
            child = self.start(argv, NOTHING_TO_FINISH, env=env, stdout=out, stderr=out)
        status = TABLE.wait(child, within=timeout)
        if TABLE.stopping:
            raise Stopped()
        return status

    def start_xvfb(self, at, env, stays=False):
        """Starts an Xvfb, its display name in at/display; returns the display. One that stays
        (start's, until stop) is no child of the table: its pid is in at/xvfb.pid."""
        remove(os.path.join(at, "display"))
        if shutil.which("Xvfb", path=env.get("PATH")) is None:
            raise Failed("Xvfb did not start: command not found (tools/setup installs it)")
        number_r, number_w = os.pipe()
        log = os.path.join(at, "xvfb.log")
        argv = ["Xvfb", "-displayfd", str(number_w), "-screen", "0", SCREEN, "-nolisten", "tcp",
                "-noreset"]
        with open(log, "wb") as out:
            how = dict(stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                       pass_fds=(number_w,))
            xvfb = subprocess.Popen(argv, start_new_session=True, **how) if stays else \
                self.start(argv, ENDS_AFTER, **how)
        os.close(number_w)
        said, ended, end = b"", False, time.monotonic() + 10
        try:
            while not said.endswith(b"\n") and time.monotonic() < end:
                if TABLE.stopping:
                    raise Stopped()
                ready = select.select([number_r, _wake[0]], [], [], max(0, end - time.monotonic()))[0]
                _drain()
                if number_r in ready:
                    data = os.read(number_r, 64)
                    if not data:
                        ended = True  # it has closed its end (it may not yet be reaped)
                        break
                    said += data
        finally:
            os.close(number_r)
        if said.strip().isdigit():
            display = ":" + said.strip().decode()
            _write(os.path.join(at, "display"), display)
            if stays:
                _write(os.path.join(at, "xvfb.pid"), str(xvfb.pid))
            self.xvfb = xvfb
            return display
        # Its log goes with the run's folder: the line that says why is quoted instead.
        why = xvfb_error(_read(log))
        if not ended and xvfb.poll() is None:
            why = "no display within 10 s" + (f"; its last line: {why}" if why else "")
        xvfb.kill()
        xvfb.wait()
        TABLE.forget(xvfb)
        raise Failed(f"Xvfb did not start: {why or 'it ended and said nothing'}")

    def make_prefix(self):
        """The folder's prefix, made once (a second run meanwhile waits for it): the base
        itself, or a slot of the base's (uses_base)."""
        if uses_base(self.dir, BASE, os.environ):
            os.makedirs(BASE, exist_ok=True)
            self.make_whole_prefix(BASE, os.path.join(BASE, "prefix"))
            self.make_slot(BASE, os.path.join(BASE, "prefix"), self.dir)
        else:
            self.make_whole_prefix(self.dir, self.prefix)

    def make_whole_prefix(self, folder, prefix):
        if os.path.isfile(os.path.join(prefix, ".made")):
            return
        with open(os.path.join(folder, "prefix.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if counts_as_made(prefix):
                if not os.path.isfile(os.path.join(prefix, ".made")):
                    _write(os.path.join(prefix, ".made"), "")
                return
            shutil.rmtree(prefix, ignore_errors=True)
            say(f"creating the Wine prefix in {prefix}")
            env = wine_environ(os.environ, prefix)
            log = os.path.join(folder, "wineboot.log")
            remove(log)
            self.step(["wineboot", "-i"], 300, log, env)
            if not os.environ.get("WINE_ENV_DISPLAY") or os.environ.get("WINE_ENV_UNMANAGED"):
                # NOTE: with no window manager on Xvfb, Wine waits 2 s on every window
                # destruction unless its X11 driver leaves window management alone.
                self.step(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v",
                           "Managed", "/d", "N", "/f"], 60, log, env)
            # NOTE: a crashing program would start Wine's debugger, whose crash dialog waits for
            # someone until the time limit ends it. With a debugger that cannot start, the crash
            # ends the program at once with the exception's code (its low byte as the Linux
            # status: 5 for an access violation).
            self.step(["wine", "reg", "add",
                       r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
                       "/v", "Debugger", "/d", "no-debugger", "/f"], 60, log, env)
            self.step(["wineserver", "-w"], 60, log, env)
            _write(os.path.join(prefix, ".made"), wine_version())

    def make_slot(self, folder, prefix, slot):
        """The slot's own copy of the prefix, made once and kept for the slot's next runs: copies
        of what a run writes (own_copies), hard links to the rest (a slot costs a few MB, not the
        prefix's 590). Made again when it was a full copy of an older kind, or by another Wine."""
        version = wine_version()
        if slot_stands(slot, version):
            return
        with open(os.path.join(folder, "prefix.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            made = _read(os.path.join(prefix, ".made"))
            if made and made != version:
                # NOTE: a new Wine brings its prefix's Windows files up to date, rewriting them
                # in place, which through hard links would rewrite every slot's at once under
                # their runs: the prefix is brought up to date once, under its lock, before
                # slots are linked to it.
                say(f"bringing the Wine prefix in {prefix} up to {version}")
                env = wine_environ(os.environ, prefix)
                log = os.path.join(folder, "wineboot.log")
                self.step(["wineboot", "-u"], 300, log, env)
                self.step(["wineserver", "-w"], 60, log, env)
            if made != version:
                _write(os.path.join(prefix, ".made"), version)
            copy = os.path.join(slot, "copy")
            for old in ("prefix", "copy"):
                shutil.rmtree(os.path.join(slot, old), ignore_errors=True)
            remove(os.path.join(slot, "linked"))
            if subprocess.run(["cp", "-a", "--link", prefix, copy], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                for name in own_copies(prefix):
                    shutil.rmtree(os.path.join(copy, name), ignore_errors=True)
                    remove(os.path.join(copy, name))
                    subprocess.run(["cp", "-a", os.path.join(prefix, name), os.path.join(copy, name)],
                                   stdin=subprocess.DEVNULL, check=True)
            else:
                # A file system without hard links: a copy of it all.
                shutil.rmtree(copy, ignore_errors=True)
                subprocess.run(["cp", "-a", "--reflink=auto", prefix, copy],
                               stdin=subprocess.DEVNULL, check=True)
        os.rename(copy, os.path.join(slot, "prefix"))
        _write(os.path.join(slot, "linked"), version)

    def take_slot(self):
        """Takes the first free slot, its lock held for the run's life (and by Wine's processes,
        which inherit it), its prefix the run's. Each run has a copy of the prefix to itself, so
        that no run's end stops Wine's server or desktop process (which draws on the display of
        the run that started it) under another."""
        self.make_prefix()
        n = 0
        while True:
            slot = os.path.join(self.dir, "slots", str(n))
            os.makedirs(slot, exist_ok=True)
            lock = open(os.path.join(slot, "lock"), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                lock.close()
                n += 1
        self.slot, self.slot_lock = slot, lock
        self.make_slot(self.dir, os.path.join(self.dir, "prefix"), slot)
        self.prefix = os.path.join(slot, "prefix")
        _write(os.path.join(self.run, "prefix"), self.prefix)

    def own_environment(self):
        """The run's own folder, display and slot, for exec and serve; their Wine variables."""
        runs = os.path.join(self.dir, "runs")
        os.makedirs(runs, exist_ok=True)
        self.run = tempfile.mkdtemp(prefix="run.", dir=runs)
        _write(os.path.join(self.run, "owner"), str(os.getpid()))
        # Named to the run's sweeper, which removes it (and, where no namespace owns the run,
        # ends its Wine) should the run end before this could.
        (ownership.sweep if ownership.owned() else ownership.sweep_wine)(self.run)
        display = os.environ.get("WINE_ENV_DISPLAY")
        if display:
            _write(os.path.join(self.run, "display"), display)
        else:
            display = self.start_xvfb(self.run, os.environ)
        self.take_slot()
        return wine_environ(os.environ, self.prefix, display)

    def finish(self):
        """The one end of what exec and serve started, once: what still runs killed, the Wine
        of the run's prefix ended, then its display, then the run's folder removed."""
        if self.finished:
            return
        self.finished = True
        for how in children.STOPS:
            signal.signal(how, signal.SIG_IGN)  # a second signal does not cut the end short
        for child in TABLE.running():
            if child is not self.xvfb:
                TABLE.wait(child, within=0)
        if self.run:
            if self.slot:
                end_wine(self.prefix)
            if self.xvfb is not None:
                self.xvfb.terminate()
                TABLE.wait(self.xvfb, within=5)
            shutil.rmtree(self.run, ignore_errors=True)
            ownership.sweep(self.run, made=False)


_wake = (None, None)  # a pipe the signal handler writes to (signal.set_wakeup_fd)


def _handle_stops():
    global _wake
    _wake = os.pipe()
    for fd in _wake:
        os.set_blocking(fd, False)
    signal.set_wakeup_fd(_wake[1], warn_on_full_buffer=False)
    children.handle()


def _drain():
    try:
        while os.read(_wake[0], 512):
            pass
    except OSError:
        pass


def _status(returncode):
    """A child's status as a shell gives it: 128 + the signal that ended it."""
    return 128 - returncode if returncode < 0 else returncode


def cmd_start(env):
    """Xvfb (or WINE_ENV_DISPLAY) and a persistent Wine server that outlive this command, until
    `stop`; the prefix made where needed, and a program run once to start Wine's services."""
    if os.environ.get("WINE_ENV_DISPLAY"):
        _write(os.path.join(env.dir, "display"), os.environ["WINE_ENV_DISPLAY"])
    elif not _alive(_read(os.path.join(env.dir, "xvfb.pid")) or 0):
        env.start_xvfb(env.dir, os.environ, stays=True)
    display = _read(os.path.join(env.dir, "display"))
    env.make_prefix()
    wenv = wine_environ(os.environ, env.prefix, display)
    # The server outlives this command: kept off the caller's output, which CTest waits on.
    # Fails harmlessly when a server for this prefix is already up.
    subprocess.run(["wineserver", "-p"], env=wenv, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return _check(env, env.dir, wenv)


def _check(env, at, wenv):
    """Wine's own services started now, off any program's output, and a program seen to run."""
    log = os.path.join(at, "check.log")
    remove(log)
    if env.step(["wine", "cmd", "/c", "exit"], 60, log, wenv) != 0:
        raise Failed(f"Wine cannot run a program in {env.prefix} (see {log})")
    return 0


def cmd_run(env, program):
    display = _read(os.path.join(env.dir, "display"))
    if not display:
        raise Failed(f"no display; run 'wine-env start {env.dir}' first")
    limit = os.environ.get("WINE_RUN_TIMEOUT") or "200"
    child = env.start(["wine"] + program, NOTHING_TO_FINISH, stdin=None,
                      env=wine_environ(os.environ, env.prefix, display))
    status = _status(TABLE.wait(child, within=float(limit)))
    if TABLE.stopping:
        return 130
    if status == 128 + signal.SIGKILL:
        say(f"{os.path.basename(program[0])} did not finish within its time limit of {limit} s "
            "and was stopped")
        return 124
    return status


def cmd_stop(env):
    quiet(["wineserver", "-k"], wine_environ(os.environ, env.prefix), None)
    pid = _read(os.path.join(env.dir, "xvfb.pid"))
    if pid.isdigit():
        signal_gone([int(pid)], signal.SIGTERM)
    remove(*(os.path.join(env.dir, n) for n in ("xvfb.pid", "display")))
    return 0


def cmd_serve(env):
    wenv = env.own_environment()
    # The server stays up between the programs; it and Wine's services are kept off this
    # command's output, which its reader waits on.
    server = env.start(["wineserver", "-p"], ENDS_AFTER, env=wenv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    TABLE.wait(server, within=60)
    _check(env, env.slot, wenv)
    sys.stdout.write(env.run + "\n")
    sys.stdout.flush()
    while not TABLE.stopping:
        select.select([_wake[0]], [], [])
        _drain()
    return 130


def _holds_terminal():
    """Whether this process's group is its terminal's foreground, which the terminal's Ctrl+C
    reaches."""
    try:
        fd = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        return False
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return False
    finally:
        os.close(fd)


def cmd_exec(env, program):
    inside = os.environ.get(RUN_VARIABLE)
    environment = None  # inside a started environment: its process, whose end ends the program
    if inside:
        display, prefix = _read(os.path.join(inside, "display")), _read(os.path.join(inside, "prefix"))
        owner = _read(os.path.join(inside, "owner"))
        if not (display and prefix and owner.isdigit()):
            raise Failed(f"no started environment in {inside}")
        try:
            environment = os.pidfd_open(int(owner))
        except ProcessLookupError:
            raise Failed(f"no started environment in {inside}") from None
        env.prefix = prefix
        wenv = wine_environ(os.environ, prefix, display)
    else:
        wenv = env.own_environment()
    # NOTE: Wine writes a program's output to a terminal as terminal drawing commands, a cursor
    # command around every character; through a pipe it writes the bytes themselves. So where
    # this command's output is a terminal, the program's goes through a pipe, copied there.
    relays, ends = {}, {}  # read end -> the terminal; the terminal -> the program's end
    for fd in (1, 2):
        if os.isatty(fd):
            r, ends[fd] = os.pipe()
            os.set_blocking(r, False)
            relays[r] = fd
    # The program is in this command's process group, which a supervisor's kill of it reaches,
    # unless that group has the terminal: then in a session of its own, so that the terminal's
    # Ctrl+C comes here only and is passed on once.
    child = env.start(["wine"] + program, children.FINISHES, env=wenv, stdout=ends.get(1, 1),
                      stderr=ends.get(2, 2), session=_holds_terminal())
    for w in ends.values():
        os.close(w)
    pidfd = os.pidfd_open(child.pid)
    ended_environment = False
    # The grace after a stop is the table's: the program is killed at its deadline.
    while child.poll() is None:
        watched = [pidfd, _wake[0], *relays] + ([environment] if environment else [])
        ready = select.select(watched, [], [])[0]
        _drain()
        _copy(relays, ready)
        if environment in ready and child.poll() is None:
            ended_environment = True
            TABLE.wait(child, within=0)
    os.close(pidfd)
    status = _status(TABLE.wait(child))
    # NOTE: Wine ends a program that has no Ctrl+C handler yet (one still starting up) with
    # status 0, as if it had finished: a run stopped so is reported as stopped.
    if status == 0 and TABLE.stopping:
        status = 130
    env.finish()
    # The last of the program's output, once Wine's processes have let go of it.
    end = time.monotonic() + 2
    while relays and time.monotonic() < end:
        _copy(relays, select.select(list(relays), [], [], max(0, end - time.monotonic()))[0])
    if ended_environment:
        say(f"its environment in {inside} ended while {os.path.basename(program[0])} ran")
        return 1 if status in (0, 130) else status
    return status


def _copy(relays, ready):
    """Copies what the ready relays hold to their terminals; those that have ended leave."""
    for r in [r for r in ready if r in relays]:
        try:
            data = os.read(r, 65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            os.close(r)
            del relays[r]
            continue
        try:
            os.write(relays[r], data)
        except OSError:
            pass


def main(argv):
    if argv == ["serve"]:
        # The environment vishost would choose for these variables (tools/vishost's choice).
        argv = ["serve", choose(os.environ)]
    if len(argv) < 2 or argv[0] not in ("start", "run", "stop", "exec", "serve"):
        say(USAGE) if argv else sys.stderr.write(USAGE + "\n")
        return 2
    command, folder, rest = argv[0], os.path.abspath(argv[1]), argv[2:]
    os.makedirs(folder, exist_ok=True)
    if command == "exec" and not os.environ.get(RUN_VARIABLE):
        # The run in a PID namespace of its own where it has none (run alone), which the kernel
        # ends with it however it ends.
        ownership.own("--verbose" in rest, say)
    elif command == "serve" and not ownership.owned():
        ownership.start_sweeper()  # a serve of another program's, which ends what it leaves
    TABLE.grace = float(os.environ.get("WINE_ENV_GRACE") or 10)
    _handle_stops()
    env = Env(folder)
    try:
        if command == "start":
            return cmd_start(env)
        if command == "run":
            return cmd_run(env, rest)
        if command == "stop":
            return cmd_stop(env)
        try:
            return cmd_serve(env) if command == "serve" else cmd_exec(env, rest)
        finally:
            env.finish()
    except Failed as e:
        say(str(e))
        return 1
    except Stopped:
        return 130
