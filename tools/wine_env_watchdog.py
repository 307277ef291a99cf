#!/usr/bin/env python3
"""Ends what a `wine-env exec` run started when the wrapper itself is gone, however it went.

    wine_env_watchdog.py PID RUN_DIR

Waits for process PID (the wrapper) to end. A wrapper that ends as it should calls its watchdog
off first (SIGTERM), and this does nothing. Otherwise (SIGKILL, the OOM killer) it ends the run's
program (RUN_DIR/wine.pid, and its process group), the Wine server and services of the run's
prefix (RUN_DIR/prefix), and the run's Xvfb (RUN_DIR/xvfb.pid), then removes RUN_DIR.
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


def clean_up(run):
    wine = read(os.path.join(run, "wine.pid"))
    if wine.isdigit():
        try:
            os.killpg(int(wine), signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            kill(int(wine), signal.SIGKILL)
    prefix = read(os.path.join(run, "prefix"))
    if prefix:
        try:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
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
