#!/usr/bin/env python3
"""Catches a run that, where no PID namespace can be made, leaves anything running once it is
killed with SIGKILL: Xvfb, the Wine server, Wine's services, vishost.exe or the encoders, of a
video export by run-vis (also with its Wine environment killed at the same moment), of
tools/vishost run alone, and of tools/vishost as a program of a run that was not handed the
run's sweeper's channel (as its --list-options and --dry-run steps are not). The namespace is
refused as a kernel without user namespaces refuses it; each process the run starts carries a
mark, by which what is left is found.
    check_unowned.py SOURCE_DIR BUILD_DIR"""
import glob
import os
import signal
import subprocess
import sys
import time

root, build = sys.argv[1], sys.argv[2]
TOOLS = os.path.join(root, "tools")
BOUND = 20  # seconds: far more than it takes (a second), far less than the run would take
# The command with the namespace refused (EPERM, as unshare gives it without the rights).
REFUSED = ("import runpy, sys; sys.path.insert(0, sys.argv[1]); from runvis import ownership\n"
           "def refused(flags):\n    raise OSError(1, 'Operation not permitted')\n"
           "ownership._unshare = refused\nsys.argv = sys.argv[2:]\n"
           "runpy.run_path(sys.argv[0], run_name='__main__')\n")


def marked(mark):
    """{pid: its command line} of the processes that carry the mark."""
    found = {}
    for path in glob.glob("/proc/[0-9]*"):
        try:
            with open(path + "/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(path + "/cmdline", "rb") as f:
                found[int(path[6:])] = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(path + "/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    del found[int(path[6:])]  # ended, its parent not yet told
        except OSError:
            pass
    return found


def check(name, program, words, started, also=None, step=False):
    """Runs program (words) with no namespace until started() holds, kills it (and the process
    whose command line holds also, at the same moment), and says what is left. A step: the
    run's sweeper's channel named to it, but not handed."""
    mark = f"CHECK_UNOWNED_MARK={name}.{os.getpid()}".encode()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "RUN_VIS_OWNED", "RUN_VIS_SWEEP", "WINE_ENV_RUN")}
    env[mark.split(b"=")[0].decode()] = mark.split(b"=")[1].decode()
    if step:
        env["RUN_VIS_SWEEP"] = "250"
    run = subprocess.Popen([sys.executable, "-c", REFUSED, TOOLS, program, *words], env=env,
                           cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(work, name + ".log"), "wb"))
    end = time.monotonic() + 120
    while not started() and run.poll() is None and time.monotonic() < end:
        time.sleep(0.1)
    seen = " ".join(marked(mark).values())
    wanted = [w for w in ("Xvfb", "wineserver", "services.exe", "vishost.exe") if w not in seen]
    if run.poll() is not None or wanted:
        run.kill()
        run.wait()
        return [f"{name}: the run never had all of its parts running (no {', '.join(wanted)}; "
                f"exit {run.returncode}; see {name}.log)"]
    with_it = [p for p, line in marked(mark).items() if also and also in line]
    run.kill()
    for pid in with_it:
        os.kill(pid, signal.SIGKILL)
    run.wait()
    killed = time.monotonic()
    while marked(mark) and time.monotonic() < killed + BOUND:
        time.sleep(0.05)
    left = marked(mark)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    print(f"{name}: nothing of it running {(time.monotonic() - killed) * 1000:.0f} ms after "
          "its SIGKILL" if not left else f"{name}: left running: {sorted(left.values())}")
    return [f"{name}: still running {BOUND} s after its SIGKILL: {sorted(left.values())}"] if left else []


work = os.path.join(build, "unowned-check")
subprocess.run(["rm", "-rf", work], check=True)
os.makedirs(work)
with open(os.path.join(work, "long.m3u"), "w") as f:
    f.write("".join(os.path.join(build, "bin", "fixtures", "demo.wav") + "\n" for _ in range(2000)))
faults = check("video", os.path.join(TOOLS, "run_vis.py"), ["long.m3u", "--video", "long.mp4"],
               lambda: glob.glob(os.path.join(work, ".long.mp4.*.tmp", "picture.mp4")))
# Its Wine environment killed with it: what that environment started is no one's to end but the
# sweeper's.
faults += check("video-and-environment", os.path.join(TOOLS, "run_vis.py"),
                ["long.m3u", "--video", "long2.mp4"],
                lambda: glob.glob(os.path.join(work, ".long2.mp4.*.tmp", "picture.mp4")),
                also="tools/wine-env serve")
for name, step in (("vishost", False), ("vishost-step", True)):
    faults += check(name, os.path.join(TOOLS, "vishost"),
                    ["long.m3u", "--capture", f"{name}-frames", "--frames", "1000000000", "--fps",
                     "40", "--mute"], lambda: glob.glob(os.path.join(work, f"{name}-frames", "*.png")),
                    step=step)
for fault in faults:
    print("FAIL: " + fault)
sys.exit(1 if faults else 0)
