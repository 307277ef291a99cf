"""Ownership by the kernel: a run and everything it starts (its Wine, its displays, its
encoders) in a PID namespace of its own, so that however the run ends, SIGKILL included, the
kernel ends every process of it.

own() is called by the run's first program (run-vis, tools/vishost, or wine-env exec run
alone) before it starts any child. It makes the namespaces (as root; otherwise through a user
namespace, where the kernel allows one) and forks: the child goes on as the run, the first
process of the new PID namespace, with a /proc of its own; the parent stays outside, passes
SIGINT, SIGTERM and SIGHUP on to the run, and ends with the run's exit status. The child is
killed should the parent die, and the kernel then ends the whole namespace.

The sweeper, a process of its own outside the namespace, is told of the folders the run makes
outside (a video's work folder, a Wine environment's), which it removes once the run has gone,
however it went. Where no namespace can be made (said in one line with --verbose), it is the
one fallback: it is also told of each child the run starts (by a pidfd, which names that
process alone) and of each Wine environment (whose services are no one's children), and ends
them all once the run has gone. A program of the run that was not handed the run's channel
(a short step of vishost's) has a sweeper of its own.
"""
import ctypes
import errno
import fcntl
import os
import select
import shutil
import signal
import stat

from runvis import codes

CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID = 0x00020000, 0x10000000, 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 1 << 14, 1 << 18
PR_SET_PDEATHSIG = 1
OWNED = "RUN_VIS_OWNED"  # set in the run: its processes are its namespace's
SWEEP = "RUN_VIS_SWEEP"  # the descriptor the run names its outside folders on
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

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


def _sweeper(channel, run):
    """Keeps what the run tells it until every end of the channel has closed, however the run
    ended, then ends what is left. Once the run (its pidfd) has ended, what it started is ended
    as it is told of, so that the ends its programs hold (a Wine environment's) close."""
    import socket
    os.setsid()
    for how in STOPS:
        signal.signal(how, signal.SIG_IGN)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)  # a reader of the run's output sees its end at the run's end
    folders, wines, children = set(), set(), set()
    while True:
        ready = select.select([channel.fileno(), *children, *([run] if run else [])], [], [])[0]
        for fd in ready:
            if fd in children:  # it has ended
                children.discard(fd)
                os.close(fd)
        if run in ready:
            os.close(run)
            run = None
            for fd in children:
                _kill_group(fd)
        if channel.fileno() not in ready:
            continue
        try:
            data, fds, _, _ = socket.recv_fds(channel, 65536, 16)
        except OSError:
            data = b""
        if not data:
            break
        children.update(fds)
        for fd in fds if run is None else ():
            _kill_group(fd)
        kind, path = data[:1], os.fsdecode(data[1:])
        if kind == b"+":
            folders.add(path)
        elif kind == b"w":
            wines.add(path)
        elif kind == b"-":
            folders.discard(path)
            wines.discard(path)
    for fd in children:
        _kill_group(fd)
    if wines:
        from runvis import wine
        for folder in wines:
            wine.end_run(folder)
    for path in folders:
        shutil.rmtree(path, ignore_errors=True)
    os._exit(0)


def _kill_group(pidfd):
    """SIGKILL of the pidfd's process and of the group it leads: the group by number only while
    its leader runs, so that the number is still its own."""
    try:
        with open(f"/proc/self/fdinfo/{pidfd}") as f:
            pid = next(int(line.split()[1]) for line in f if line.startswith("Pid:"))
        if pid > 0 and os.getpgid(pid) == pid:
            os.killpg(pid, signal.SIGKILL)
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except (OSError, StopIteration, ValueError):
        pass


def _tell(data, fds=()):
    fd = os.environ.get(SWEEP)
    if fd and fd.isdigit():
        import socket  # only here: most of the run's programs never tell it anything
        try:
            with socket.socket(fileno=os.dup(int(fd))) as channel:
                socket.send_fds(channel, [data], list(fds))
        except OSError:
            pass  # the sweeper has gone


def sweep(path, made=True):
    """Tells the sweeper of a folder the run made outside (made) or has removed itself."""
    _tell((b"+" if made else b"-") + os.fsencode(path))


def sweep_wine(run):
    """Tells the sweeper, where no namespace owns the run, of a Wine environment's run folder,
    whose Wine it ends (wine.end_run) should the run go first; sweep(run, made=False) when the
    environment has ended it itself."""
    _tell(b"w" + os.fsencode(run))


def watch(pid):
    """Tells the sweeper, where no namespace owns the run, of a child to end with the run."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return  # already reaped
    try:
        _tell(b"k", [pidfd])
    finally:
        os.close(pidfd)


def sweep_fds():
    """The descriptors a child that makes folders outside the run is given (pass_fds)."""
    fd = os.environ.get(SWEEP)
    return (int(fd),) if fd and fd.isdigit() else ()


def owned():
    return bool(os.environ.get(OWNED))


def _holds_channel():
    """Whether this process holds the sweeper's channel SWEEP names (a child may have been
    started without it)."""
    try:
        return stat.S_ISSOCK(os.fstat(sweep_fds()[0]).st_mode)
    except (IndexError, OSError):
        return False


def start_sweeper():
    """The sweeper alone, where this process holds no sweeper's channel; returns at once."""
    if _holds_channel():
        return
    import socket
    ours, its = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    run = os.pidfd_open(os.getpid())
    if os.fork() == 0:
        ours.close()
        _sweeper(its, run)
    its.close()
    os.close(run)
    # Named to the run (SWEEP), and handed to its programs that make folders (a Wine
    # environment) by sweep_fds(): a number far above those the scripts open for themselves,
    # so that no script's own descriptor is taken for it.
    end = ours.detach()
    os.environ[SWEEP] = str(fcntl.fcntl(end, fcntl.F_DUPFD, 240))
    os.close(end)
    os.set_inheritable(int(os.environ[SWEEP]), True)


def own(verbose, say):
    """Makes the run the first process of a PID namespace of its own, as the module says. Returns
    in the run (or, where no namespace can be made, in this process, having said so with
    verbose); the parent never returns."""
    if owned():
        return  # a run's own program
    if os.environ.get(SWEEP):
        start_sweeper()  # a program of a run with no namespace, which has said so
        return
    uid, gid = os.getuid(), os.getgid()
    start_sweeper()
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
        if verbose:
            say(f"no PID namespace here ({e.strerror}): the run's sweeper ends its processes "
                "once it has gone")
        return
    alive_r, alive_w = os.pipe()  # the parent's end closes when it dies
    # A stop that comes meanwhile waits for the parent's handlers, which pass it on.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    run = os.fork()
    if run == 0:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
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
        return
    os.close(alive_r)
    os.close(int(os.environ[SWEEP]))
    def forward(number, _):
        codes.stop_received(number)
        os.kill(run, number)

    for how in STOPS:
        signal.signal(how, forward)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    while True:
        try:
            _, status = os.waitpid(run, 0)
            break
        except ChildProcessError:
            os._exit(1)
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    codes.leave(os.waitstatus_to_exitcode(status), os._exit)
