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
                              once it is ready, and stops it all when its standard input closes
                              or on SIGINT, SIGTERM or SIGHUP.
With WINE_ENV_DISPLAY set (say :0), start, exec and serve use that display instead of a private
Xvfb. A prefix made for a private Xvfb, or with WINE_ENV_UNMANAGED set (a display with no window
manager), leaves window management alone; one made for a display does not: keep the two kinds
in different folders.

What a run starts ends with it however it ends: exec and serve run in the PID namespace of their
run (run-vis's, tools/vishost's, or one exec makes for itself: runvis.ownership), which the kernel
ends with the run. Where no namespace can be made, a watchdog of the environment's (a process of
its own, outside the run's group) ends what the environment started once the environment's
process is gone, however it went.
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

from runvis import ownership

USAGE = "usage: wine-env start|run|stop|exec|serve DIR ..."
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
BASE = os.path.join(BUILD, "wine-private")  # the one prefix on disk for private displays
RUN_VARIABLE = "WINE_ENV_RUN"
# Room for a window of vishost's largest --size (4096 a side) and its frame.
SCREEN = "4200x4200x24"


class Failed(Exception):
    """A step of the environment failed; its message is the one line said."""


def say(line):
    sys.stderr.write(f"wine-env: {line}\n")
    sys.stderr.flush()


# --- The rules (pure: tested without Wine) ---

def wine_environ(base, prefix, display=None):
    """The variables every Wine process of an environment runs with."""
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
    lines = []
    for line in log.replace("(EE)", "").splitlines():
        line = line.strip()
        if line and line != "Fatal server error:":
            lines.append(line)
    if not lines:
        return ""
    return "".join(c for c in lines[-1] if ord(c) >= 32 and ord(c) != 127)[:200]


def uses_base(folder, base, env):
    """Whether the prefix of folder is a slot of the base's: every folder but the base itself,
    for a private display or one with no window manager. A display of the user's with a window
    manager gets a whole prefix of its own (Wine manages its windows there)."""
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
    """Whether a slot's copy of the prefix can be used as it is: made, and linked by this Wine."""
    return os.path.isfile(os.path.join(slot, "prefix", ".made")) and \
        _read(os.path.join(slot, "linked")) == version


def own_copies(prefix):
    """What a slot holds as copies of its own, not hard links: what a run writes, the registry
    files at the prefix's top (each regular file there) and the user's folders. Everything else,
    Windows' own files, never changes."""
    names = []
    for name in sorted(os.listdir(prefix)):
        path = os.path.join(prefix, name)
        if os.path.isfile(path) and not os.path.islink(path):
            names.append(name)
    return names + [os.path.join("drive_c", "users")]


def chosen(env, build=BUILD):
    """The environment vishost runs in, as tools/vishost and run-vis choose it: (folder, the
    variables to set, those to unset): on DISPLAY when it answers (WINE_ENV_DISPLAY), else on a
    private Xvfb. A display with a window manager gets windows it manages; one without, as
    Xvfb, gets the private Xvfb's kind of prefix, where Wine does not wait for a manager that
    never answers."""
    display = env.get("DISPLAY")
    if not display or not display_answers(display):
        return os.path.join(build, "wine-private"), {}, ("WINE_ENV_DISPLAY", "WINE_ENV_UNMANAGED")
    try:
        managed = b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        managed = False
    if managed:
        return os.path.join(build, "wine-desktop"), {"WINE_ENV_DISPLAY": display}, ("WINE_ENV_UNMANAGED",)
    return os.path.join(build, "wine-private"), {"WINE_ENV_DISPLAY": display, "WINE_ENV_UNMANAGED": "1"}, ()


def display_answers(display):
    try:
        return subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return f.read().strip()
    except OSError:
        return ""


def _write(path, text):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text + "\n")


def _remove(*paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def _alive(pid):
    """Whether pid runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def _kill(pid, how):
    try:
        os.kill(pid, how)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def _wait_gone(pids, seconds):
    end = time.monotonic() + seconds
    while any(_alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.01)
    return not any(_alive(p) for p in pids)


def wine_version():
    """The Wine that runs here, as prefixes made by it are marked."""
    try:
        out = subprocess.run(["wine", "--version"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout
        return out.decode("utf-8", "replace").strip() or "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def wine_processes(prefix):
    """The Wine processes started with WINEPREFIX=prefix: (servers, others). Wine's services are
    no one's children: this is how a slot's are found (within a run's PID namespace, among the
    run's own processes)."""
    mark = b"WINEPREFIX=" + os.fsencode(prefix)
    servers, clients = [], []
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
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
        for pid in clients:
            _kill(pid, signal.SIGKILL)
        _wait_gone(clients, 5)
        for pid in servers:
            _kill(pid, signal.SIGTERM if look == 0 else signal.SIGKILL)
        _wait_gone(servers, 5)
    try:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        pass


class Stopped(Exception):
    """A stop came while the environment was being made."""


class Env:
    """One command's environment: its folder, its children (one table), its one handler of
    SIGINT, SIGTERM and SIGHUP, and the one stop that ends them."""

    def __init__(self, folder):
        self.dir = folder
        self.children = {}  # name -> Popen: what this command started and waits for
        self.stops = 0  # signals received
        self.grace_end = None  # once the program was asked to stop: when it is killed
        self.run = None  # this run's own folder
        self.slot = None  # the slot whose prefix the run uses
        self.slot_lock = None  # its lock, held for the run's life (and by Wine's processes)
        self.prefix = os.path.join(folder, "prefix")
        self.display = None
        self.watchdog = None
        self.wake_r = self.wake_w = None
        self.finished = False

    # --- signals and waiting ---

    def handle_signals(self):
        self.wake_r, self.wake_w = os.pipe()
        for fd in (self.wake_r, self.wake_w):
            os.set_blocking(fd, False)
            os.set_inheritable(fd, False)
        signal.set_wakeup_fd(self.wake_w, warn_on_full_buffer=False)
        for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(how, self._on_signal)

    def _on_signal(self, number, _frame):
        self.stops += 1
        program = self.children.get("program")
        if program is not None and program.poll() is None:
            # NOTE: a Windows console program takes SIGINT as Ctrl+C. It runs in a session of
            # its own, so the terminal's Ctrl+C comes here only and is passed on once; a second
            # one is passed on too, and the wait is bounded from the first.
            _kill(program.pid, signal.SIGINT)
            if self.grace_end is None:
                self.grace_end = time.monotonic() + float(os.environ.get("WINE_ENV_GRACE") or 10)

    def _drain_wake(self):
        try:
            while os.read(self.wake_r, 512):
                pass
        except (BlockingIOError, OSError):
            pass

    def wait(self, name, timeout=None, stoppable=True):
        """Waits for the child name to end (its status), a stop (Stopped, where stoppable) or
        the timeout (None)."""
        child = self.children[name]
        end = None if timeout is None else time.monotonic() + timeout
        fd = os.pidfd_open(child.pid)
        try:
            while child.poll() is None:
                if stoppable and self.stops:
                    raise Stopped()
                left = None if end is None else end - time.monotonic()
                if left is not None and left <= 0:
                    return None
                watched = [fd] + ([self.wake_r] if self.wake_r is not None else [])
                select.select(watched, [], [], left)
                if self.wake_r is not None:
                    self._drain_wake()
            return child.returncode
        finally:
            os.close(fd)

    def held(self):
        """The descriptors every Wine process of the run holds: the slot's lock, so that a slot
        whose Wine still runs is no other run's."""
        return (self.slot_lock.fileno(),) if self.slot_lock else ()

    def start(self, name, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        try:
            self.children[name] = subprocess.Popen(argv, **kwargs)
        except FileNotFoundError:
            raise Failed(f"{argv[0]}: command not found (tools/setup installs it)") from None
        return self.children[name]

    def step(self, name, argv, timeout, log, env):
        """Runs a step of making the environment to its end (its status; 124 at the timeout, the
        step killed), its output in the file log."""
        with open(log, "ab") as out:
            self.start(name, argv, env=env, stdout=out, stderr=out, pass_fds=self.held())
        try:
            status = self.wait(name, timeout)
        except Stopped:
            self.children[name].kill()
            self.children[name].wait()
            raise
        if status is None:
            self.children[name].kill()
            self.children[name].wait()
            status = 124
        del self.children[name]
        return status

    # --- the display ---

    def start_xvfb(self, at, env):
        """Starts an Xvfb in its own session (out of reach of the terminal's Ctrl+C), its pid in
        at/xvfb.pid and its display name in at/display; returns the display."""
        _remove(os.path.join(at, "display"), os.path.join(at, "displayfd"))
        if shutil.which("Xvfb", path=env.get("PATH")) is None:
            raise Failed("Xvfb did not start: command not found (tools/setup installs it)")
        number_r, number_w = os.pipe()
        log = os.path.join(at, "xvfb.log")
        with open(log, "wb") as out:
            xvfb = self.start("xvfb", ["Xvfb", "-displayfd", str(number_w), "-screen", "0", SCREEN,
                                       "-nolisten", "tcp", "-noreset"],
                              stdout=out, stderr=out, pass_fds=(number_w,), start_new_session=True,
                              env=env)
        os.close(number_w)
        _write(os.path.join(at, "xvfb.pid"), str(xvfb.pid))
        said, end = b"", time.monotonic() + 10
        try:
            while not said.endswith(b"\n") and time.monotonic() < end:
                if self.stops:
                    raise Stopped()
                ready = select.select([number_r] + ([self.wake_r] if self.wake_r else []), [], [],
                                      max(0, end - time.monotonic()))[0]
                if self.wake_r in ready:
                    self._drain_wake()
                if number_r in ready:
                    data = os.read(number_r, 64)
                    if not data:
                        break  # it has ended: no display will come
                    said += data
        finally:
            os.close(number_r)
        if said.strip().isdigit():
            display = ":" + said.strip().decode()
            _write(os.path.join(at, "display"), display)
            return display
        # Its log goes with the run's folder: the line that says why is quoted instead.
        why = xvfb_error(_read(log))
        if xvfb.poll() is None:
            xvfb.kill()
            why = "no display within 10 s" + (f"; its last line: {why}" if why else "")
        xvfb.wait()
        _remove(os.path.join(at, "xvfb.pid"))  # reaped: its number may be another's now
        raise Failed(f"Xvfb did not start: {why or 'it ended and said nothing'}")

    def display_of(self, at, env):
        """The display of a run's own: the one WINE_ENV_DISPLAY names, else a private Xvfb."""
        if os.environ.get("WINE_ENV_DISPLAY"):
            _write(os.path.join(at, "display"), os.environ["WINE_ENV_DISPLAY"])
            return os.environ["WINE_ENV_DISPLAY"]
        return self.start_xvfb(at, env)

    # --- the prefix and its slots ---

    def make_prefix(self):
        """The folder's prefix, made once: the base itself, or a slot of the base's (uses_base).
        A second run that comes meanwhile waits for the first to finish it."""
        if uses_base(self.dir, BASE, os.environ):
            os.makedirs(BASE, exist_ok=True)
            base_prefix = os.path.join(BASE, "prefix")
            self.make_whole_prefix(BASE, base_prefix)
            self.make_slot(BASE, base_prefix, self.dir)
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
            _remove(log)
            self.step("wineboot", ["wineboot", "-i"], 300, log, env)
            if not os.environ.get("WINE_ENV_DISPLAY") or os.environ.get("WINE_ENV_UNMANAGED"):
                # NOTE: with no window manager on Xvfb, Wine waits 2 s on every window
                # destruction unless its X11 driver leaves window management alone.
                self.step("reg", ["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v",
                                  "Managed", "/d", "N", "/f"], 60, log, env)
            # NOTE: a crashing program would start Wine's debugger, whose crash dialog waits for
            # someone until the time limit ends it. With a debugger that cannot start, the crash
            # ends the program at once with the exception's code (its low byte as the Linux
            # status: 5 for an access violation).
            self.step("reg", ["wine", "reg", "add",
                              r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
                              "/v", "Debugger", "/d", "no-debugger", "/f"], 60, log, env)
            self.step("wineserver", ["wineserver", "-w"], 60, log, env)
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
                self.step("wineboot", ["wineboot", "-u"], 300, log, env)
                self.step("wineserver", ["wineserver", "-w"], 60, log, env)
            if made != version:
                _write(os.path.join(prefix, ".made"), version)
            copy = os.path.join(slot, "copy")
            for old in ("prefix", "copy"):
                shutil.rmtree(os.path.join(slot, old), ignore_errors=True)
            _remove(os.path.join(slot, "linked"))
            linked = subprocess.run(["cp", "-a", "--link", prefix, copy], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if linked:
                for name in own_copies(prefix):
                    shutil.rmtree(os.path.join(copy, name), ignore_errors=True)
                    _remove(os.path.join(copy, name))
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
        """Takes the first free slot for this run, its lock held for the run's life (and by Wine's
        processes, which inherit it), and makes its prefix the run's. Each run has a copy of the
        prefix to itself, so that no run's end stops Wine's server or desktop process under
        another: the desktop process draws on the display of the run that started it."""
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
        os.set_inheritable(lock.fileno(), True)
        self.make_slot(self.dir, os.path.join(self.dir, "prefix"), slot)
        self.prefix = os.path.join(slot, "prefix")
        _write(os.path.join(self.run, "prefix"), self.prefix)

    # --- the run's own folder, and what ends it ---

    def make_run_folder(self):
        runs = os.path.join(self.dir, "runs")
        os.makedirs(runs, exist_ok=True)
        self.run = tempfile.mkdtemp(prefix="run.", dir=runs)
        _write(os.path.join(self.run, "owner"), str(os.getpid()))
        # Named to the sweeper of the run-vis whose run this is, which removes it should the
        # kernel end the run before this could.
        ownership.sweep(self.run)
        if not ownership.owned():
            self.watchdog = _start_watchdog(self.run)

    def finish(self):
        """The one stop, once (a later call does nothing): what this command started and waits
        for killed where it still runs, then the run's folder ended as its watchdog would end it
        (end_run)."""
        if self.finished:
            return
        self.finished = True
        for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(how, signal.SIG_IGN)  # a second signal does not cut the stop short
        for name, child in self.children.items():
            if name != "xvfb" and child.poll() is None:
                child.kill()
                child.wait()
        if self.run:
            end_run(self.run)
            ownership.sweep(self.run, made=False)
        if self.watchdog:
            os.close(self.watchdog)  # called off: it finds the folder gone


def _start_watchdog(run):
    """Where the run has no PID namespace: a process of its own (forked, in a session of its own,
    out of reach of signals to this group) that waits for this process's end, however it comes,
    and then ends what the run in folder run started, unless this process removed the folder
    (its own end). Returns the descriptor whose closing (this process's end) wakes it."""
    alive_r, alive_w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(alive_w)
            os.setsid()
            for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(how, signal.SIG_IGN)
            # Its own child's child, holding none of the command's descriptors (a reader of the
            # command's output sees its end at the command's end).
            if os.fork():
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.closerange(3, alive_r)
            os.closerange(alive_r + 1, 65536)
            while os.read(alive_r, 1):
                pass
            if os.path.isdir(run):
                end_run(run)
        finally:
            os._exit(0)
    os.close(alive_r)
    os.set_inheritable(alive_w, False)
    os.waitpid(child, 0)
    return alive_w


def end_run(run):
    """Ends what the run in folder run started, as its files name it: its program's group
    (wine.pid), the Wine of its prefix (its services, its desktop process) before the display
    they draw on (xvfb.pid); then removes the folder. A program's folder inside a started
    environment names no prefix or display: those are the environment's."""
    program = _read(os.path.join(run, "wine.pid"))
    if program.isdigit():
        try:
            os.killpg(int(program), signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            _kill(int(program), signal.SIGKILL)
    prefix = _read(os.path.join(run, "prefix"))
    if prefix:
        end_wine(prefix)
    xvfb = _read(os.path.join(run, "xvfb.pid"))
    if xvfb.isdigit() and _kill(int(xvfb), signal.SIGTERM) and not _wait_gone([int(xvfb)], 5):
        _kill(int(xvfb), signal.SIGKILL)
    shutil.rmtree(run, ignore_errors=True)


# --- the commands ---

def _status(returncode):
    """A child's status as a shell gives it: 128 + the signal that ended it."""
    return 128 - returncode if returncode < 0 else returncode


def cmd_start(env):
    """Xvfb (or WINE_ENV_DISPLAY) and a persistent Wine server that outlive this command, until
    `stop`; the prefix made where needed, and a program run once to start Wine's services."""
    if os.environ.get("WINE_ENV_DISPLAY"):
        _write(os.path.join(env.dir, "display"), os.environ["WINE_ENV_DISPLAY"])
    elif not (_read(os.path.join(env.dir, "xvfb.pid")).isdigit() and
              _alive(int(_read(os.path.join(env.dir, "xvfb.pid"))))):
        env.start_xvfb(env.dir, os.environ)
    display = _read(os.path.join(env.dir, "display"))
    env.make_prefix()
    wenv = wine_environ(os.environ, env.prefix, display)
    # The server outlives this command: kept off the caller's output, which CTest waits on.
    # Fails harmlessly when a server for this prefix is already up.
    subprocess.run(["wineserver", "-p"], env=wenv, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Wine's own services started now, off any test's output, and a program seen to run.
    log = os.path.join(env.dir, "check.log")
    _remove(log)
    if env.step("check", ["wine", "cmd", "/c", "exit"], 60, log, wenv) != 0:
        raise Failed(f"Wine cannot run a program in {env.prefix} (see {log})")
    return 0


def cmd_run(env, program):
    display = _read(os.path.join(env.dir, "display"))
    if not display:
        raise Failed(f"no display; run 'wine-env start {env.dir}' first")
    limit = os.environ.get("WINE_RUN_TIMEOUT") or "200"
    status = subprocess.call(["timeout", "-k", "5", limit, "wine"] + program,
                             env=wine_environ(os.environ, env.prefix, display))
    status = _status(status)
    if status in (124, 137):
        say(f"{os.path.basename(program[0])} did not finish within its time limit of {limit} s "
            "and was stopped")
    return status


def cmd_stop(env):
    subprocess.run(["wineserver", "-k"], env=wine_environ(os.environ, env.prefix),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = _read(os.path.join(env.dir, "xvfb.pid"))
    if pid.isdigit():
        _kill(int(pid), signal.SIGTERM)
        _wait_gone([int(pid)], 5)
    _remove(*(os.path.join(env.dir, n) for n in ("xvfb.pid", "display", "displayfd")))
    return 0


def _own_environment(env):
    """The run's own folder, display and slot, for exec and serve."""
    env.make_run_folder()
    env.display = env.display_of(env.run, os.environ)
    env.take_slot()
    if env.stops:
        raise Stopped()
    return wine_environ(os.environ, env.prefix, env.display)


def cmd_serve(env):
    wenv = _own_environment(env)
    # The server stays up between the programs; it and Wine's services are kept off this
    # command's output, which its reader waits on.
    with open(os.devnull, "wb") as null:
        env.start("wineserver", ["wineserver", "-p"], env=wenv, stdout=null, stderr=null,
                  pass_fds=env.held())
    env.wait("wineserver", 60)
    env.children.pop("wineserver", None)
    log = os.path.join(env.slot, "check.log")
    _remove(log)
    if env.step("check", ["wine", "cmd", "/c", "exit"], 60, log, wenv) != 0:
        raise Failed(f"Wine cannot run a program in {env.prefix} (see {log})")
    sys.stdout.write(env.run + "\n")
    sys.stdout.flush()
    # Until the reader lets go (it ended, however it ended), or a signal.
    while not env.stops:
        ready = select.select([0, env.wake_r], [], [])[0]
        env._drain_wake()
        if 0 in ready:
            try:
                if not os.read(0, 4096):
                    break
            except OSError:
                break
    return 130 if env.stops else 0


def _relay(fd):
    """Where fd is a terminal: a pipe whose bytes this command copies there, and the two ends."""
    # NOTE: Wine writes a program's output to a terminal as terminal drawing commands, a cursor
    # command around every character; through a pipe it writes the bytes themselves.
    if not os.isatty(fd):
        return None
    r, w = os.pipe()
    os.set_blocking(r, False)
    return [r, w, fd]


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
        env.run = tempfile.mkdtemp(prefix="program.", dir=inside)
        env.prefix = prefix
        wenv = wine_environ(os.environ, prefix, display)
    else:
        wenv = _own_environment(env)
    # The program's standard input is not the terminal either, which then keeps its Ctrl+C for
    # this command.
    relays = [r for r in (_relay(1), _relay(2)) if r]
    out = next((r[1] for r in relays if r[2] == 1), 1)
    err = next((r[1] for r in relays if r[2] == 2), 2)
    if env.stops:
        raise Stopped()
    # The program ends with this command however it ends, SIGKILL included (a supervisor that
    # kills its export's wrapper): its parent-death signal, set by setpriv before Wine starts
    # (no hook runs in this process between fork and exec).
    child = env.start("program", ["setpriv", "--pdeathsig", "KILL", "--", "wine"] + program,
                      env=wenv, stdout=out, stderr=err, start_new_session=True,
                      pass_fds=env.held())
    for r in relays:
        os.close(r[1])
    _write(os.path.join(env.run, "wine.pid"), str(child.pid))
    if env.stops:  # a stop that came while it started
        env._on_signal(signal.SIGINT, None)
    pidfd = os.pidfd_open(child.pid)
    ended_environment = False
    while child.poll() is None:
        watched = [pidfd, env.wake_r] + [r[0] for r in relays] + ([environment] if environment else [])
        left = None if env.grace_end is None else max(0, env.grace_end - time.monotonic())
        ready = select.select(watched, [], [], left)[0]
        env._drain_wake()
        relays = _copy(relays, ready)
        if environment in ready and child.poll() is None:
            ended_environment = True
            child.kill()
        if env.grace_end is not None and time.monotonic() >= env.grace_end:
            child.kill()
    os.close(pidfd)
    status = _status(child.wait())
    _remove(os.path.join(env.run, "wine.pid"))  # reaped: its number may be another's now
    # NOTE: Wine ends a program that has no Ctrl+C handler yet (one still starting up) with
    # status 0, as if it had finished: a run stopped so is reported as stopped.
    if status == 0 and env.stops:
        status = 130
    env.finish()
    # The last of the program's output, once Wine's processes have let go of it.
    end = time.monotonic() + 2
    while relays and time.monotonic() < end:
        relays = _copy(relays, select.select([r[0] for r in relays], [], [],
                                             max(0, end - time.monotonic()))[0])
    if ended_environment:
        say(f"its environment in {inside} ended while {os.path.basename(program[0])} ran")
        return 1 if status in (0, 130) else status
    return status


def _copy(relays, ready):
    """Copies what the ready relays hold to their terminals; returns those still open."""
    going = []
    for relay in relays:
        r, _w, fd = relay
        if r in ready:
            try:
                data = os.read(r, 65536)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data == b"":
                os.close(r)
                continue
            if data:
                try:
                    os.write(fd, data)
                except OSError:
                    pass
        going.append(relay)
    return going


def main(argv):
    if argv == ["serve"]:
        # The environment vishost would choose for these variables (tools/vishost's choice).
        folder, set_, unset = chosen(os.environ)
        for name in unset:
            os.environ.pop(name, None)
        os.environ.update(set_)
        argv = ["serve", folder]
    if len(argv) < 2 or argv[0] not in ("start", "run", "stop", "exec", "serve"):
        say(USAGE) if argv else sys.stderr.write(USAGE + "\n")
        return 2
    command, folder, rest = argv[0], os.path.abspath(argv[1]), argv[2:]
    os.makedirs(folder, exist_ok=True)
    if command == "exec" and not os.environ.get(RUN_VARIABLE):
        # The run in a PID namespace of its own where it has none (run alone), which the kernel
        # ends with it however it ends.
        ownership.own("--verbose" in rest, lambda line: say(line))
    env = Env(folder)
    if command in ("exec", "serve"):
        env.handle_signals()
    else:
        for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(how, signal.SIG_DFL)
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
