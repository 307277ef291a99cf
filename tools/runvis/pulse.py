"""Starts and stops a private PulseAudio server with one null sink, for live input under Wine.

    pulse-env start DIR   server with its socket DIR/socket, its state and runtime under DIR
    pulse-env stop DIR

Programs reach it with PULSE_SERVER=unix:DIR/socket (Wine's PulseAudio driver too). The server
outlives the command that started it (in a session of its own) until `stop`.
"""
import os
import signal
import subprocess
import sys
import time

from runvis.wine import quiet, remove, signal_gone

USAGE = "usage: pulse-env start|stop DIR"


def _pid(folder):
    """The server this folder started, if it still runs: a pid left from before a restart may
    name another program."""
    try:
        with open(os.path.join(folder, "pid")) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return pid if b"pulseaudio" in f.read() else None
    except (OSError, ValueError):
        return None


def stop(folder):
    pid = _pid(folder)
    if pid and not signal_gone([pid], signal.SIGTERM):
        signal_gone([pid], signal.SIGKILL)
    remove(os.path.join(folder, "pid"), os.path.join(folder, "socket"))


def start(folder):
    stop(folder)
    runtime, socket = os.path.join(folder, "runtime"), os.path.join(folder, "socket")
    for part in ("runtime", "state"):
        os.makedirs(os.path.join(folder, part), exist_ok=True)
    # NOTE: run as root, pulseaudio warns that it is meant for a user session, and runs; its own
    # socket with anonymous access keeps it apart from any session server.
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
               PULSE_STATE_PATH=os.path.join(folder, "state"))
    with open(os.path.join(folder, "out.log"), "wb") as out:
        try:
            server = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--log-target=file:" + os.path.join(folder, "log"),
                 "-L", "module-null-sink sink_name=vis_null",
                 "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        except FileNotFoundError:
            sys.stderr.write("pulse-env: pulseaudio: command not found (tools/setup installs it)\n")
            return 1
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(f"{server.pid}\n")
    answers = dict(os.environ, PULSE_SERVER="unix:" + socket)
    for _ in range(100):
        if quiet(["pactl", "info"], answers, 5)[0] == 0:
            return 0
        time.sleep(0.1)
    sys.stderr.write(f"pulse-env: the PulseAudio server did not start (see {folder}/log)\n")
    return 1


def main(argv):
    if len(argv) < 2 or argv[0] not in ("start", "stop"):
        sys.stderr.write(USAGE + "\n")
        return 2
    folder = os.path.abspath(argv[1])
    os.makedirs(folder, exist_ok=True)
    if argv[0] == "start":
        return start(folder)
    stop(folder)
    return 0
