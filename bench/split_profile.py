#!/usr/bin/env python3
"""Profiles a split export from outside: runs a command (run-vis --video) and samples /proc
every 20 ms, then prints each piece's timeline, the machine's CPU use over the run and each
stage's CPU seconds.

    bench/split_profile.py OUT.json -- COMMAND...

A piece's timeline, in seconds from the command's start: its Wine environment's display started,
its vishost started (the first once the run's own environment is ready, each other once its own
is), its x264 started (run-vis's encoder starts ffmpeg at the stream's first line: the
fast-forward done), its vishost ended (its last frame written), its x264 ended. Then the sound's
vishost (--sound-only), the sound's encoder, the join's ffmpeg and the command's end. The machine's CPU use is /proc/stat's busy
share of all cores, a sample every 20 ms, averaged over twelfths of the run (half a second at
least); a process's CPU is its own and its threads' user and system time at its last sample
(short of its last 20 ms)."""
import json
import os
import re
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count()


def cpu_total():
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle, sum(fields[:8])


def descendants(root):
    """The pids below root, by each process's parent in /proc."""
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
                parent[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    below, grew = {root}, True
    while grew:
        grew = False
        for pid, pp in parent.items():
            if pp in below and pid not in below:
                below.add(pid)
                grew = True
    below.discard(root)
    return below


def read(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        rest = stat[stat.rindex(")") + 2:].split()
        return cmd, (int(rest[11]) + int(rest[12])) / TICK
    except (OSError, ValueError, IndexError):
        return None


def kind(cmd):
    """What a process is in the export, or None for what is not followed."""
    if "vishost.exe" in cmd and "--sound-only" in cmd and not cmd.startswith("python") and \
            "wine-env" not in cmd:
        return "sound"
    if "vishost.exe" in cmd and "--video" in cmd and "--dry-run" not in cmd and \
            not cmd.startswith("python") and "wine-env" not in cmd:
        m = re.search(r"--from-frame (\d+)", cmd)
        return f"vishost@{m.group(1) if m else 0}"
    if cmd.startswith("ffmpeg") or "/ffmpeg " in cmd:
        m = re.search(r"piece(\d+)\.mp4", cmd)
        if m:
            return f"x264#{m.group(1)}"
        if "picture.mp4" in cmd:
            return "x264#0"
        if "-f concat" in cmd:
            return "join"
        if "sound.m4a" in cmd:
            return "aac"
        return "ffmpeg"
    if cmd.startswith("Xvfb") or "/Xvfb " in cmd:
        return "Xvfb"
    if "wineserver" in cmd:
        return "wineserver"
    return "other"


def main():
    out = sys.argv[1]
    command = sys.argv[sys.argv.index("--") + 1:]
    t0 = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = {}  # pid -> {kind, cmd, first, last, cpu}
    busy0, all0 = cpu_total()
    usage = []  # (t, busy cores)
    while child.poll() is None:
        now = time.monotonic() - t0
        for pid in descendants(child.pid):
            got = read(pid)
            if got is None:
                continue
            cmd, cpu = got
            entry = seen.get(pid)
            if entry is None:
                entry = seen[pid] = {"kind": kind(cmd), "cmd": cmd[:300], "first": now, "cpu": 0}
            elif cmd.strip() and entry["cmd"] != cmd[:300]:
                # A process that became another program (exec), or Wine's loader that wrote its
                # program's command line: known from its start by what it is now.
                entry["cmd"], entry["kind"] = cmd[:300], kind(cmd)
            entry["last"] = now
            entry["cpu"] = cpu
        busy1, all1 = cpu_total()
        if all1 > all0:
            usage.append((now, CORES * (busy1 - busy0) / (all1 - all0)))
            busy0, all0 = busy1, all1
        time.sleep(0.02)
    end = time.monotonic() - t0
    procs = [dict(v, pid=p) for p, v in seen.items()]
    json.dump({"end": end, "rc": child.returncode, "usage": usage, "procs": procs,
               "cores": CORES}, open(out, "w"))
    report(end, usage, procs)


def report(end, usage, procs):
    pieces = sorted((p for p in procs if p["kind"].startswith("vishost@")),
                    key=lambda p: int(p["kind"][8:]))
    x264 = {p["kind"]: p for p in procs if p["kind"].startswith("x264#")}
    displays = sorted(p["first"] for p in procs if p["kind"] == "Xvfb")
    print(f"command: {end:.2f} s; displays started at " +
          ", ".join(f"{t:.2f}" for t in displays))
    print("piece  from   vishost start  x264 start (ff done)  vishost end  x264 end  "
          "vishost CPU  x264 CPU")
    for i, p in enumerate(pieces):
        x = x264.get(f"x264#{i}", {})
        print(f"{i:5d} {p['kind'][8:]:>5s}  {p['first']:13.2f}  {x.get('first', float('nan')):20.2f}"
              f"  {p['last']:11.2f}  {x.get('last', float('nan')):8.2f}  {p['cpu']:11.1f}"
              f"  {x.get('cpu', float('nan')):8.1f}")
    for k in ("sound", "aac", "join"):
        for p in procs:
            if p["kind"] == k:
                print(f"{k}: {p['first']:.2f} to {p['last']:.2f} s, {p['cpu']:.1f} CPU-s")
    by_kind = {}
    for p in procs:
        k = p["kind"].split("@")[0].split("#")[0]
        by_kind[k] = by_kind.get(k, 0) + p["cpu"]
    print("CPU seconds by kind: " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(by_kind.items())))
    # The machine's busy cores, a figure for each twelfth of the run (half a second at least).
    if usage:
        spans = []
        step = max(end / 12, 0.5)
        t = 0.0
        while t < end:
            vals = [c for s, c in usage if t <= s < t + step]
            if vals:
                spans.append(f"{t:.0f}-{t + step:.0f}s {sum(vals) / len(vals):.1f}")
            t += step
        print(f"busy cores of {CORES} (the whole machine): " + "; ".join(spans))


if __name__ == "__main__":
    if sys.argv[1] == "--report":
        d = json.load(open(sys.argv[2]))
        report(d["end"], d["usage"], d["procs"])
    else:
        main()
