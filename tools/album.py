"""run-vis's album: one video per entry of the run's list, as many exports at once as asked.

vishost numbers the entries (--list-tracks) as it reads them, and the exports start as the lines
come. Each playable entry becomes DIR/NAME.mp4 after its track's file name (runvis.naming), made
as `run-vis --video DIR/NAME.mp4 --track N WORDS...` (the one job a machine runs for a track)
makes it, on a thread of the album's, into DIR/NAME.partial.mp4, renamed in (its record beside
it) only when complete; a stopped or failed export's partial file is removed. So no final name
holds less than its track, the same command run again keeps the videos made from the same
entries with the same words, and no video replaces a track of the run. Every entry is accounted
for at the end (runvis.accounts). A stop ends the listing and the exports, and starts no more.

Each lane (as many as the exports at once) has a Wine environment of its own, started when the
lane is first needed and kept for its exports in turn; the listing runs in the first.
"""
import collections
import errno
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import run_vis
import wine_session
from runvis import accounts, children, codes, files, naming
from runvis.text import fit, shown as safe, width
from runvis.vishost import columns as terminal_columns, lines as terminal_lines

TRACK_LINE = re.compile(r"^(\d+)\t([^\t]*)\t(.*)$")
LIST_NOTE_SECONDS = 5.0  # off a terminal, a line this often while the list is read
# Seconds a child whose output has ended may take to end too (an export's thread, the listing):
# far more than it takes, so that only one that hangs is given up.
ENDING_BOUND = 30.0


def write(line):
    run_vis.write(line.encode(errors="replace"), 2)


class Lines:
    """A child's output read in pieces, as its finished lines (cut at any of ends); the output's
    end (data empty) ends its last line."""

    def __init__(self, ends=b"\n"):
        self.held, self.ends = b"", ends

    def __call__(self, data):
        text = self.held + data + (b"" if data else b"\n")
        cut = max(text.rfind(end) for end in self.ends) + 1
        self.held = text[cut:]
        return [raw.decode("utf-8", "backslashreplace")
                for raw in re.split(b"[" + self.ends + b"]", text[:cut])[:-1]]


def child_env(**extra):
    env = dict(os.environ)
    # NOTE: Mesa's llvmpipe starts a drawing thread per core in every process. Exports side by
    # side each keep to two, which draw these frames as fast and leave the cores to the
    # encoders (about a quarter less CPU time for an album on 15 cores).
    env.setdefault("LP_NUM_THREADS", "2")
    env.update(extra)
    return env


def identity(path):
    try:
        s = os.stat(path)
    except (OSError, ValueError):
        return None
    return (s.st_dev, s.st_ino)


# Less room than this left where an export failed to write: the disk is taken as full.
FULL_BYTES = 64 << 20


def disk_full(folder):
    """Whether folder's file system has too little room left for a video (the failed export's
    partial files are removed by now), or a write there fails for want of room."""
    try:
        s = os.statvfs(folder)
        if s.f_bavail * s.f_frsize < FULL_BYTES:
            return True
        with tempfile.TemporaryFile(dir=folder) as f:
            f.write(b"\0" * (1 << 16))
            f.flush()
            os.fsync(f.fileno())
    except OSError as error:
        return error.errno in (errno.ENOSPC, errno.EDQUOT)
    return False


def clock(seconds):
    seconds = int(max(0, seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


class Entry:
    """One entry of the list and what became of it."""

    def __init__(self, number, seconds=None, path="", video=None, error=None):
        self.number, self.seconds, self.path, self.video = number, seconds, path, video
        # By its absolute path, which no program takes for an option or a protocol (a folder
        # "-x" or "pipe:x").
        self.partial = os.path.abspath(naming.partial_of(video)) if video else None
        # waiting, running, complete (waiting for its name), made, kept, failed, stopped or
        # not started
        self.state = "failed" if error else "waiting"
        self.reason = error
        self.status = codes.AUDIO if error else None
        self.ended_at = None  # when its thread was first seen ended
        self.told = False  # whether the album's stop has been passed on to it
        self.lines_of = Lines(b"\r\n")
        self.done_seconds = 0.0  # of the track's sound, as its progress line says
        self.stage = "starting"  # then "drawing", then "finishing" once vishost is done
        self.remake = False  # a video of the album's stands there, from another entry or words
        self.made = None  # what its record will say
        self.claim = None  # the lock on its video's place while it is made (naming.claim_of)
        self.awaited = False  # said to be waiting for another run that makes its video

    def start(self, words, lane, overwrite, verbose):
        try:
            os.unlink(self.partial)  # the album's own, left by a run that was killed
        except FileNotFoundError:
            pass
        # Its row is drawn from vishost's progress for programs, through a named pipe in the
        # lane's environment folder (which goes with the environment however the album ends).
        self.feed = Feed(self, os.path.join(lane.folder, f"progress-{self.number}"))
        # Its words come through a pipe of its own; the album's handler takes the stop.
        said_r, said_w = os.pipe()
        self.said = os.fdopen(said_r, "rb", buffering=0)
        run = run_vis.Run(handlers=False)
        words = ["--track", str(self.number), "--quiet", "--progress", self.feed.path, *words]
        env = lane.named()
        env.pop("DISPLAY", None)  # every frame, as fast as it draws, on the lane's display

        def export():
            self.status = run_vis.album_export(run, words, self.partial, env, overwrite, verbose,
                                               said_w)

        self.thread = threading.Thread(target=export, name=f"export {self.number}", daemon=True)
        self.thread.start()
        self.state = "running"
        self.lane = lane
        lane.entry = self

    def lines(self, data):
        out = []
        for line in self.lines_of(data):
            line = line.rstrip()
            if line:
                # Its lines name the video it writes, which is the album's for this entry (as
                # it is, or as vishost shows it).
                for shown in {self.partial, safe(self.partial)}:
                    line = line.replace(shown, self.video)
                if "error: " in line:
                    self.reason = line
                out.append(line)
        return out


class Feed:
    """An export's progress, as vishost --progress writes it into a named pipe: key=value lines
    in blocks. The album holds the pipe's reading end from before the export starts, so that
    vishost's open never waits."""

    def __init__(self, entry, path):
        self.entry, self.path, self.lines = entry, path, Lines()
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def read(self):
        """Takes what has come; False once vishost has closed its end."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        for line in self.lines(data):
            key, _, value = line.partition("=")
            if key == "seconds":
                try:
                    self.entry.done_seconds = float(value)
                except ValueError:
                    pass
            elif key == "state" and value in ("running", "ended"):
                self.entry.stage = "drawing" if value == "running" else "finishing"
        return bool(data)

    def close(self):
        os.close(self.fd)
        self.fd = None
        try:
            os.unlink(self.path)
        except OSError:
            pass


class Lane:
    """One export at a time, in a Wine environment of the lane's own, started once."""

    def __init__(self):
        env = child_env()
        env.pop("DISPLAY", None)  # exports and the listing draw on a private display
        self.environment = wine_session.Environment(env)
        self.folder = None  # once ready
        self.entry = None  # the export it runs

    def named(self, **extra):
        return child_env(**{wine_session.VARIABLE: self.folder}, **extra)


class Listing:
    """vishost --list-tracks, read line by line as it prints them."""

    def __init__(self, words, lane):
        # Its error lines come in the same pipe as its track lines, so that each is known to
        # be for the entries its place says. The listing has nothing to finish when stopped.
        self.process = children.TABLE.start(
            [run_vis.VISHOST, "--list-tracks", "--encoded-paths", *words],
            children.FINISHES, ours=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=lane.named(WINE_ENV_GRACE="1"))
        self.lines = Lines()
        self.status = None
        self.lane = lane


class Album:
    def __init__(self, folder, jobs, overwrite, verbose, words, shaping):
        self.folder, self.jobs, self.overwrite, self.verbose, self.words = \
            folder, jobs, overwrite, verbose, words
        self.namer = naming.Namer(folder)
        self.made_words = shaping  # the words that shape a video (Words.shaping)
        self.disk_full = False
        self.entries = []  # every entry of the list so far, in its order
        self.waiting = collections.deque()
        self.running = []
        self.errors = collections.deque()  # vishost's lines for entries not yet numbered
        self.tracks = set()  # the files of the run's tracks, which no video may replace
        self.listing = None
        self.lanes = []  # the Wine environments' lanes, as many as the exports at once
        self.failed_environment = None  # the exit status of an environment that did not start
        self.listed = False  # the list was read to its end
        self.stopping = False
        self.folder_made = False
        self.start = time.monotonic()
        self.terminal = sys.stderr.isatty()
        self.drawn = 0  # lines of the progress block on the terminal
        self.selector = selectors.DefaultSelector()
        self.last_note = self.start

    # --- stopping ---

    def stop(self):
        """The stop, the table's children told first (runvis.children); also the album's own
        (a full disk, an environment that did not start)."""
        children.TABLE.stop()
        self.stopping = True
        for e in self.waiting:
            e.state = "not started"
        self.waiting.clear()
        for e in self.running:
            e.told = True  # its children have the stop
        self.close_idle()

    def close_idle(self):
        """Stops the environments that nothing more will run in: once stopped, or once the
        list is read and every export started, each one free (of an export, of the listing)."""
        if not (self.stopping or self.listed and not self.waiting):
            return
        for lane in self.lanes:
            listing = self.listing is not None and self.listing.status is None and \
                self.listing.lane is lane
            if lane.entry is None and not listing:
                lane.environment.close()

    # --- the terminal ---

    def print(self, line):
        self.erase()
        write(safe(line) + "\n")

    def erase(self):
        if self.drawn:
            write(f"\x1b[{self.drawn}F\x1b[J")
            self.drawn = 0

    def draw(self):
        if not self.terminal:
            return
        self.erase()
        # A row wider than the terminal would take two lines, and the block could not be
        # erased by its count of rows: the names give way first.
        columns = max(20, terminal_columns() - 1)
        total = len(self.entries)
        digits = len(str(total))
        name = max(8, min(40, columns - 2 * digits - 27))
        rows = []
        for e in self.running:
            what = (f"{e.done_seconds:6.1f} s" + (f" of {e.seconds:.1f} s" if e.seconds else "")
                    if e.stage == "drawing" else e.stage)
            shown = fit(safe(os.path.basename(e.video)[:-4]), name)
            row = f"  {e.number:>{digits}}  {shown}  {what}"
            rows.append(fit(row, columns).rstrip())
        # A block taller than the terminal would scroll its top away, out of the erase's reach:
        # the rows that do not fit (the album's line and the cursor's below it first) give way
        # to their count.
        room = terminal_lines() - 2
        if len(rows) > room:
            shown = max(0, room - 1)
            rows = rows[:shown] + [f"  and {len(rows) - shown} more"] * (room > 0)
        rows.append(self.album_line(columns))
        write("\n".join(rows) + "\n")
        self.drawn = len(rows)

    def album_line(self, columns):
        """The album's line, its figures kept whole: the words give way before them."""
        c = collections.Counter(e.state for e in self.entries)
        total = f"{len(self.entries)}{'' if self.listed else '+'}"
        done, failed, left = c["made"] + c["kept"], c["failed"], self.left()
        run, wait = len(self.running), len(self.waiting)
        fails, lefts = (f", {failed} failed" if failed else ""), (f", {left} left" if left else "")
        listing = "" if self.listed else f"reading the list ({len(self.entries)} so far); "
        forms = [f"album: {listing}{done} of {total} done, {run} running, {wait} waiting{fails}"
                 + (f"; {left} left" if left else ""),
                 f"album: {done}/{total} done, {run} running, {wait} waiting{fails}{lefts}",
                 f"{done}/{total} done, {run} run, {wait} wait{fails}{lefts}",
                 f"{done}/{total}" + (f" {failed}!" if failed else "") +
                 (f" {left} left" if left else "")]
        for form in forms:
            if width(form) <= columns:
                return form
        return fit(forms[-1], columns).rstrip()

    def left(self):
        """The time left for the whole album at the pace so far; "+" where lengths are unknown."""
        todo = [e for e in self.entries if e.state in ("waiting", "running", "made")]
        known = self.listed and all(e.seconds for e in todo)
        total = sum(e.seconds or 0.0 for e in todo)
        done = sum(e.seconds or e.done_seconds for e in todo if e.state == "made") + \
            sum(e.done_seconds for e in todo if e.state == "running")
        elapsed = time.monotonic() - self.start
        if done <= 0 or total <= 0:
            return ""
        return f"{clock(max(0.0, total - done) * elapsed / done)}{'' if known else '+'}"

    # --- the list ---

    def listed_line(self, line):
        match = TRACK_LINE.match(line)
        if not match:
            if line.startswith("vishost: error: "):
                self.errors.append(line)
            if line.strip():
                self.print(line)
            return
        # The path as vishost encoded it (--encoded-paths), read back exactly.
        path = urllib.parse.unquote(match.group(3), errors="surrogateescape")
        number, seconds = int(match.group(1)), match.group(2)
        while len(self.entries) + 1 < number:
            self.unplayable()
        seconds = None if seconds == "-" else float(seconds)
        video = self.namer.name(number, path)
        e = Entry(number, seconds, path, video)
        self.entries.append(e)
        track = naming.linux_path(path)
        i = track and identity(track)
        if i:
            self.tracks.add(i)
        e.made = naming.made_from(track, self.made_words)
        if identity(video) in self.tracks:
            self.refuse(e)
        elif self.judge(e):
            if self.stopping:  # (a full disk among its causes)
                e.state = "not started"
            else:
                self.waiting.append(e)

    def judge(self, e):
        """Whether e is to be made, by what stands at its video's name (which another album
        into the same folder may have made meanwhile): else it is kept, or refused."""
        stands = naming.standing(e.video, e.made)
        if stands == "made" and not self.overwrite:
            e.state = "kept"
            return False
        if stands == "folder":
            self.failed(e, codes.OUTPUT, f"{e.video} is a folder; it is left as it was")
            return False
        if stands == "foreign" and not self.overwrite:
            if e.claim is None:
                # Judged again once its place is held: another album into the same folder may
                # be placing its video there, its record a moment after.
                return True
            self.failed(e, codes.USAGE, f"{e.video} stands there and is no video of this "
                        "album's; it is left as it was (pass --overwrite to replace it)")
            return False
        e.remake = stands == "other"
        return True

    def unplayable(self):
        """The next entry, which vishost could not play, for the reason its error line gives."""
        reason = self.errors.popleft() if self.errors else "vishost: error: it cannot be played"
        self.entries.append(Entry(len(self.entries) + 1, error=reason))

    def refuse(self, e):
        self.failed(e, codes.USAGE, f"{e.video} would replace a track of this run: an output "
                    "never replaces an input; name another folder")

    def failed(self, e, status, reason):
        e.state, e.status, e.reason = "failed", status, f"run-vis: error: {reason}"
        self.print(e.reason)

    def end_listing(self):
        self.selector.unregister(self.listing.process.stdout)
        self.listing.process.stdout.close()
        self.listing.status = children.TABLE.wait(self.listing.process, within=ENDING_BOUND)
        if self.listing.status in (0, codes.AUDIO):
            # Error lines after the last numbered entry are the entries at the list's end.
            while self.errors:
                self.unplayable()
            self.listed = True
            for e in self.entries:
                if e.state == "complete":
                    self.rename_in(e)

    # --- the exports ---

    def launch(self):
        while self.waiting and not self.stopping:
            lane = next((x for x in self.lanes if x.folder and x.entry is None and
                         not x.environment.closed), None)
            if lane is None:
                starting = sum(1 for x in self.lanes if x.folder is None)
                if starting < len(self.waiting) and len(self.lanes) < self.jobs:
                    self.add_lane()
                    continue
                return
            if not self.folder_made:
                self.make_folder()
            e = self.claimed()
            if e is None:
                return  # each one waiting is being made by another run: tried again soon
            e.start(self.words, lane, self.overwrite, self.verbose)
            self.running.append(e)
            self.selector.register(e.said, selectors.EVENT_READ, e)
            self.selector.register(e.feed.fd, selectors.EVENT_READ, e.feed)
            if not self.terminal:
                self.print(f"run-vis: track {e.number}: {e.path} into {e.video}")

    def claimed(self):
        """The first entry waiting whose video's place this album could claim, judged again
        now that it holds it (taken off the list), or None. Another album into the same folder
        at once holds the place of the video it makes: that entry waits until the other has
        made it (then it is kept) or let it go."""
        for e in list(self.waiting):
            if self.stopping:  # a full disk met here
                return None
            try:
                e.claim = files.claim(naming.claim_of(e.video))
            except OSError as error:
                self.waiting.remove(e)
                if error.errno in (errno.ENOSPC, errno.EDQUOT):
                    self.fill(e)
                else:
                    self.failed(e, codes.OUTPUT, f"cannot write {e.video}: {error.strerror}")
                continue
            if e.claim is None:
                if not e.awaited:
                    e.awaited = True
                    self.print(f"run-vis: track {e.number}: another run is making {e.video}; "
                               "waiting for it")
                continue
            self.waiting.remove(e)
            if self.judge(e):
                return e
            self.let_go(e)
        return None

    def let_go(self, e):
        if e.claim is not None:
            files.let_go(naming.claim_of(e.video), e.claim)
            e.claim = None

    def add_lane(self):
        """A lane more, its environment started; its exports go in once it is ready."""
        lane = Lane()
        self.lanes.append(lane)
        self.selector.register(lane.environment.process.stdout, selectors.EVENT_READ, lane)

    def lane_ready(self, lane):
        self.selector.unregister(lane.environment.process.stdout)
        lane.folder = lane.environment.ready()
        if lane.folder is None and not self.stopping:
            # wine-env has said why; nothing more is started.
            lane.environment.wait()
            self.failed_environment = lane.environment.process.returncode or 1
            self.stop()
        elif self.listing is None and not self.stopping:
            self.listing = Listing(self.words, lane)
            self.selector.register(self.listing.process.stdout, selectors.EVENT_READ,
                                   self.listing)

    def end(self, e):
        self.selector.unregister(e.said)
        e.said.close()
        if e.feed.fd is not None:  # (its number, once closed, may be another export's by now)
            self.selector.unregister(e.feed.fd)
            e.feed.close()
        e.thread.join(ENDING_BOUND)  # its words have ended: so has the export
        if e.thread.is_alive():
            e.status = codes.OUTPUT
            e.reason = (f"run-vis: error: its export had not ended {ENDING_BOUND:.0f} s after "
                        "its last words")
        self.running.remove(e)
        e.lane.entry = None
        e.state = accounts.ended_export(e.status, e.told, self.stopping,
                                        os.path.exists(e.partial))
        if e.state == "complete":
            # Without --overwrite a video is only ever linked in where nothing stands, so it
            # may go in at once; with it (or over a video of the album's own made again), once
            # the whole list is known, so that no video replaces a track listed later.
            if self.listed or not (self.overwrite or e.remake):
                self.rename_in(e)
            return
        self.remove_partial(e)
        self.let_go(e)
        if e.state == accounts.STOPPED:
            return
        if e.status == codes.OUTPUT and disk_full(self.folder):
            self.fill(e)
            return
        if e.status == 0:
            e.status = codes.OUTPUT
            e.reason = f"run-vis: error: the export wrote no {e.partial}"
        e.reason = e.reason or f"run-vis: error: its export ended with status {e.status}"
        self.print(f"run-vis: track {e.number} ({e.path}) failed: {e.reason}")

    def fill(self, e):
        """The disk is full: the album ends at once, the entries not yet made not started."""
        e.state, e.status = "failed", codes.OUTPUT
        e.reason = f"run-vis: error: the disk of {self.folder} is full"
        if not self.disk_full:
            self.disk_full = True
            self.print(f"{e.reason}: the album ends here")
            self.stop()

    def remove_partial(self, e):
        try:
            os.unlink(e.partial)
        except FileNotFoundError:
            pass
        except OSError as error:
            self.print(f"run-vis: cannot remove {e.partial}: {error.strerror}")

    def rename_in(self, e):
        """The complete video under its final name: never over a track of the run, and over
        another file only with --overwrite once the whole list is known."""
        try:
            self.place(e)
        finally:
            self.let_go(e)

    def place(self, e):
        record = naming.record_of(e.video)
        replace = (self.overwrite or e.remake) and self.listed
        try:
            if replace and identity(e.video) in self.tracks:
                self.remove_partial(e)
                self.refuse(e)
                return
            # The record is written first, so that a video in place always has its own.
            fd, written = tempfile.mkstemp(dir=self.folder, prefix=".record.", suffix=".tmp")
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(naming.encoded(e.made))
                files.place(e.partial, e.video, replace)
                files.place(written, record, True)
            finally:
                if os.path.exists(written):
                    os.unlink(written)
        except FileExistsError:
            self.remove_partial(e)
            self.failed(e, codes.USAGE, f"{e.video} stands there" + (
                "" if self.overwrite else " (pass --overwrite to replace it)") +
                "; it is left as it was")
            return
        except OSError as error:
            self.remove_partial(e)
            if error.errno in (errno.ENOSPC, errno.EDQUOT):
                self.fill(e)
            else:
                self.failed(e, codes.OUTPUT, f"cannot write {e.video}: {error.strerror}")
            return
        e.state = "made"
        self.print(f"run-vis: wrote {e.video}")

    def make_folder(self):
        """The album's folder, made (and found writable) before its first export: an album that
        makes nothing makes no folder."""
        try:
            os.makedirs(self.folder, exist_ok=True)
            tempfile.TemporaryFile(dir=self.folder).close()
            self.folder_made = True
        except OSError as error:
            # Nothing runs yet but the listing, which has nothing to finish.
            self.listing.process.send_signal(signal.SIGINT)
            children.TABLE.wait(self.listing.process, within=3)
            what = "write into" if os.path.isdir(self.folder) else "make"
            run_vis.fail(codes.OUTPUT, f"cannot {what} the folder {self.folder}: {error.strerror}")

    # --- the run ---

    def run(self):
        try:
            return self.run_lanes()
        finally:
            for lane in self.lanes:
                lane.environment.close()
            for lane in self.lanes:
                lane.environment.wait()

    def run_lanes(self):
        if self.stopping:
            return self.finish()
        self.add_lane()  # the listing's, and the first export's
        last_draw = 0.0
        # (An entry still waiting once the list is read waits for another run's claim.)
        while self.running or self.waiting and not self.stopping or \
                self.listing is None and not self.stopping or \
                self.listing is not None and self.listing.status is None:
            for key, _ in self.selector.select(timeout=0.25):
                if isinstance(key.data, Lane):
                    self.lane_ready(key.data)
                    continue
                if isinstance(key.data, Feed):
                    if not key.data.read():
                        self.selector.unregister(key.data.fd)
                        key.data.close()
                    continue
                data = os.read(key.fileobj.fileno(), 65536)
                if key.data is self.listing:
                    for line in self.listing.lines(data):
                        self.listed_line(line.rstrip("\r"))
                    if not data:
                        self.end_listing()
                    continue
                e = key.data
                for line in e.lines(data):
                    if self.verbose or not line.startswith("vishost: ") or \
                            line.startswith("vishost: error: "):
                        self.print(line)
                if not data:
                    self.end(e)
            now = time.monotonic()
            for e in list(self.running):
                # An export whose thread has ended but whose words' pipe is still held (by no
                # one, unless a child being started holds its copy) is ended all the same.
                if not e.thread.is_alive():
                    e.ended_at = e.ended_at or now
                    if now - e.ended_at > 2:
                        self.end(e)
            self.launch()
            self.close_idle()
            if now - last_draw >= 0.5:
                self.draw()
                last_draw = now
            if not self.terminal and self.listing is not None and self.listing.status is None \
                    and now - self.last_note >= LIST_NOTE_SECONDS:
                self.print(f"run-vis: reading the list: {len(self.entries)} entries so far")
                self.last_note = now
        self.erase()
        return self.finish()

    def finish(self):
        # Complete videos of a list that was not read to its end go in where nothing stands;
        # the others are as if stopped.
        for e in self.entries:
            if e.state == "complete":
                e.remake = False
                self.rename_in(e)
                if e.state == "failed" and e.status == codes.USAGE:
                    e.state = "stopped"
        if self.failed_environment is not None:
            return self.failed_environment  # it has said why
        list_status = self.listing and self.listing.status
        if not self.entries and not self.stopping and list_status not in (None, 0):
            return list_status  # nothing listed: vishost has said why
        line, tail = accounts.summary([e.state for e in self.entries], self.listed)
        run_vis.say(f"{line}, in {clock(time.monotonic() - self.start)}{tail}")
        for e in self.entries:
            if e.state == "failed":
                what = f"{e.number} ({e.path})" if e.path else f"{e.number}"
                self.print(f"run-vis: not made: entry {what}: {e.reason}")
        return accounts.exit_code([(e.state, e.status) for e in self.entries], self.stopping,
                                  self.disk_full, list_status)


def main(folder, jobs, overwrite, verbose, words, shaping):
    """The album of words (shaping: those of them that shape its videos) into folder, jobs
    exports at once (0: one for each CPU the album may run on: each keeps its CPU only partly
    busy, its start under Wine, its sound's encoding, and side by side they fill those gaps):
    its exit code."""
    album = Album(folder, jobs or len(os.sched_getaffinity(0)) or 1, overwrite, verbose, words,
                  shaping)
    children.handle(album.stop)
    if children.TABLE.stopping:
        album.stop()
    return album.run()
