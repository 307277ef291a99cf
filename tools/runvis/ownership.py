"""Ownership by the kernel: a run and everything it starts (its Wine, its displays, its
encoders) in a PID namespace of its own, so that however the run ends, SIGKILL included, the
kernel ends every process of it.

own() is called first thing by the supervisor. It makes the namespaces (as root; otherwise
through a user namespace, where the kernel allows one) and forks: the child goes on as the
run, the first process of the new PID namespace, with a /proc of its own (so that what the
run looks up there is its own processes); the parent stays outside, passes SIGINT, SIGTERM and
SIGHUP on to the run once each, and ends with the run's exit status. The child is killed
should the parent die (SIGKILL), and the kernel then ends the whole namespace. Folders the run
makes outside it (a video's work folder) are removed after such an end by the sweeper, which
the parent starts outside the namespace before making it.

Where no namespace can be made, the run goes on as it is, its children bound to it by their
parent-death signal, set by setpriv in front of each command (runvis.children.bound): said in
one line with --verbose.
"""
import ctypes
import errno
import fcntl
import os
import select
import shutil
import signal
import sys

from runvis import codes

CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID = 0x00020000, 0x10000000, 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 1 << 14, 1 << 18
PR_SET_PDEATHSIG = 1
OWNED = "RUN_VIS_OWNED"  # set in the run: its processes are its namespace's
SWEEP = "RUN_VIS_SWEEP"  # the descriptor the run names its outside folders on

_libc = ctypes.CDLL(None, use_errno=True)


def _call(result):
    if result != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def _unshare(flags):
    _call(_libc.unshare(flags))


def _mount(source, target, kind, flags):
    _call(_libc.mount(source, target, kind, flags, None))


def _private_mounts():
    """Makes the mounts of this (new) mount namespace private, so that the run's own /proc
    reaches no other namespace: from the root, or from /proc where the root is no mount point
    (a chroot, a container's root folder)."""
    try:
        _mount(b"none", b"/", None, MS_REC | MS_PRIVATE)
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
        _mount(b"none", b"/proc", None, MS_REC | MS_PRIVATE)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _sweeper(paths_r):
    """Outside the namespace: reads the run's folders ("+PATH" made, "-PATH" removed by the run
    itself), and once every writer has gone, however the run ended, removes those left."""
    os.setsid()
    for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(how, signal.SIG_IGN)
    held, folders = b"", set()
    while True:
        data = os.read(paths_r, 65536)
        if not data:
            break
        held += data
        *lines, held = held.split(b"\n")
        for line in lines:
            path = os.fsdecode(line[1:])
            (folders.add if line[:1] == b"+" else folders.discard)(path)
    for path in folders:
        shutil.rmtree(path, ignore_errors=True)
    os._exit(0)


def sweep(path, made=True):
    """Tells the sweeper of a folder the run made outside (made) or has removed itself."""
    fd = os.environ.get(SWEEP)
    if fd and fd.isdigit():
        try:
            os.write(int(fd), ("+" if made else "-").encode() + os.fsencode(path) + b"\n")
        except OSError:
            pass


def sweep_fds():
    """The descriptors a child that makes folders outside the run is given (pass_fds)."""
    fd = os.environ.get(SWEEP)
    return (int(fd),) if fd and fd.isdigit() else ()


def owned():
    return bool(os.environ.get(OWNED))


def _name_sweeper(paths_w):
    """Names the sweeper's descriptor to the run (SWEEP): kept across the exec of the album, and
    handed to the run's own programs that make folders (an album's exports, a Wine environment)
    by sweep_fds(); a number far above those the scripts open for themselves, so that no
    script's own descriptor is taken for it."""
    sweep_fd = fcntl.fcntl(paths_w, fcntl.F_DUPFD, 240)
    os.close(paths_w)
    os.environ[SWEEP] = str(sweep_fd)
    os.set_inheritable(sweep_fd, True)


def own(verbose, say):
    """Makes the run the first process of a PID namespace of its own, as the module says. Returns
    in the run (or, where no namespace can be made, in this process, having said so with
    verbose); the parent never returns."""
    if owned() or os.environ.get(SWEEP):
        return  # a run's own program
    uid, gid = os.getuid(), os.getgid()
    paths_r, paths_w = os.pipe()
    sweeper = os.fork()
    if sweeper == 0:
        os.close(paths_w)
        _sweeper(paths_r)
    os.close(paths_r)
    try:
        # Every step that can be refused comes before the PID namespace, which cannot be left:
        # a refusal there leaves the run as it is.
        _unshare(CLONE_NEWNS | (CLONE_NEWUSER if uid else 0))
        if uid:
            _write("/proc/self/setgroups", "deny")
            _write("/proc/self/uid_map", f"{uid} {uid} 1")
            _write("/proc/self/gid_map", f"{gid} {gid} 1")
        _private_mounts()
        _unshare(CLONE_NEWPID)
    except OSError as e:
        # The sweeper serves the run as it is.
        _name_sweeper(paths_w)
        if verbose:
            say(f"no PID namespace here ({e.strerror}): the run's processes end with it by "
                "their parent-death signal")
        return
    alive_r, alive_w = os.pipe()  # the parent's end closes when it dies
    run = os.fork()
    if run == 0:
        os.close(alive_w)
        _call(_libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))
        if select.select([alive_r], [], [], 0)[0]:
            os._exit(1)  # the parent died before the binding took
        os.close(alive_r)
        # Out of the terminal's reach: its Ctrl+C and hang-up come to the parent, which passes
        # each on once.
        os.setsid()
        try:
            _mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        except OSError as e:
            say(f"error: cannot give the run a /proc of its own: {e.strerror}")
            os._exit(codes.SYSTEM)
        os.environ[OWNED] = "1"
        _name_sweeper(paths_w)
        return
    os.close(alive_r)
    os.close(paths_w)
    for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(how, lambda number, _: os.kill(run, number))
    while True:
        try:
            _, status = os.waitpid(run, 0)
            break
        except ChildProcessError:
            os._exit(1)
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status))
