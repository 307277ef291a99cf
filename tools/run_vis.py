#!/usr/bin/env python3
"""run-vis's supervisor: builds vishost and runs it with the user's words (tools/run-vis gives
the usage), a video's encoders in-process (runvis.encoder), an album's exports on threads
(album.py). The words go to vishost as they are but for run-vis's own (--video OUT, which it
encodes, --video-dir, --jobs); vishost's --list-options tells which take values, its --dry-run
whether they make a run. How a run ended is told by exit codes, never by what is printed. The
run is in a PID namespace of its own (runvis.ownership), its children in one table
(runvis.children): a stop reaches vishost as SIGINT, which ends it as a closed window does.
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

if __name__ == "__main__":
    sys.modules["run_vis"] = sys.modules["__main__"]  # album.py's import finds this one

import wine_session
from runvis import children, codes, encoder, files, ownership, text, wine
from runvis.vishost import columns
from runvis.words import UsageError, Words, streams_itself

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
BUILD = os.path.join(ROOT, "build")
OUT = os.path.join(ROOT, "out")
VISHOST = os.path.join(TOOLS, "vishost")
# The build's stamp rules and its quiet build (runvis/build.py), a step a stop can end.
BUILD_STEP = [sys.executable, "-S", os.path.join(TOOLS, "runvis", "build.py"), ROOT]

EXIT_USAGE, EXIT_OUTPUT, EXIT_STOPPED = codes.USAGE, codes.OUTPUT, codes.STOPPED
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
# What a piece's frames cost, for the pieces' balance (bench/split_profile.py, a 3-minute track in
# four pieces on 15 cores, the default then): a frame passed over before --from-frame 0.3 to 0.7
# ms (the plug-in's Render and swap at the window's smallest and the sound's analysis, most of it
# the wake-ups of llvmpipe's threads, dearer on idle cores: 0.7 on a quiet machine, 0.3 on a busy
# one), a frame drawn, read back, converted and encoded 1.8 to 2.3 ms at 640 x 480 (quiet to busy)
# and about 11 at 1920 x 1080, where the machine's cores are the bound. Taken between. Each piece
# ends after the one before it by 13 ms a second of its sound (0.33 ms a frame at 40 a second):
# once the time the pieces' joined sound took to encode, now a stagger kept because it measured
# better than none. The sound is no piece's since (a vishost of its own writes it, and its encoder
# ends seconds before the pieces), but with the pieces ending together (this term left out) a
# 3-minute export at 640 x 480 took 1.01 of the time (7 pairs, load 14-24) and a 1-minute one at
# 1280 x 720, split in 4 pieces for 5, 1.09 (8 pairs, load 33-69).
PASSED_MS = 0.45
DRAWN_MS_PER_PIXEL = 4.7e-6  # above a passed frame's cost
SOUND_MS_PER_SECOND = 13.3
# A piece that passes over many frames draws on its render thread alone (LP_NUM_THREADS=0), so
# that a passed frame wakes no llvmpipe thread: vishost passing 7,000 frames of a 3-minute track
# at 640 x 480 (rounds alternating) took 0.31 ms a frame against 0.44 with four threads, and in
# seven pieces at once 0.26 to 0.34 ms against 0.62 to 0.72; a frame drawn alone cost 0.2 ms more
# at 640 x 480 and 1.9 at 1920 x 1080 on their own, 0.5 to 0.6 ms more at 640 x 480 in the seven.
ALONE_SAVES_MS = 0.3
ALONE_MS_PER_PIXEL = 1.5e-6
# The first piece draws in the run's own environment, ready after the dry run, and starts then.
# Measured when the others' environments started after the dry run (ready 0.5 to 0.7 s later);
# they start beside the run's own now and are ready with it, but the sizes this gives took no
# longer than none (a 3-minute export at 640 x 480: 4.50 s against 4.63, one run each).
HEAD_START_MS = 500.0


class Stopped(Exception):
    """A stop that came before vishost started: there is nothing to finish."""


# Where this thread's words go: stderr, or for an album's export (on a thread of the album's)
# the pipe the album reads; and whether a line relayed there (vishost's progress) is open.
_said = threading.local()


def said_to():
    return getattr(_said, "fd", 2)


def write(data, fd=None):
    """data to fd (this thread's words), which may have gone (a terminal closed, a reader that
    ended): the run goes on without it."""
    try:
        encoder.write_all(said_to() if fd is None else fd, data)
    except OSError:
        pass


def relay(data, own_line=False):
    """Words (vishost's, an encoder's) as they come; own_line: on a line of their own."""
    if data:
        write(b"\n" * (own_line and getattr(_said, "open", False)) + data)
        _said.open = not data.endswith(b"\n")


def say(line):
    relay(f"run-vis: {text.shown(line)}\n".encode(), own_line=True)


def fail(code, message):
    say(f"error: {message}")
    sys.exit(code)


def start(command, how=children.NOTHING_TO_FINISH, **kwargs):
    child = children.TABLE.start(command, how, **kwargs)
    child.said = kwargs.get("stderr")
    return child


class Run:
    """The run's vishost, its Wine environment, and its part of the stop: before vishost has
    started, a stop ends the run (Stopped). An album's export (handlers False) is told by the
    album's handler: it raises nothing into the album's thread, and the export ends as stopped
    when it next starts a child."""

    def __init__(self, handlers=True):
        self.handlers = handlers
        self.vishost = None  # once started, a stop goes through it
        self.video_asked = False
        self.wine = None
        self.closing = False  # set once all that is left is the environment's stop
        if handlers:
            children.handle(self.stop)

    @property
    def stopping(self):
        return children.TABLE.stopping

    def stop(self):
        """After the table's stop: a child being started is told as it is entered, and the run
        stops as its start returns."""
        if not self.closing and self.vishost is None and not children.TABLE.starting:
            raise Stopped()

    def released(self):
        """vishost has ended: the run's Wine environment is stopped while the outputs finish."""
        if self.wine is not None:
            self.wine.close()

    def environment(self, env):
        """env with the run's Wine environment named in it: the one this run was started in,
        else its own, started again where the one started is for another display."""
        if wine_session.inherited():
            return env
        private = "DISPLAY" not in env
        if self.wine is not None and self.wine.private != private:
            self.wine.wait()
            self.wine = None
        if self.wine is None:
            self.wine = wine_session.Environment(env)
        return ready(self.wine, env)

    def launch(self, command, **kwargs):
        self.check()
        self.vishost = start(command, children.FINISHES, ours=True, **kwargs)
        return self.vishost

    def check(self):
        if self.stopping:
            raise Stopped()

    def last_steps(self):
        """What is left is short: a stop no longer ends it (an album's thread cannot)."""
        if self.handlers:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    def prepare(self, command, **kwargs):
        """A step before vishost's run (the build, a check), which a stop kills: its exit code,
        and its output where stdout is a pipe."""
        self.check()
        child = start(command, **kwargs)
        data = None
        if child.stdout is not None:
            with child.stdout:
                data = child.stdout.read()
        code = children.TABLE.wait(child)
        self.check()
        return code if data is None else (code, data)


def ready(wine, env):
    if wine.ready() is None:
        wine.wait()
        sys.exit(wine.process.returncode or 1)  # wine-env has said why
    return wine.named(env)


def album_export(run, words, video, env, overwrite, verbose, said):
    """export() for an album, on a thread of its own, into VIDEO (which the album places), its
    words written to the descriptor said (closed at its end, which tells the album): its exit
    code."""
    _said.fd = said
    try:
        return export(run, words, video, env, overwrite, verbose, None, place=False)
    except Stopped:
        say("stopped before the first frame; no video written")
        return EXIT_STOPPED
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 1
    finally:
        os.close(said)


def vishost_env():
    env = dict(os.environ, VISHOST_COMMAND="run-vis", VISHOST_BUILT="1")
    if sys.stderr.isatty():
        env["VISHOST_TERMINAL_COLUMNS"] = str(columns())
    return env


def build(run):
    """quadspin.dll and vishost, built where missing or stale (the set-up first, where needed),
    the build's words on stderr. Whether anything is to be done is the build's stamp's to say:
    a look at files alone, which uses nothing the set-up installs."""
    if run.prepare(BUILD_STEP + ["stands", "quadspin", "vishost"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL) == 0:
        return
    say("building quadspin.dll and vishost (the first time, tools/setup installs what they "
        "need first: a minute or more)")
    if run.prepare(BUILD_STEP + ["quietly", "quadspin", "vishost"], stdin=subprocess.DEVNULL,
                   stdout=2) != 0:
        fail(1, "building vishost failed")


def option_table(run, env):
    """vishost's options as {NAME: (ARG, ROLE)}, from `vishost --list-options`; kept in the
    build folder beside the vishost.exe it came from, and asked again when that changes."""
    cache = os.path.join(BUILD, "vishost-options.tsv")
    key = listed = None
    try:
        st = os.stat(os.path.join(BUILD, "bin", "vishost.exe"))
        key = f"{st.st_mtime_ns} {st.st_size}\n"
        with open(cache, encoding="utf-8") as f:
            listed = f.read() if f.readline() == key else None
    except OSError:
        pass
    if listed is None:
        # In the environment started for the run, whichever display it has.
        if run.wine is not None:
            env = run.wine.named(env)
        code, data = run.prepare([VISHOST, "--list-options"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, env=env)
        if code != 0:
            sys.exit(code)
        listed = data.decode("utf-8", "replace")
        if key:
            try:
                fd, partial = tempfile.mkstemp(dir=BUILD, prefix=".vishost-options.")
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    f.write(key + listed)
                files.place(partial, cache, True)
            except OSError:
                pass  # asked again next time
    fields = (line.split("\t") for line in listed.splitlines())
    return {f[0]: (f[1], f[2]) for f in fields if len(f) == 3}


def fresh_folder():
    """A folder under out/ that no other run has: run-YYYYMMDD-HHMMSS, and -2 and on."""
    stem = os.path.join(OUT, time.strftime("run-%Y%m%d-%H%M%S"))
    for n in range(1, 1 << 20):
        try:
            path = stem if n == 1 else f"{stem}-{n}"
            os.mkdir(path)
            return path
        except FileExistsError:
            pass


def dry_run(run, words, env):
    code = run.prepare([VISHOST, "--dry-run", *words], stdin=subprocess.DEVNULL,
                       stdout=said_to(), stderr=said_to(), env=env)
    if code != 0:
        run.check()  # an album's export, its dry run ended by the album's stop
        sys.exit(code)


def play(run, words, env):
    """vishost with the user's terminal: its output is the user's."""
    code = children.TABLE.wait(run.launch([VISHOST, *words], stdin=subprocess.DEVNULL, env=env))
    run.released()
    return codes.after_stop(code, run.stopping)


def export(run, words, video, env, overwrite, verbose, record, starts=None, place=True,
           size=None, extra=()):
    """vishost's streams encoded beside VIDEO (where a full disk is met at once) and moved into
    it when complete; with place False (an album's export) into VIDEO itself, which the album
    places; size: the words' --size, for the pieces' costs. An encoder that fails ends the run at
    once, with its own line alone."""
    try:
        work = tempfile.mkdtemp(prefix=f".{work_stem(video)}.", suffix=".tmp",
                                dir=os.path.dirname(os.path.abspath(video)))
    except OSError as e:
        fail(EXIT_OUTPUT, f"cannot write beside {video}: {e.strerror}")
    # The sound's pipe, which takes no room, in a folder of run-vis's own: vishost opens it by
    # its Windows name, which any folder here has.
    pipes = tempfile.mkdtemp(prefix="run-vis.", dir=BUILD)
    # Removed by the run's sweeper should the run end before it could remove them itself.
    for folder in (work, pipes):
        ownership.sweep(folder)
    try:
        return encode(run, words, video, work, pipes, env, overwrite, verbose, record,
                      starts or [0], place, size, extra)
    finally:
        for folder in (work, pipes):
            shutil.rmtree(folder, ignore_errors=True)
            ownership.sweep(folder, made=False)


NAME_MAX = 255  # the bytes of one name in a path, on Linux's file systems


def work_stem(video):
    """The video's name as its work folder ".NAME.XXXXXXXX.tmp" holds it: cut, at a character,
    where the folder's name would pass the NAME_MAX bytes a file system's name holds."""
    name = os.fsencode(os.path.basename(video))
    room = NAME_MAX - len(b"..XXXXXXXX.tmp")
    return os.fsdecode(name) if len(name) <= room else name[:room].decode(errors="ignore")


def pieces_wanted():
    """The export's pieces: RUN_VIS_PIECES, else one for every two cores, eight at most. On 15
    cores (a 3-minute track, rounds alternating, load 5 to 20) seven pieces took 0.83, 0.87 and
    0.90 of four's time at 640 x 480, 1280 x 720 and 1920 x 1080, for no more CPU time, and
    eleven no less than seven at 640 x 480: the later pieces are shorter and start sooner."""
    value = os.environ.get(PIECES_VARIABLE)
    if value is None:
        return max(1, min(8, len(os.sched_getaffinity(0)) // 2))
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
    starts = balanced_starts(frames, k, pixels, fps)
    # The default's pieces each draw MIN_PIECE frames at least, the last (the shortest) too.
    while k > 1 and os.environ.get(PIECES_VARIABLE) is None and frames - starts[-1] < MIN_PIECE:
        k -= 1
        starts = balanced_starts(frames, k, pixels, fps)
    return starts if k > 1 else None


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
    piece ends after the one before it by SOUND_MS_PER_SECOND of its sound (a stagger that
    measured better than none). A piece pays for the frames it passes
    over before its first, the first piece starts HEAD_START_MS before the others, and a piece
    that draws alone (drawing_alone) passes cheaper and draws dearer. Piece i then draws
    n_i = (T_(i-1) - s_i p_i) / (d_i - sound) frames, T the time a piece ends, s its start, p
    and d its passed and drawn frames' costs; the first piece's size is found so that they add
    up to frames. Each piece draws no more than the one before it, nor under three quarters of
    it (where the sound costs as much as a drawn frame, at a low rate or a small picture, its
    encoder is the bound whatever the balance)."""
    sound = SOUND_MS_PER_SECOND / fps
    alone = [False] * k
    for _ in range(3):  # the pieces that draw alone hang on the starts, and these on them
        passed = [PASSED_MS - ALONE_SAVES_MS * a for a in alone]
        drawn = [PASSED_MS + (DRAWN_MS_PER_PIXEL + ALONE_MS_PER_PIXEL * a) * pixels
                 for a in alone]

        def sizes(first):
            n, at, end = [first], first, first * drawn[0] - HEAD_START_MS
            for i in range(1, k):
                size = (end - at * passed[i]) / (drawn[i] - sound) if drawn[i] > sound else 0
                n.append(min(n[-1], max(0.75 * n[-1], size)))
                end = max(end, at * passed[i] + n[-1] * drawn[i])
                at += n[-1]
            return n

        low, high = 0.0, float(frames)
        for _ in range(60):
            mid = (low + high) / 2
            low, high = (mid, high) if sum(sizes(mid)) < frames else (low, mid)
        # Whole frames, each piece at least one, the ones left over to the first pieces.
        whole = [max(1, int(n)) for n in sizes(low)]
        for i in range(frames - sum(whole)):
            whole[i % k] += 1
        starts = [0]
        for n in whole[:-1]:
            starts.append(min(frames - (k - len(starts)), starts[-1] + n))
        now = drawing_alone(starts, pixels)
        if now == alone:
            break
        alone = now
    return starts


def drawing_alone(starts, pixels):
    """For each piece of an export from these starts, whether it draws on its render thread
    alone: where what its passed frames save comes to more than what its drawn frames lose
    (the last piece taken to draw as many as the one before it)."""
    ends = starts[1:] + [2 * starts[-1] - starts[-2]] if len(starts) > 1 else [0]
    return [start * ALONE_SAVES_MS > (end - start) * ALONE_MS_PER_PIXEL * pixels
            for start, end in zip(starts, ends)]


class PieceEnvironments:
    """Piece i's environment variables, asked for as the piece starts: the first piece (the run's
    own environment, ready) starts while the others' environments are still starting."""

    def __init__(self, env, extra, alone):
        self.env, self.extra, self.alone = env, extra, alone

    def __getitem__(self, i):
        if i > 0 and self.extra[i - 1].ready() is None:
            children.TABLE.stop()  # the pieces started end with the run (ready() says why)
        env = self.env if i == 0 else ready(self.extra[i - 1], self.env)
        return dict(env, LP_NUM_THREADS="0") if self.alone[i] else env


def video_format(video):
    """The container ffmpeg writes for video's name; a name of no container run-vis writes is
    refused."""
    fmt = encoder.CONTAINERS.get(os.path.splitext(video)[1].lower())
    if fmt is None:
        fail(EXIT_USAGE, f"--video {video}: name an .mp4, .mkv or .mov file (H.264 and AAC), "
                         "or .y4m or - for vishost's own stream")
    return fmt


def encode(run, words, video, work, pipes, env, overwrite, verbose, record, starts, place,
           size, extra):
    # The sound's path: --record's (an export in one piece), else a pipe the encoder reads.
    sound = record or os.path.join(pipes, "sound.wav")
    # NOTE: Mesa's llvmpipe draws on a thread per core, which beside x264's threads only compete
    # with them. Four draw a single export fastest (run-vis --video of a 60 s track, rounds
    # alternating, on a loaded 15-core machine: 4.9 times real time with four at 640 x 480
    # against 4.5 with two, 4.4 with one and 4.3 with one per core; 3.6 against 3.2, 2.6 and
    # 3.6 at 1280 x 720; 1.3 against 1.0, 1.1 and 1.1 at 1920 x 1080). An album's exports, side
    # by side, keep to the two it gives them.
    env = dict(env)
    threads_given = "LP_NUM_THREADS" in env
    env.setdefault("LP_NUM_THREADS", "4")
    dry_run(run, ["--video", "-", "--record", sound, "--final-output", video, *words], env)
    fmt = video_format(video)
    # The run's environment draws the first piece, extra's the others, each closed once its
    # piece has ended.
    alone = [False] * len(starts)
    if not threads_given:
        alone = drawing_alone(starts, picture_pixels(size))
    envs = PieceEnvironments(env, extra, alone)
    return draw(run, words, video, work, envs, [run.released] + [e.close for e in extra],
                sound, record is None, starts, overwrite, verbose, fmt, place)


def draw(run, words, video, work, envs, release, sound_path, own_sound, starts, overwrite,
         verbose, fmt, place):
    """The pieces (piece i a vishost from frame starts[i] to the next start) drawn into an x264
    each, the sound written by one more vishost (--sound-only, nothing drawn, as fast as the
    track decodes) into one AAC encoder, all copied into the video; in one piece, one ffmpeg for
    both (with --record, the picture, joined with the WAV after). After a stop the video holds
    the pieces up to the first one cut short, the sound cut where they end."""
    k = len(starts)
    pictures = [video] if not place else \
        [os.path.join(work, "picture.mp4" if k == 1 else f"piece{i}.mp4") for i in range(k)]
    streams = [os.pipe() for _ in range(k)]
    # The vishosts: the pieces, then in a split export the sound's. A writing end of the sound's
    # pipe, held until its vishost has ended: the encoder sees no end before it has opened and
    # closed it.
    keep = [None] * (k + (k > 1))
    reader = None
    if own_sound:
        os.mkfifo(sound_path)
        reader = os.open(sound_path, os.O_RDONLY | os.O_NONBLOCK)
        keep[-1] = os.open(sound_path, os.O_WRONLY | os.O_NONBLOCK)
        os.set_blocking(reader, True)
    sound = os.path.join(work, "sound.m4a")
    if k == 1 and own_sound:
        encoders = [encoder.picture(streams[0][0], pictures[0], fmt, verbose, reader)]
    else:
        threads = piece_threads(k) if k > 1 else None
        encoders = [encoder.picture(streams[i][0], pictures[i], "mp4", verbose, threads=threads)
                    for i in range(k)]
        if own_sound:
            encoders.append(encoder.sound(reader, sound, verbose))
    if k > 1:
        # The run's own environment is closed once both its vishosts have ended.
        own, left = release[0], [2]

        def release_own():
            left[0] -= 1
            if left[0] == 0:
                own()
        release = [release_own, *release[1:], release_own]
    # The run's ends, each closed once handed on or done.
    held = [w for _, w in streams] + [fd for fd in keep if fd is not None]
    report_r, report_w = os.pipe()
    held.append(report_w)
    pieces, sounder = [], None
    try:
        for i in range(k):
            part = ["--record", sound_path] if k == 1 else ["--from-frame", str(starts[i])] + \
                (["--frames", str(starts[i + 1] - starts[i])] if i + 1 < k else [])
            command = [VISHOST, "--video", "-", "--final-output", video, *part, *words]
            # The first piece's words are relayed as they come; the others' kept, for a failure.
            how = dict(stdin=subprocess.DEVNULL, stdout=streams[i][1], env=envs[i],
                       stderr=report_w if i == 0 else tempfile.TemporaryFile())
            pieces.append(run.launch(command, **how) if i == 0 else
                          start(command, children.FINISHES, ours=True, **how))
            close(held, streams[i][1])
            if i == 0 and k > 1:
                # The sound needs no drawing: its vishost, beside the first piece in the run's
                # own environment, ends long before the pieces, and the encoder with it.
                sounder = start([VISHOST, "--sound-only", "--quiet", "--record", sound_path,
                                 "--final-output", video, *words], children.FINISHES, ours=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=tempfile.TemporaryFile(), env=envs.env)
        close(held, report_w)
        if sounder is not None:
            pieces.append(sounder)
        status, failed = watch(run, pieces, encoders, report_r, release, held, keep)
        # Said where the encoders take a while: a stream stopped before its first frame leaves
        # them nothing to finish, and then no video is written.
        if k == 1 and place and failed is None and status[0] in (0, EXIT_STOPPED) and \
                not all(e.done.wait(0.5) for e in encoders):
            say(f"finishing {video}: its last frames" +
                ("" if own_sound else ", then the join with its sound"))
    finally:
        for fd in held:
            os.close(fd)
        os.close(report_r)
        for e in encoders:
            relay(e.finish().encode(), own_line=True)  # ffmpeg's words, with --verbose
    # A vishost that failed of itself (not stopped, not for an encoder that failed) says why,
    # also where its encoder failed after it for want of its stream.
    broken = next((i for i, c in enumerate(status) if c not in (0, EXIT_STOPPED)), None)
    if broken is not None and failed is None:
        if broken > 0:
            pieces[broken].said.seek(0)
            relay(pieces[broken].said.read(), own_line=True)
        return status[broken]
    failed = failed or next((e for e in encoders if e.error), None)
    if failed is not None:
        fail(EXIT_OUTPUT, failed.error)
    # The pieces up to the first one cut short (a stop), those with frames.
    joined = []
    for i, code in enumerate(status[:k]):
        if os.path.exists(pictures[i]):
            joined.append(i)
        if code != 0:
            break
    stopped = EXIT_STOPPED in status
    if not joined:
        if not stopped:
            fail(EXIT_OUTPUT, f"vishost drew no frame for {video}")
        say("stopped before the first frame; no video written")
        return EXIT_STOPPED
    run.last_steps()
    partial = pictures[0]
    if k > 1:
        which = f"its {k}" if len(joined) == k else f"{len(joined)} of its {k}"
        say(f"finishing {video}: joining {which} pieces, drawn at once (vishost's lines above "
            "are the first piece's)")
        listing = os.path.join(work, "pieces.txt")
        with open(listing, "w", encoding="ascii") as f:
            f.writelines(f"file 'piece{i}.mp4'\n" for i in joined)  # beside the list, by name
        partial = os.path.join(work, "video")
        join(encoder.mux_args(listing, sound, fmt, partial, sound_copied=True, shortest=stopped),
             verbose, "joining the pieces")
    elif not own_sound:
        joined_to = os.path.join(work, "video")
        join(encoder.mux_args(partial, sound_path, fmt, joined_to), verbose,
             "joining the picture and the sound")
        partial = joined_to
    if place:
        try:
            files.place(partial, video, overwrite)
        except FileExistsError:
            fail(EXIT_OUTPUT, f"{video} appeared while the video was made; it is left as it was")
        except OSError as e:
            fail(EXIT_OUTPUT, f"cannot write {video}: {e.strerror}")
        say(f"wrote {video}")
    return EXIT_STOPPED if stopped else 0


def close(held, fd):
    held.remove(fd)
    os.close(fd)


def watch(run, pieces, encoders, report_r, release, held, keep):
    """The vishosts' exit codes once they have ended (the first one's words relayed as they
    come), and the encoder that failed while they ran: it has them stopped, their words no
    longer shown (a second line for one failure)."""
    selector = selectors.DefaultSelector()
    selector.register(report_r, selectors.EVENT_READ)
    for p in pieces:
        selector.register(os.pidfd_open(p.pid), selectors.EVENT_READ, p)
    for e in encoders:
        selector.register(e, selectors.EVENT_READ, e)
    status, failed, report_open, deadline = {}, None, True, None
    signalled = set()  # the vishosts stopped here: each ends as stopped, whatever its code
    while report_open or len(status) < len(pieces):
        timeout = None if deadline is None or not report_open else \
            max(0.0, deadline - time.monotonic())
        events = selector.select(timeout)
        if not events:  # the first piece has ended: what still holds its stderr is not its
            report_open = False
            selector.unregister(report_r)
        for key, _ in events:
            if key.data is None:
                data = os.read(report_r, 65536)
                if not data:
                    report_open = False
                    selector.unregister(report_r)
                elif failed is None:
                    relay(data)
                continue
            selector.unregister(key.fileobj)
            if key.data in pieces:
                os.close(key.fd)
                i = pieces.index(key.data)
                status[i] = codes.after_stop(children.TABLE.wait(key.data), run.stopping)
                if i in signalled and status[i] != 0:
                    status[i] = EXIT_STOPPED
                release[i]()
                if keep[i] is not None:
                    close(held, keep[i])  # its sound's end reaches the encoder
                if i == 0:
                    deadline = time.monotonic() + 2
            elif key.data.error and failed is None and len(status) < len(pieces):
                # Its vishost may have failed before it (the sound's, whose encoder then has
                # no stream): that failure is the one said.
                if all(c in (0, EXIT_STOPPED) for c in status.values()):
                    failed = key.data
                for j, p in enumerate(pieces):
                    if p.poll() is None:
                        p.send_signal(signal.SIGINT)
                        signalled.add(j)
    selector.close()
    return [status[i] for i in range(len(pieces))], failed


def join(args, verbose, what):
    """An ffmpeg that joins what is encoded into its last argument, bounded."""
    child = encoder.ffmpeg(args, verbose, stdin=subprocess.DEVNULL)
    error = encoder.failure(child, children.TABLE.wait(child, within=encoder.FINISH_BOUND), what)
    if verbose:
        relay(encoder.words(child).encode(), own_line=True)
    if error:
        fail(EXIT_OUTPUT, error)


def usage(run, env):
    with open(os.path.join(TOOLS, "run-vis"), encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    try:
        for line in lines:
            if not line.startswith("#"):
                break
            print(line[2:] if line.startswith("# ") else line[1:])
        print(flush=True)
    except BrokenPipeError:
        return codes.READER_GONE
    except OSError as e:  # a full disk: what standard output still holds is for no one
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        fail(EXIT_OUTPUT, f"cannot write the usage to standard output: {e.strerror}")
    return run.prepare([VISHOST, "--help"], stdin=subprocess.DEVNULL, env=env)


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
    build(run)
    album = "--video-dir" in argv or any(w.startswith("--video-dir=") for w in argv)
    if not album and not wine_session.inherited():  # an album starts its own environments
        first = dict(env)
        if exports(argv):
            first.pop("DISPLAY", None)
        run.wine = wine_session.Environment(first)
    try:
        words = Words(argv, option_table(run, env))
    except UsageError as e:
        fail(EXIT_USAGE, str(e))
    run.video_asked = words.video is not None
    if "--help" in words.flags or "-h" in words.flags:
        return usage(run, run.environment(env))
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
        # The album's look-ups and exports need no build of their own, and their usage hints
        # name run-vis.
        os.environ.update(VISHOST_BUILT="1", VISHOST_COMMAND="run-vis")
        import album
        return album.main(words.video_dir, int(words.jobs), overwrite, verbose,
                          [*defaults, *words.passed], words.shaping())
    if words.jobs != "0":
        fail(EXIT_USAGE, "--jobs is for an album (--video-dir DIR)")

    # A listing lists, as vishost's does, whatever else the words ask for.
    listing = any(words.given(n) for n in ("--list-tracks", "--list-devices", "--list-options"))
    if words.video is not None and not listing:
        if "--config" in words.flags:
            fail(EXIT_USAGE, "--config shows the plug-in's About box for a person to close; "
                             f"it makes no video ({words.video})")
        folder = os.path.dirname(words.video) or "."
        if not os.path.isdir(folder):
            fail(EXIT_OUTPUT, f"cannot write {words.video}: there is no folder {folder}")
        env.pop("DISPLAY", None)  # every frame, as fast as it draws, on a private display
        if "--dry-run" in words.flags:
            # A check alone: the words, and the video against the run's inputs.
            dry_run(run, ["--video", "-", "--final-output", words.video, *defaults,
                          *words.passed], run.environment(env))
            video_format(words.video)
            return 0
        starts = split_starts(words, demo)
        # An environment for each piece but the first, started now, beside the run's own that
        # the export's dry run waits for.
        extra = [wine_session.Environment(env) for _ in (starts or [0])[1:]]
        try:
            return export(run, [*defaults, *words.passed], words.video, run.environment(env),
                          overwrite, verbose, words.values.get("--record"), starts,
                          size=words.values.get("--size"), extra=extra)
        finally:
            for e in extra:
                e.close()  # all at once, then each waited for
            for e in extra:
                e.wait()

    folder = None
    if not words.outputs:
        # A run that names no output of its own writes its frames and sheet into a folder of
        # its own, so that runs side by side, and the runs before, are left alone.
        folder = fresh_folder()
        defaults += ["--capture", os.path.join(folder, "frames"), "--every", "20",
                     "--sheet", os.path.join(folder, "sheet.png")]
    if words.video is not None:
        env.pop("DISPLAY", None)  # a listing's, in the environment started for the video
    answers = wine.display_answers(os.environ.get("DISPLAY"))
    headless = "--live" not in words.flags and not answers
    if headless:
        defaults += ["--frames", "1000000000", "--fps", "40", "--mute"]
    if not answers and "--config" in words.flags and not listing:
        fail(EXIT_USAGE, "--config shows the plug-in's About box for a person to close, "
                         "and no display answers here")
    env = run.environment(env)
    try:
        # A listing checks its own words, and its lines are for standard output alone.
        if not listing:
            dry_run(run, [*defaults, *words.passed], env)
            if headless and "--dry-run" not in words.flags:
                say("no display; rendering on a private Xvfb")
        return play(run, [*defaults, *words.passed], env)
    finally:
        if folder:
            try:
                os.rmdir(folder)  # left empty: a run refused, stopped early, or one that lists
            except OSError:
                pass  # it holds what the run wrote (vishost's last lines name it)


if __name__ == "__main__":
    codes.leave(main(sys.argv[1:]))
