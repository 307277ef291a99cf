#!/usr/bin/env python3
"""run-vis: builds vishost and runs it with the user's words, as a supervisor of the run.

    run_vis.py [AUDIO... | PLAYLIST.m3u...] [--video OUT] [vishost options...]
    run_vis.py --video-dir DIR [--jobs N] AUDIO... | PLAYLIST.m3u... [vishost options...]

Started by tools/run-vis, which gives the usage in full. The user's words go to vishost as they
are, but for run-vis's own --video OUT (an MP4, MKV or MOV it encodes from vishost's streams),
--video-dir and --jobs. Which words are options with values, and which name outputs, vishost
says (--list-options); whether the words make a run, vishost decides (--dry-run, with
--final-output OUT for the video) before anything is made or started. How the run ended is
told by the exit codes of vishost and of the encoders, never by what they print.

Every vishost of the run runs in one Wine environment, started once at the run's start (or
the one an album runs its exports in). The run and every process it starts are in a PID
namespace of their own (runvis.ownership), which the kernel ends with the run however it ends;
each child is in a session of its own. Ctrl+C, SIGINT, SIGTERM and SIGHUP end the run as a
closed window does: vishost is told in one form, SIGINT (Ctrl+C to a Windows program), the
outputs are finished, the exit code is 130.
"""
import runvis.early  # noqa: F401  (first: a stop from here on ends the run as stopped)
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import wine_session
from runvis import children, codes, encoder, files, ownership, text
from runvis.words import UsageError, Words, streams_itself

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
BUILD = os.path.join(ROOT, "build")
OUT = os.path.join(ROOT, "out")
VISHOST = os.path.join(TOOLS, "vishost")
ENCODE = [sys.executable, os.path.join(TOOLS, "encode_video.py")]
# The build's stamp rules and its quiet build (runvis/build.py), a step a stop can end.
BUILD_STEP = [sys.executable, "-S", os.path.join(TOOLS, "runvis", "build.py"), ROOT]

EXIT_USAGE, EXIT_OUTPUT, EXIT_STOPPED = codes.USAGE, codes.OUTPUT, codes.STOPPED
USAGE_END = "put `--` before a track whose name starts with a dash"
# Seconds an encoder may take to finish once vishost has ended (its last frames, a join): far
# more than it takes (under a second), so that only one that hangs is ended.
FINISH_BOUND = 120.0
# How many pieces an export of one track is split into, each drawn by a vishost of its own in a
# Wine environment of its own (vishost --from-frame); 1 exports in one piece.
PIECES_VARIABLE = "RUN_VIS_PIECES"
MAX_PIECES = 16
# Words that make a split wrong: they count frames or tracks, write outputs each piece would
# write again, or run in real time. An export with any of them is made in one piece.
UNSPLIT = ("--frames", "--from-frame", "--capture", "--every", "--sheet", "--live", "--track",
           "--progress", "--list-tracks", "--record", "--config", "--list-devices", "--help")
PLAYLISTS = (".m3u", ".m3u8", ".pls")
MIN_PIECE = 400  # frames: below this a piece's Wine environment costs more than it saves
# Frames below which an export is split only when RUN_VIS_PIECES asks: the other pieces' Wine
# environments cost about a second more than they save there (measured at 640 x 480: 1,200
# frames in two pieces took 1.14 of one piece's time, 2,400 in four 0.89).
SPLIT_FROM = 2400
PROBE_BOUND = 10.0  # seconds ffprobe may take to read a track's length
# What a piece's frames cost, for the pieces' balance (bench/split_profile.py, a 3-minute track
# in four pieces on 15 cores): a frame passed over before --from-frame 0.3 to 0.7 ms (the
# plug-in's Render and swap at the window's smallest and the sound's analysis, most of it the
# wake-ups of llvmpipe's threads, dearer on idle cores: 0.7 on a quiet machine, 0.3 on a busy
# one), a frame drawn, read back, converted and encoded 1.8 to 2.3 ms at 640 x 480 (quiet to
# busy) and about 11 at 1920 x 1080, where the machine's cores are the bound. Taken between.
# The sound's one AAC encoder takes each piece's sound after the one before it, as it comes:
# once a piece has ended, the next piece's sound kept so far, 13 ms a second of sound (0.33 ms
# a frame at 40 a second).
PASSED_MS = 0.45
DRAWN_MS_PER_PIXEL = 4.7e-6  # above a passed frame's cost
SOUND_MS_PER_SECOND = 13.3


class Stopped(Exception):
    """A stop that came before vishost started: there is nothing to finish."""


# Where this thread's words go: stderr, or for an album's export (run on a thread of the
# album's) the pipe the album reads them from; and whether a line relayed there (vishost's
# progress line) is not yet ended.
_said = threading.local()


def said_to():
    return getattr(_said, "fd", 2)


def line_open():
    return getattr(_said, "open", False)


def relay(data):
    """Writes vishost's words (or an encoder's) to stderr as they come."""
    if data:
        os.write(said_to(), data)
        _said.open = not data.endswith(b"\n")


def say(line):
    relay(f"{chr(10) if line_open() else ''}run-vis: {text.shown(line)}\n".encode())


def fail(code, message):
    say(f"error: {message}")
    sys.exit(code)


def start(command, how=children.NOTHING_TO_FINISH, **kwargs):
    """A child of the run, in the run's table of children (runvis.children)."""
    child = children.TABLE.start(command, how, **kwargs)
    child.said = kwargs.get("stderr")
    return child


class Run:
    """The run's vishost, its Wine environment, and its part of the stop: the table of children
    tells each child; before vishost has started, a stop ends the run (Stopped). An album's
    export (handlers False) is told of the stop by the album's own handler: its stop raises
    nothing into the album's thread, and the export ends as stopped when it next starts a
    child."""

    def __init__(self, handlers=True):
        self.handlers = handlers
        self.vishost = None  # once started, a stop goes through it
        self.video_asked = False  # set once the words are read; a stop may come before
        self.wine = None  # the run's Wine environment, once started
        self.closing = False  # set once all that is left is the environment's stop
        if handlers:
            children.handle(self.stop)

    @property
    def stopping(self):
        return children.TABLE.stopping

    def stop(self):
        """The supervisor's part of the stop, after the table's: a run that has not started
        vishost has nothing to finish. A child being started at that moment is told as it is
        entered, and the run stops as its start returns."""
        if not self.handlers or self.closing or self.vishost is not None or \
                children.TABLE.starting:
            return
        raise Stopped()

    def released(self):
        """vishost has ended, and no other runs: the run's Wine environment is stopped, while
        the run finishes its outputs."""
        if self.wine is not None:
            self.wine.close()

    def environment(self, env):
        """env with the run's Wine environment named in it: the one this run was started in,
        else its own, started where none is or where the one started is for another display
        (DISPLAY given or left out)."""
        if wine_session.inherited():
            return env
        private = "DISPLAY" not in env
        if self.wine is not None and self.wine.private != private:
            self.wine.wait()
            self.wine = None
        if self.wine is None:
            self.wine = wine_session.Environment(env)
        if self.wine.ready() is None:
            self.wine.wait()
            sys.exit(self.wine.process.returncode or 1)  # wine-env has said why
        return self.wine.named(env)

    def launch(self, command, **kwargs):
        """Starts the run's vishost, which the stop reaches as SIGINT (also one that comes while
        it starts)."""
        if self.stopping:
            raise Stopped()
        self.vishost = start(command, children.FINISHES, ours=True, **kwargs)
        return self.vishost

    def last_steps(self):
        """From here on what is left of the export is short: a stop no longer ends it (an
        album's export lets the album's handlers be)."""
        if self.handlers:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    def prepare(self, command, **kwargs):
        """Runs a step before vishost's run (the build, a check), which a stop kills; returns
        its exit code."""
        if self.stopping:
            raise Stopped()
        code = children.TABLE.wait(start(command, **kwargs))
        if self.stopping:
            raise Stopped()
        return code

    def output_of(self, command, **kwargs):
        if self.stopping:
            raise Stopped()
        child = start(command, stdout=subprocess.PIPE, **kwargs)
        try:
            data = child.stdout.read()
        finally:
            child.stdout.close()
        code = children.TABLE.wait(child)
        if self.stopping:
            raise Stopped()
        return code, data


def album_export(run, words, video, env, overwrite, verbose, said):
    """export() for an album, on a thread of its own, its words written to the descriptor said
    (closed at its end, which tells the album that the export has ended): its exit code.

    NOTE: a child's parent-death signal (runvis.children.bound, where no PID namespace owns the
    run) comes when the thread that started it ends, not the process: the export waits for
    each of its children before its thread ends, so none is ended early."""
    _said.fd = said
    try:
        try:
            return export(run, words, video, env, overwrite, verbose, None)
        except Stopped:
            say("stopped before the first frame; no video written")
            return EXIT_STOPPED
        except SystemExit as e:
            return e.code if isinstance(e.code, int) else 1
    finally:
        os.close(said)


def vishost_env():
    env = dict(os.environ)
    env["VISHOST_COMMAND"] = "run-vis"
    env["VISHOST_BUILT"] = "1"
    if sys.stderr.isatty():
        try:
            columns = os.get_terminal_size(2).columns
        except OSError:
            columns = 0
        # A terminal that gives no size (a pseudo-terminal never sized) is taken as 80 wide.
        env["VISHOST_TERMINAL_COLUMNS"] = str(columns or 80)
    return env


def build_is_current(run):
    """Whether the build has nothing to do (neither the set-up nor the build would run), as its
    stamp (build_quietly's, for these two targets) says: a look at files alone, which uses
    nothing the set-up installs."""
    return run.prepare(BUILD_STEP + ["stands", "quadspin", "vishost"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL) == 0


def build(run):
    """quadspin.dll and vishost, built where missing or stale; the build's words on stderr."""
    if os.environ.get("VISHOST_BUILT"):
        return
    if run.prepare(BUILD_STEP + ["quietly", "quadspin", "vishost"], stdin=subprocess.DEVNULL,
                   stdout=2) != 0:
        fail(1, "building vishost failed")


def option_table(run, env):
    """vishost's options as {NAME: (ARG, ROLE)}, from `vishost --list-options`; kept in the
    build folder beside the vishost.exe it came from, and asked again when that changes."""
    exe = os.path.join(BUILD, "bin", "vishost.exe")
    try:
        st = os.stat(exe)
        key = f"{st.st_mtime_ns} {st.st_size}\n"
    except OSError:
        key = None
    cache = os.path.join(BUILD, "vishost-options.tsv")
    text = None
    if key:
        try:
            with open(cache, encoding="utf-8") as f:
                if f.readline() == key:
                    text = f.read()
        except OSError:
            pass
    if text is None:
        # In the environment started for the run, whichever display it has.
        if run.wine is not None and run.wine.ready():
            env = run.wine.named(env)
        code, data = run.output_of([VISHOST, "--list-options"], stdin=subprocess.DEVNULL,
                                   env=env)
        if code != 0:
            sys.exit(code)
        text = data.decode("utf-8", "replace")
        if key:
            try:
                fd, partial = tempfile.mkstemp(dir=BUILD, prefix=".vishost-options.")
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    f.write(key + text)
                os.replace(partial, cache)
            except OSError:
                pass  # asked again next time
    table = {}
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) == 3:
            table[fields[0]] = (fields[1], fields[2])
    return table


def read_words(argv, table):
    try:
        return Words(argv, table)
    except UsageError as e:
        fail(EXIT_USAGE, str(e))


def display_answers():
    if not os.environ.get("DISPLAY"):
        return False
    try:
        return subprocess.run(["xdpyinfo"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def fresh_folder():
    """A folder under out/ that no other run has: run-YYYYMMDD-HHMMSS, and -2 and on."""
    stem = os.path.join(OUT, time.strftime("run-%Y%m%d-%H%M%S"))
    n = 1
    while True:
        path = stem if n == 1 else f"{stem}-{n}"
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            n += 1


def dry_run(run, words, env):
    code = run.prepare([VISHOST, "--dry-run", *words], stdin=subprocess.DEVNULL,
                       stdout=said_to(), stderr=said_to(), env=env)
    if code != 0:
        if run.stopping:
            raise Stopped()  # an album's export, its dry run ended by the album's stop
        sys.exit(code)


def play(run, words, env):
    """vishost with the user's terminal: its output is the user's."""
    vishost = run.launch([VISHOST, *words], stdin=subprocess.DEVNULL, env=env)
    code = children.TABLE.wait(vishost)
    run.released()
    return codes.after_stop(code, run.stopping)


def pidfd(process):
    return os.pidfd_open(process.pid)


def export(run, words, video, env, overwrite, verbose, record, starts=None):
    """vishost's frames as a stream into the picture's encoder, and its sound into the sound's
    (or, with --record, into that WAV), both encoded beside VIDEO (where a full disk is met at
    once) and joined into it when complete. An encoder that fails ends the run at once, with its
    own line alone."""
    folder = os.path.dirname(os.path.abspath(video))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(video)}.", suffix=".tmp", dir=folder)
    except OSError as e:
        fail(EXIT_OUTPUT, f"cannot write beside {video}: {e.strerror}")
    # The sound's pipe, which takes no room, in a folder of run-vis's own: vishost opens it by
    # its Windows name, which any folder here has.
    pipes = tempfile.mkdtemp(prefix="run-vis.", dir=BUILD)
    # Removed by the run's sweeper should the run end before it could remove them itself.
    for folder in (work, pipes):
        ownership.sweep(folder)
    try:
        return encode(run, words, video, work, pipes, env, overwrite, verbose, record, starts)
    finally:
        for folder in (work, pipes):
            shutil.rmtree(folder, ignore_errors=True)
            ownership.sweep(folder, made=False)


def pieces_wanted():
    """The export's pieces: RUN_VIS_PIECES, else one for every three cores, four at most (each
    piece's vishost draws on four llvmpipe threads, its x264 on a few more)."""
    value = os.environ.get(PIECES_VARIABLE)
    if value is None:
        return max(1, min(4, len(os.sched_getaffinity(0)) // 3))
    if value.isdigit() and len(value) <= 2 and 1 <= int(value) <= MAX_PIECES:
        return int(value)
    fail(EXIT_USAGE, f"{PIECES_VARIABLE} needs a whole number from 1 to {MAX_PIECES}, "
                     f"not {text.shown(value)}")


def track_seconds(track):
    """The track's length by ffprobe, or None. Only the pieces' balance hangs on it: the last
    piece draws to the track's end, whatever its length."""
    child = start(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                   "csv=p=0", "-i", "file:" + os.path.abspath(track)],
                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = child.communicate(timeout=PROBE_BOUND)
    except subprocess.TimeoutExpired:
        out = b""
    children.TABLE.wait(child, within=0)
    try:
        seconds = float(out.decode().strip())
    except ValueError:
        return None
    return seconds if seconds > 0 and seconds < 1e7 else None


def split_starts(words, demo):
    """The first frame of each piece of an export of these words, or None where it is made in
    one piece: a split needs one track (not a playlist), none of UNSPLIT, and frames enough."""
    k = pieces_wanted()
    if k < 2 or wine_session.inherited() or any(words.given(n) for n in UNSPLIT):
        return None
    tracks = words.tracks or [demo]
    if len(tracks) != 1 or os.path.splitext(tracks[0])[1].lower() in PLAYLISTS:
        return None
    seconds = track_seconds(tracks[0])
    if seconds is None:
        return None
    try:
        # The module's own rate is vishost's to know: 40 a second stands in for it, for the
        # pieces' balance alone.
        fps = float(words.values.get("--fps", 40))
        if "--seconds" in words.values:
            seconds = min(seconds, float(words.values["--seconds"]))
    except ValueError:
        return None  # vishost's dry run says what is wrong
    frames = int(seconds * fps)
    if frames < SPLIT_FROM and os.environ.get(PIECES_VARIABLE) is None:
        return None
    k = min(k, frames // MIN_PIECE)
    pixels = picture_pixels(words.values.get("--size"))
    if os.environ.get(PIECES_VARIABLE) is None:
        # The default's pieces each draw MIN_PIECE frames at least, the last (the shortest) too.
        while k > 1 and frames - balanced_starts(frames, k, pixels, fps)[-1] < MIN_PIECE:
            k -= 1
    return balanced_starts(frames, k, pixels, fps) if k > 1 else None


def piece_threads(k):
    """The threads of a piece's x264, one of k side by side: its share of the cores (x264's own
    choice for each, one and a half threads a core, costs 10 to 20 % more CPU time for no gain:
    four on 400 frames at 1920 x 1080, 27.2 to 31.1 CPU seconds against 24.5 to 24.7 with four
    threads each)."""
    cores = len(os.sched_getaffinity(0))
    return max(2, min(64, -(-cores // k)))


def picture_pixels(size):
    """The pixels of --size's WxH (vishost's default where none is given, or where it reads
    otherwise: vishost's dry run says what is wrong)."""
    width, _, height = (size or "").lower().partition("x")
    if width.isdigit() and height.isdigit() and len(width) < 6 and len(height) < 6:
        return max(1, int(width) * int(height))
    return 640 * 480


def balanced_starts(frames, k, pixels, fps):
    """The first frame of each of k pieces of frames, so that the export ends soonest: each
    piece ends after the one before it by the time the sound's encoder takes for its sound (the
    encoder then keeps up, and ends with the last piece), and passes over that piece's frames
    more than it before its first, at a fraction of a drawn frame's cost each. So each piece
    draws (drawn - passed) / (drawn - sound) of the one before it's frames (the last draws to
    the end)."""
    drawn = PASSED_MS + DRAWN_MS_PER_PIXEL * pixels
    sound = SOUND_MS_PER_SECOND / fps
    # Where the sound costs as much as a drawn frame (a low rate, a small picture), its
    # encoder is the bound whatever the balance: the pieces' sizes stay within a quarter.
    keep = (drawn - PASSED_MS) / (drawn - sound) if drawn - sound > 0 else 1.25
    keep = min(1.25, max(0.75, keep))
    weights = [keep ** i for i in range(k)]
    starts, at = [0], 0.0
    for weight in weights[:-1]:
        at += frames * weight / sum(weights)
        starts.append(min(frames - (k - len(starts)), max(starts[-1] + 1, round(at))))
    return starts


def encode(run, words, video, work, pipes, env, overwrite, verbose, record, starts=None):
    loud = ["--verbose"] if verbose else []
    # The video as it is encoded (with --record, its picture alone, joined with the WAV after).
    picture = os.path.join(work, "picture.mp4")
    own_sound = record is None
    if own_sound:
        record = os.path.join(pipes, "sound.wav")
    own = ["--video", "-", "--record", record, "--final-output", video]
    # NOTE: Mesa's llvmpipe draws on a thread per core, which beside x264's threads only compete
    # with them. Four draw a single export fastest (run-vis --video of a 60 s track, rounds
    # alternating, on a loaded 15-core machine: 4.9 times real time with four at 640 x 480
    # against 4.5 with two, 4.4 with one and 4.3 with one per core; 3.6 against 3.2, 2.6 and
    # 3.6 at 1280 x 720; 1.3 against 1.0, 1.1 and 1.1 at 1920 x 1080). An album's exports, side
    # by side, keep to the two it gives them.
    env = dict(env)
    env.setdefault("LP_NUM_THREADS", "4")
    dry_run(run, [*own, *words], env)
    fmt = encoder.CONTAINERS.get(os.path.splitext(video)[1].lower())
    if fmt is None:
        fail(EXIT_USAGE, f"--video {video}: name an .mp4, .mkv or .mov file (H.264 and AAC), "
                         "or .y4m or - for vishost's own stream")
    if own_sound and starts:
        return encode_pieces(run, words, video, work, pipes, env, overwrite, verbose, fmt,
                             starts)
    held = []  # pipe ends run-vis keeps so that an encoder's end is seen here first
    encoders = []
    stream_r, stream_w = os.pipe()
    held.append(os.dup(stream_r))
    sound_keep = []
    if own_sound:
        os.mkfifo(record)
        # Both ends held here: the encoder sees no end before vishost has opened and closed
        # the pipe (or never opened it), and vishost sees no broken pipe before run-vis has
        # seen the encoder fail.
        held.append(os.open(record, os.O_RDONLY | os.O_NONBLOCK))
        sound_keep.append(os.open(record, os.O_WRONLY | os.O_NONBLOCK))
        # One ffmpeg for the picture and the sound: nothing to join after.
        encoders.append(start([*ENCODE, "video", picture, record, "--format", fmt, *loud],
                              children.ENDS_AFTER, stdin=stream_r,
                              stderr=tempfile.TemporaryFile()))
    else:
        encoders.append(start([*ENCODE, "picture", picture, *loud], children.ENDS_AFTER,
                              stdin=stream_r, stderr=tempfile.TemporaryFile()))
    os.close(stream_r)
    report_r, report_w = os.pipe()
    command = [VISHOST, *own, *words]
    run.launch(command, stdin=subprocess.DEVNULL, stdout=stream_w, stderr=report_w, env=env)
    os.close(stream_w)
    os.close(report_w)

    selector = selectors.DefaultSelector()
    selector.register(report_r, selectors.EVENT_READ, "report")
    selector.register(pidfd(run.vishost), selectors.EVENT_READ, run.vishost)
    for e in encoders:
        selector.register(pidfd(e), selectors.EVENT_READ, e)
    # The encoders' words: with --verbose all as they come, else only those of the one that
    # failed first (its one line; the other's are about the same end).
    said = {e: b"" for e in encoders}

    def heard(e):
        # Its stream has ended, or it has: what is left is its last frames.
        finish_encoder(e, video)
        e.said.seek(0)
        data = e.said.read()
        e.said.close()
        if verbose:
            relay(b"\n" * (line_open() and bool(data)) + data)
        else:
            said[e] = data

    failed = None  # the encoder that failed first, while vishost ran
    status = None
    report_open = True
    report_deadline = None
    while report_open or status is None:
        timeout = None if report_deadline is None else max(0, report_deadline - time.monotonic())
        events = selector.select(timeout)
        if not events and report_deadline is not None:
            break  # vishost has ended; what still holds its stderr is not its
        for key, _ in events:
            if key.data == "report":
                report_open = relay_report(selector, report_r, failed is not None)
            else:
                process = key.data
                selector.unregister(key.fileobj)
                os.close(key.fd)
                if process is not run.vishost:
                    heard(process)
                code = children.TABLE.wait(process)
                if process is run.vishost:
                    run.released()
                    status = codes.after_stop(code, run.stopping)
                    report_deadline = time.monotonic() + 2
                elif code != 0 and failed is None and status is None:
                    # vishost's words about the broken pipe would be a second line for one
                    # failure: they are not shown, then vishost is let go.
                    failed = process
                    relay(b"\n" * line_open() + said[process])
                    for fd in held:
                        os.close(fd)
                    held = []
                    run.vishost.send_signal(signal.SIGINT)
    os.close(report_r)
    for fd in held + sound_keep:
        os.close(fd)
    # Said where the encoders take a while: a stream stopped before its first frame leaves them
    # nothing to finish, and then no video is written.
    if status in (0, EXIT_STOPPED) and failed is None and not settled(encoders, 0.5):
        say(f"finishing {video}: its last frames" + (", then the join with its sound"
                                                     if not own_sound else ""))
    for e in encoders:
        if e.returncode is None:
            heard(e)
    if status not in (0, EXIT_STOPPED) and failed is None:
        return status  # vishost has said why
    if failed is None:
        failed = next((e for e in encoders if e.returncode), None)
        if failed is not None:
            relay(b"\n" * line_open() + said[failed])
    if failed is not None:
        return EXIT_OUTPUT  # the encoder has said why
    if status == EXIT_STOPPED and not os.path.exists(picture):
        say("stopped before the first frame; no video written")
        return EXIT_STOPPED
    run.last_steps()
    if own_sound:
        place_video(picture, video, overwrite)
    else:
        mux = [*ENCODE, "mux", picture, record, video, "--format", fmt, *loud]
        if overwrite:
            mux.append("--overwrite")
        joined = children.TABLE.wait(start(mux, children.ENDS_AFTER, stdin=subprocess.DEVNULL,
                                           stderr=said_to()), within=FINISH_BOUND)
        if joined != 0:
            return joined
    say(f"wrote {video}")
    return status


def settled(processes, seconds):
    """Whether every one of processes has ended within seconds."""
    end = time.monotonic() + seconds
    for process in processes:
        try:
            process.wait(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
    return True


def encode_pieces(run, words, video, work, pipes, env, overwrite, verbose, fmt, starts):
    """The export split into pieces drawn at once: piece i is a vishost in a Wine environment of
    its own that draws frames starts[i] to starts[i + 1] (the last to the end) into an x264 of
    its own; their sounds, joined end to end, go to one AAC encoder as they come. The pieces'
    pictures and the sound are joined, copied, into VIDEO. A stop ends every piece: the video
    holds the pieces up to the first one cut short, the sound cut where their picture ends."""
    loud = ["--verbose"] if verbose else []
    k = len(starts)
    # The run's environment draws the first piece; one more is started for each other piece,
    # all at once. Each is closed once its piece has ended.
    extra = [wine_session.Environment(env) for _ in range(k - 1)]
    try:
        envs = [env]
        for e in extra:
            if e.ready() is None:
                e.wait()
                sys.exit(e.process.returncode or 1)  # wine-env has said why
            envs.append(e.named(env))
        return draw_pieces(run, words, video, work, pipes, envs, overwrite, verbose, fmt,
                           starts, [run.released] + [e.close for e in extra], loud)
    finally:
        for e in extra:
            e.wait()


def draw_pieces(run, words, video, work, pipes, envs, overwrite, verbose, fmt, starts,
                release, loud):
    k = len(starts)
    pictures = [os.path.join(work, f"piece{i}.mp4") for i in range(k)]
    sounds = [os.path.join(pipes, f"sound{i}.wav") for i in range(k)]
    # Both ends of each sound's pipe held here until its piece has ended: the encoder sees no
    # end before the piece has opened and closed it, and the piece no broken pipe before
    # run-vis has seen the encoder fail (then the reading ends are closed, and it has one).
    held = []
    keep = []
    for path in sounds:
        os.mkfifo(path)
        held.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        keep.append(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    sound = os.path.join(work, "sound.m4a")
    encoders = [start([*ENCODE, "sound", sound, work, *sounds, *loud], children.ENDS_AFTER,
                      stdin=subprocess.DEVNULL, stderr=tempfile.TemporaryFile())]
    streams = []
    for i in range(k):
        r, w = os.pipe()
        encoders.append(start([*ENCODE, "picture", pictures[i], "--threads", str(piece_threads(k)),
                               *loud], children.ENDS_AFTER, stdin=r,
                              stderr=tempfile.TemporaryFile()))
        os.close(r)
        streams.append(w)
    report_r, report_w = os.pipe()
    pieces = []
    for i in range(k):
        part = ["--from-frame", str(starts[i])]
        if i + 1 < k:
            part += ["--frames", str(starts[i + 1] - starts[i])]
        command = [VISHOST, "--video", "-", "--record", sounds[i], "--final-output", video,
                   *part, *words]
        # The first piece's words are relayed as they come; the others' kept, for a failure.
        how = dict(stdin=subprocess.DEVNULL, stdout=streams[i], env=envs[i],
                   stderr=report_w if i == 0 else tempfile.TemporaryFile())
        pieces.append(run.launch(command, **how) if i == 0 else
                      start(command, children.FINISHES, **how))
        pieces[-1].said = None if i == 0 else how["stderr"]
        os.close(streams[i])
    os.close(report_w)

    selector = selectors.DefaultSelector()
    selector.register(report_r, selectors.EVENT_READ, "report")
    for p in pieces + encoders:
        selector.register(pidfd(p), selectors.EVENT_READ, p)
    status = {}  # piece -> its exit code, once ended
    failed = None  # the encoder that failed first, while pieces ran
    report_open = True
    deadline = None
    while report_open or len(status) < k:
        timeout = None if deadline is None or not report_open else \
            max(0, deadline - time.monotonic())
        events = selector.select(timeout)
        if not events and deadline is not None and report_open:
            # The first piece has ended; what still holds its stderr is not its.
            report_open = False
            selector.unregister(report_r)
            continue
        for key, _ in events:
            if key.data == "report":
                report_open = relay_report(selector, report_r, failed is not None)
                continue
            process = key.data
            selector.unregister(key.fileobj)
            os.close(key.fd)
            if process in pieces:
                i = pieces.index(process)
                status[i] = codes.after_stop(children.TABLE.wait(process), run.stopping)
                release[i]()
                for fds in (held, keep):
                    if fds[i] is not None:
                        os.close(fds[i])  # its sound's end reaches the encoder
                        fds[i] = None
                if i == 0:
                    deadline = time.monotonic() + 2
            elif children.TABLE.wait(process, within=FINISH_BOUND) != 0 and failed is None \
                    and len(status) < k:
                failed = process
                for i, fd in enumerate(held):
                    if fd is not None:
                        os.close(fd)
                        held[i] = None
                for p in pieces:
                    if p.poll() is None:
                        p.send_signal(signal.SIGINT)
    os.close(report_r)
    for fd in held + keep:
        if fd is not None:
            os.close(fd)
    for e in encoders:
        if e.returncode is None:
            finish_encoder(e, video)
    if failed is None:
        failed = next((e for e in encoders if e.returncode), None)
    codes_in_order = [status.get(i) for i in range(k)]
    # A piece that failed of itself (not stopped, not for an encoder that failed) says why.
    broken = next((i for i, c in enumerate(codes_in_order) if c not in (0, EXIT_STOPPED)), None)
    if broken is not None and failed is None:
        if pieces[broken].said is not None:
            pieces[broken].said.seek(0)
            relay(b"\n" * line_open() + pieces[broken].said.read())
        return codes_in_order[broken]
    if failed is not None:
        failed.said.seek(0)
        relay(b"\n" * line_open() + failed.said.read())
        return EXIT_OUTPUT  # the encoder has said why
    # The pieces up to the first one cut short (a stop), those with frames.
    joined = []
    for i, code in enumerate(codes_in_order):
        if os.path.exists(pictures[i]):
            joined.append(i)
        if code != 0:
            break
    stopped = EXIT_STOPPED in codes_in_order
    if not joined:
        say("stopped before the first frame; no video written")
        return EXIT_STOPPED
    which = f"its {k}" if len(joined) == k else f"{len(joined)} of its {k}"
    say(f"finishing {video}: joining {which} pieces, drawn at once (vishost's lines above are "
        "the first piece's)")
    run.last_steps()
    listing = os.path.join(work, "pieces.txt")
    with open(listing, "w", encoding="ascii") as f:
        f.writelines(f"file 'piece{i}.mp4'\n" for i in joined)  # beside the list, by name
    partial = os.path.join(work, "video")
    index_first = ["-movflags", "+faststart"] if fmt in encoder.INDEX_FIRST else []
    join = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info" if verbose else "error",
            "-y", "-f", "concat", "-i", listing, "-i", sound, "-map", "0:v", "-map", "1:a",
            "-c", "copy", *(["-shortest"] if stopped else []), "-map_metadata", "-1",
            *index_first, "-f", fmt, partial]
    errors = tempfile.TemporaryFile()
    if children.TABLE.wait(start(join, children.ENDS_AFTER, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=errors),
                           within=FINISH_BOUND) != 0:
        errors.seek(0)
        lines = errors.read().decode(errors="replace").strip().splitlines()
        fail(EXIT_OUTPUT, "joining the pieces failed: " + (lines[-1] if lines else "ffmpeg"))
    place_video(partial, video, overwrite)
    say(f"wrote {video}")
    return EXIT_STOPPED if stopped else 0


def relay_report(selector, fd, quiet):
    """Relays what vishost said on fd, unless quiet; False once its stderr has ended."""
    data = os.read(fd, 65536)
    if not data:
        selector.unregister(fd)
        return False
    if not quiet:
        relay(data)
    return True


def finish_encoder(e, video):
    """Waits for the encoder e to finish VIDEO, for at most FINISH_BOUND; one that had to be
    ended says so among its words."""
    if children.TABLE.wait(e, within=FINISH_BOUND) == -signal.SIGKILL:
        e.said.seek(0, 2)
        e.said.write(f"run-vis: error: the encoder had not finished {text.shown(video)} "
                     "when its time was up, and was ended\n".encode())


def place_video(partial, video, overwrite):
    try:
        files.place(partial, video, overwrite)
    except FileExistsError:
        fail(EXIT_OUTPUT, f"{video} appeared while the video was made; it is left as it was")
    except OSError as e:
        fail(EXIT_OUTPUT, f"cannot write {video}: {e.strerror}")


def usage(run, env):
    with open(os.path.join(TOOLS, "run-vis"), encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    for line in lines:
        if not line.startswith("#"):
            break
        print(line[2:] if line.startswith("# ") else line[1:])
    print(flush=True)
    sys.exit(run.prepare([VISHOST, "--help"], stdin=subprocess.DEVNULL, env=env))


def main(argv):
    ownership.own("--verbose" in argv, say)
    run = Run()
    try:
        return supervise(run, argv)
    except Stopped:
        if run.video_asked:
            say("stopped before the first frame; no video written")
        return EXIT_STOPPED
    finally:
        run.closing = True
        if run.wine is not None:
            run.wine.wait()


def exports(argv):
    """Whether the words, as they look before vishost's table reads them, ask for a video that
    run-vis encodes (on a private display)."""
    for i, w in enumerate(argv):
        value = w[len("--video="):] if w.startswith("--video=") else \
            argv[i + 1] if w == "--video" and i + 1 < len(argv) else None
        if value is not None and not streams_itself(value):
            return True
    return False


def supervise(run, argv):
    run.video_asked = any(w == "--video" or w.startswith("--video=") for w in argv)
    env = vishost_env()
    # Nothing the set-up installs (Xvfb, Wine, ffmpeg) is started before it has run: a build
    # with anything to do (the set-up first) comes before the run's Wine environment. Where it
    # has nothing to do, the environment starts at once, beside what the run reads first.
    if not build_is_current(run):
        say("building quadspin.dll and vishost (the first time, tools/setup installs what they "
            "need first: a minute or more)")
        build(run)
    if "--video-dir" not in argv and not any(w.startswith("--video-dir=") for w in argv):
        # An album starts its own environments.
        first = dict(env)
        if exports(argv):
            first.pop("DISPLAY", None)
        run.wine = None if wine_session.inherited() else wine_session.Environment(first)
    words = read_words(argv, option_table(run, env))
    run.video_asked = words.video is not None
    if "--help" in words.flags or "-h" in words.flags:
        usage(run, run.environment(env))
    os.makedirs(OUT, exist_ok=True)
    demo = os.path.join(OUT, "demo.wav")
    if not os.path.isfile(demo):
        say(f"making the demo track {demo}")
        if run.prepare([sys.executable, os.path.join(TOOLS, "make_demo_track.py"), demo],
                       stdin=subprocess.DEVNULL, stdout=2) != 0:
            fail(1, f"making the demo track {demo} failed")
    defaults = ["--default-track", demo]
    overwrite = "--overwrite" in words.flags
    verbose = "--verbose" in words.flags

    if words.video_dir is not None:
        refusal = words.album_refusal()
        if refusal:
            fail(EXIT_USAGE, refusal)
        # The album's own look-ups and its exports need no build of their own, and their usage
        # hints name run-vis. It starts its own Wine environments.
        if run.wine is not None:
            run.wine.wait()
            run.wine = None
        os.environ.update(VISHOST_BUILT="1", VISHOST_COMMAND="run-vis")
        os.execv(sys.executable, [sys.executable, os.path.join(TOOLS, "album.py"),
                                  words.video_dir, str(int(words.jobs)), str(int(overwrite)),
                                  str(int(verbose)), "--", *defaults, *words.passed])
    if words.jobs != "0":
        fail(EXIT_USAGE, "--jobs is for an album (--video-dir DIR)")

    if words.video is not None:
        folder = os.path.dirname(words.video) or "."
        if not os.path.isdir(folder):
            fail(EXIT_OUTPUT, f"cannot write {words.video}: there is no folder {folder}")
        env.pop("DISPLAY", None)  # every frame, as fast as it draws, on a private display
        starts = split_starts(words, demo)
        return export(run, [*defaults, *words.passed], words.video, run.environment(env),
                      overwrite, verbose, words.values.get("--record"), starts)

    folder = None
    if not words.outputs:
        # A run that names no output of its own writes its frames and sheet into a folder of
        # its own, so that runs side by side, and the runs before, are left alone.
        folder = fresh_folder()
        defaults += ["--capture", os.path.join(folder, "frames"), "--every", "20",
                     "--sheet", os.path.join(folder, "sheet.png")]
    headless = "--live" not in words.flags and not display_answers()
    if headless:
        defaults += ["--frames", "1000000000", "--fps", "40", "--mute"]
    env = run.environment(env)
    try:
        dry_run(run, [*defaults, *words.passed], env)
        if headless:
            say("no display; rendering on a private Xvfb")
        return play(run, [*defaults, *words.passed], env)
    finally:
        if folder:
            try:
                os.rmdir(folder)  # left empty: a run refused, stopped early, or one that lists
            except OSError:
                pass  # it holds what the run wrote (vishost's last lines name it)

if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(EXIT_STOPPED)  # a Ctrl+C in the moment before the run's handling took over
