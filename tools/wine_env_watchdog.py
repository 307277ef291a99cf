#!/usr/bin/env python3
"""Ends what a `wine-env exec` run started when the wrapper itself is gone, however it went.

    wine_env_watchdog.py PID RUN_DIR
    wine_env_watchdog.py --end-wine PREFIX

Waits for process PID (the wrapper) to end. A wrapper that ends as it should calls its watchdog
off first (SIGTERM), and this does nothing. Otherwise (SIGKILL, the OOM killer) it ends the run's
program (RUN_DIR/wine.pid, and its process group), the Wine server and services of the run's
prefix (RUN_DIR/prefix), and the run's Xvfb (RUN_DIR/xvfb.pid), then removes RUN_DIR.
With --end-wine it ends the Wine server and processes of PREFIX, as the wrappers do at their end.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def kill(pid, how):
    try:
        os.kill(pid, how)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def wait_gone(pids, seconds):
    end = time.monotonic() + seconds
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.01)
    return not any(alive(p) for p in pids)


def wine_processes(prefix):
    """Wine's processes started with WINEPREFIX=prefix: (servers, others)."""
    mark = f"WINEPREFIX={prefix}".encode()
    server, clients = [], []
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
        # Wine's own programs only: a helper of the wrapper's that inherited the variable (the
        # relay of a program's output to the terminal) finishes its copying on its own.
        if exe.startswith("wine") and alive(int(name)):
            (server if exe.startswith("wineserver") else clients).append(int(name))
    return server, clients


def end_wine(prefix):
    """Ends every process of the Wine prefix, then its server, which saves the registry.

    NOTE: `wineserver -k` asks each process to end and waits up to half a second for those that
    do not (Wine's services never do) before it kills them: 0.75 s a run. The processes here
    are found by the prefix each was started with, killed at once, and the server then ended
    with SIGTERM, on which it saves the registry and exits. A process that was being started
    meanwhile (by wineboot, say) is found by the next look, and killed with any server it
    started; `wineserver -k` is the last resort."""
    for look in range(10):
        server, clients = wine_processes(prefix)
        if not server and not clients:
            return
        for pid in clients:
            kill(pid, signal.SIGKILL)
        wait_gone(clients, 5)
        for pid in server:
            kill(pid, signal.SIGTERM if look == 0 else signal.SIGKILL)
        wait_gone(server, 5)
    try:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        pass


def clean_up(run):
    wine = read(os.path.join(run, "wine.pid"))
    if wine.isdigit():
        try:
            os.killpg(int(wine), signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            kill(int(wine), signal.SIGKILL)
    prefix = read(os.path.join(run, "prefix"))
    if prefix:
        end_wine(prefix)
    xvfb = read(os.path.join(run, "xvfb.pid"))
    if xvfb.isdigit() and kill(int(xvfb), signal.SIGTERM):
        for _ in range(30):
            if not kill(int(xvfb), 0):
                break
            time.sleep(0.1)
        else:
            kill(int(xvfb), signal.SIGKILL)
    shutil.rmtree(run, ignore_errors=True)


def main(argv):
    if argv[0] == "--end-wine":
        end_wine(argv[1])
        return 0
    pid, run = int(argv[0]), argv[1]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))  # called off
    try:
        os.setsid()  # out of reach of signals to the wrapper's group
    except OSError:
        pass  # a group's leader already
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        fd = os.pidfd_open(pid)
        select.select([fd], [], [])
    except ProcessLookupError:
        pass  # gone already
    clean_up(run)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
