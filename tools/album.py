#!/usr/bin/env python3
"""run-vis's album: one video per track of the run's list, as many exports at once as asked.

    album.py DIR JOBS OVERWRITE VERBOSE -- VISHOST_WORDS...

vishost numbers the run's tracks (--list-tracks, playlists read out); each track becomes
DIR/NAME.mp4, NAME being the track's file name without its extension (" (2)" and on for a
name already taken), made by its own `run-vis --video DIR/NAME.mp4 --track N VISHOST_WORDS...`:
the one job a machine runs for a track. JOBS of them run at once (0: as many as the cores
allow). Before any starts, each video is checked: an existing one is kept unless OVERWRITE
is 1, and none may replace a track of the run.

On a terminal it shows a line for each export in progress, below the lines of those done, and
the time left for the whole album; elsewhere a line as each starts and ends. Ctrl+C (or
SIGTERM, SIGHUP) starts no more exports and ends those running as Ctrl+C ends one: each
finishes its video of what it has drawn.

Exit status: 0 every video made; 130 stopped by a signal; else the status of the first track,
in the list's order, whose export failed (run-vis's codes; the README lists them).
"""
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRESS = re.compile(rb"frame \d+  ([\d.]+) s")
FINISHING = "run-vis: finishing "


def say(line):
    sys.stderr.write(f"run-vis: {line}\n")
    sys.stderr.flush()


def fail(code, message):
    say(f"error: {message}")
    sys.exit(code)


def child_env():
    env = dict(os.environ)
    # NOTE: Mesa's llvmpipe starts a drawing thread per core in every process. Exports side by
    # side each keep to two, which draw these frames as fast and leave the cores to the
    # encoders (about a quarter less CPU time for an album on 15 cores).
    env.setdefault("LP_NUM_THREADS", "2")
    return env


def list_tracks(words):
    """The run's tracks as (number, seconds or None, path); vishost's own lines go to stderr."""
    done = subprocess.run([os.path.join(ROOT, "tools", "vishost"), "--list-tracks", *words],
                          stdout=subprocess.PIPE, env=child_env())
    tracks = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        fields = line.rstrip("\r").split("\t", 2)
        if len(fields) == 3 and fields[0].isdigit():
            seconds = None if fields[1] == "-" else float(fields[1])
            tracks.append((int(fields[0]), seconds, fields[2]))
    if not tracks:
        sys.exit(done.returncode or 3)
    return tracks


def linux_path(path):
    """A path as vishost printed it, as this side of Wine names it."""
    if re.match(r"^[A-Za-z]:", path):
        if path[0] not in "Zz":
            return None  # another drive: no file here is that track
        path = path[2:]
    return path.replace("\\", "/")


def video_names(folder, tracks):
    """DIR/NAME.mp4 for each track: its file name less its extension, made unique."""
    taken, names = set(), []
    for number, _, path in tracks:
        stem = re.split(r"[\\/]", path)[-1]
        if "." in stem.lstrip("."):
            stem = stem[:stem.rindex(".")]
        stem = stem.strip() or f"track {number}"
        name, n = stem, 1
        while name.lower() in taken:
            n += 1
            name = f"{stem} ({n})"
        taken.add(name.lower())
        names.append(os.path.join(folder, name + ".mp4"))
    return names


def check_videos(folder, tracks, videos, overwrite):
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        fail(6, f"cannot make the folder {folder}: {e.strerror}")
    for (_, _, path), video in zip(tracks, videos):
        track = linux_path(path)
        if track and os.path.exists(track) and os.path.exists(video) and \
                os.path.samefile(track, video):
            fail(2, f"{video} would replace {path}, a track of this run: an output never "
                    "replaces an input; name another folder")
        if os.path.exists(video) and not overwrite:
            fail(2, f"{video} already exists (pass --overwrite to replace it)")


def clock(seconds):
    seconds = int(max(0, seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


class Export:
    def __init__(self, index, track, video, words):
        self.index, (self.number, self.seconds, self.path), self.video = index, track, video
        self.name = os.path.basename(video)[:-4]
        self.command = [os.path.join(ROOT, "tools", "run-vis"), "--video", video, "--track",
                        str(self.number), *words]
        self.process = None
        self.held = b""
        self.done_seconds = 0.0  # of the track's sound, as its progress line says
        self.stage = "starting"  # then "drawing", then "finishing" once vishost is done
        self.status = None

    def start(self):
        # A session of its own: the terminal's Ctrl+C comes to the album, which tells each
        # export once.
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=child_env(), start_new_session=True)

    def lines(self, data):
        """The export's finished lines in data; its progress lines are taken, not returned."""
        text = self.held + data
        cut = max(text.rfind(b"\n"), text.rfind(b"\r")) + 1
        done, self.held = text[:cut], text[cut:]
        out = []
        for line in re.split(rb"[\r\n]", done):
            match = PROGRESS.search(line)
            if match:
                self.done_seconds = float(match.group(1))
                self.stage = "drawing"
            elif line.startswith(FINISHING.encode()):
                self.stage = "finishing"
            elif line.strip():
                out.append(line.decode("utf-8", "replace").rstrip())
        return out


class Album:
    def __init__(self, exports, jobs, verbose):
        self.exports, self.jobs, self.verbose = exports, jobs, verbose
        self.waiting = list(exports)
        self.running = []
        self.finished = []
        self.stopping = False
        self.start = time.monotonic()
        self.terminal = sys.stderr.isatty()
        self.drawn = 0  # lines of the progress block on the terminal
        self.selector = selectors.DefaultSelector()

    def stop(self, *_):
        if not self.stopping:
            self.stopping = True
            self.waiting = []
        for e in self.running:
            try:
                e.process.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass

    def print(self, line):
        self.erase()
        sys.stderr.write(line + "\n")

    def erase(self):
        if self.drawn:
            sys.stderr.write(f"\x1b[{self.drawn}F\x1b[J")
            self.drawn = 0

    def draw(self):
        if not self.terminal:
            return
        self.erase()
        total = len(self.exports)
        # A row wider than the terminal would take two lines, and the block could not be
        # erased by its count of rows: the names give way first.
        width = max(20, shutil.get_terminal_size().columns - 1)
        digits = len(str(total))
        name = max(8, min(40, width - 2 * digits - 27))
        rows = [f"  {e.index:>{digits}}/{total}  {e.name[:name]:<{name}}  "
                + (f"{e.done_seconds:6.1f} s" + (f" of {e.seconds:.1f} s" if e.seconds else "")
                   if e.stage == "drawing" else e.stage)
                for e in self.running]
        rows.append(f"album: {len(self.finished)} of {total} done, {len(self.running)} "
                    f"running, {len(self.waiting)} waiting{self.left()}")
        sys.stderr.write("\n".join(row[:width] for row in rows) + "\n")
        sys.stderr.flush()
        self.drawn = len(rows)

    def left(self):
        """The time left for the whole album, at the pace so far; "+" where lengths are unknown."""
        known = all(e.seconds for e in self.exports)
        total = sum(e.seconds or 0.0 for e in self.exports)
        done = sum(e.seconds or e.done_seconds for e in self.finished) + \
            sum(e.done_seconds for e in self.running)
        elapsed = time.monotonic() - self.start
        if done <= 0 or total <= 0:
            return ""
        return f"; {clock(max(0.0, total - done) * elapsed / done)}{'' if known else '+'} left"

    def launch(self):
        while self.waiting and len(self.running) < self.jobs:
            e = self.waiting.pop(0)
            e.start()
            self.running.append(e)
            self.selector.register(e.process.stdout, selectors.EVENT_READ, e)
            if not self.terminal:
                self.print(f"run-vis: track {e.index} of {len(self.exports)}: {e.path} into "
                           f"{e.video}")

    def end(self, e):
        self.selector.unregister(e.process.stdout)
        e.process.stdout.close()
        e.status = e.process.wait()
        self.running.remove(e)
        self.finished.append(e)
        if e.status not in (0, 130):
            self.print(f"run-vis: track {e.index} ({e.path}) failed with exit status {e.status}")

    def run(self):
        self.launch()
        last_draw = 0.0
        while self.running:
            for key, _ in self.selector.select(timeout=0.5):
                e = key.data
                data = os.read(key.fileobj.fileno(), 65536)
                for line in e.lines(data):
                    if self.verbose or not line.startswith("vishost: ") or \
                            line.startswith("vishost: error: "):
                        self.print(line)
                if not data:
                    self.end(e)
            self.launch()
            if time.monotonic() - last_draw >= 0.5:
                self.draw()
                last_draw = time.monotonic()
        self.erase()
        count = lambda test: sum(1 for e in self.finished if test(e.status))
        made, cut, failed = count(lambda s: s == 0), count(lambda s: s == 130), \
            count(lambda s: s not in (0, 130))
        unmade = len(self.exports) - len(self.finished)
        say(f"made {made} of {len(self.exports)} videos in {clock(time.monotonic() - self.start)}"
            + (f"; {cut} cut short" if cut else "") + (f"; {failed} failed" if failed else "")
            + (f"; {unmade} not started" if unmade else ""))
        if self.stopping:
            return 130
        failed = sorted((e for e in self.finished if e.status != 0), key=lambda e: e.index)
        return failed[0].status if failed else 0


def main(argv):
    if len(argv) < 5 or argv[4] != "--":
        fail(2, "usage: album.py DIR JOBS OVERWRITE VERBOSE -- VISHOST_WORDS...")
    folder, jobs, overwrite, verbose, words = argv[0], int(argv[1]), argv[2] == "1", \
        argv[3] == "1", argv[5:]
    stopped = []
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopped.append(1))
    tracks = list_tracks(words)
    if stopped:
        return 130
    videos = video_names(folder, tracks)
    check_videos(folder, tracks, videos, overwrite)
    if jobs <= 0:
        # One export a core: each keeps its core only partly busy (its start under Wine, its
        # sound's encoding), and side by side they fill those gaps.
        jobs = os.cpu_count() or 1
    exports = [Export(i + 1, t, v, words) for i, (t, v) in enumerate(zip(tracks, videos))]
    album = Album(exports, min(jobs, len(exports)), verbose)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, album.stop)
    return album.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
