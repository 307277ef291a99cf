"""The encoder, in the supervisor's process: vishost's picture and sound into H.264 and AAC by
Debian's ffmpeg, as they come, each ffmpeg a child of the run's table (runvis.children) that the
run's end waits for. The settings are given here alone (bench/ reads them too)."""
import fcntl
import os
import signal
import subprocess
import tempfile
import threading

from runvis import children

# No B-frames: the picture's tint changes every frame, so x264's B-frames cost it time (38-44 %
# of its run) for no gain in quality or size (bench/bench export prints both). The fast AAC coder
# takes half the default's time, and its sound is nearer the track's (bench/bench export).
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-bf", "0", "-pix_fmt", "yuv420p"]
AAC = ["-c:a", "aac", "-aac_coder", "fast", "-b:a", "192k"]
# The containers --video may name (by extension), each holding H.264 and AAC as they are.
CONTAINERS = {".mp4": "mp4", ".mov": "mov", ".mkv": "matroska"}
# Containers whose index is moved before the streams, so that a player starts at once.
INDEX_FIRST = ("mp4", "mov")
# Seconds an encoder may take to finish once vishost has ended (its last frames, a join): far
# more than it takes (under a second), so that only one that hangs is ended.
FINISH_BOUND = 120.0
# How ffmpeg begins the line that says its output's last writes or its close failed.
UNWRITTEN = ("Error writing trailer of ", "Error closing file ")
CHUNK = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def url(path):
    """path as ffmpeg is given it: a file by its absolute path, which neither a leading dash (an
    option) nor a leading "pipe:" or "file:" (a protocol) can make anything else."""
    return "file:" + os.path.abspath(path)


def ffmpeg(args, verbose, **popen):
    """Starts ffmpeg on args, its words kept in child.said (a temporary file)."""
    said = tempfile.TemporaryFile()
    child = children.TABLE.start(
        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info" if verbose else "error", "-y",
         *args], children.ENDS_AFTER, stdout=subprocess.DEVNULL, stderr=said, **popen)
    child.said = said
    return child


def words(child):
    child.said.seek(0)
    return child.said.read().decode(errors="replace")


def failure(child, code, what):
    """The one line for ffmpeg child's end with code, or None when it succeeded; one killed had
    run past its bound."""
    if code == -signal.SIGKILL:
        return f"{what} had not finished when its time was up, and was ended"
    lines = words(child).strip().splitlines()
    if code == 0:
        # NOTE: Debian's ffmpeg 5.1 exits 0 where only its output's last writes failed (the
        # index, on a full disk), leaving a file no player opens; it says so in these lines.
        # Its -xerror would exit 1 there, but also at the short last packet of every WAV stream
        # it reads ("corrupt input packet"), so the lines are read instead.
        unwritten = [line for line in lines if line.startswith(UNWRITTEN)]
        return f"{what} failed: {unwritten[0]}" if unwritten else None
    return f"{what} failed: " + (lines[-1] if lines else f"ffmpeg exit status {code}")


def container(fmt):
    """The output's arguments for container fmt: no metadata of the inputs, the index first."""
    return ["-map_metadata", "-1", *(["-movflags", "+faststart"] if fmt in INDEX_FIRST else []),
            "-f", fmt]


def mux_args(picture, sound, fmt, path, sound_copied=False, shortest=False):
    """ffmpeg's arguments that join an encoded picture (a file, or a concat list of pieces) and a
    sound into path: the picture copied, the sound encoded (a WAV) or copied (AAC already)."""
    concat = ["-f", "concat"] if picture.endswith(".txt") else []
    return [*concat, "-i", url(picture), "-i", url(sound), "-map", "0:v", "-map", "1:a", "-c:v",
            "copy", *(["-c:a", "copy"] if sound_copied else AAC),
            *(["-shortest"] if shortest else []), *container(fmt), url(path)]


def frame_rate(header):
    """The frame rate a YUV4MPEG2 header line gives (its F field), or 0."""
    for field in header.split():
        if field.startswith(b"F") and b":" in field:
            num, _, den = field[1:].partition(b":")
            try:
                return int(num) / int(den)
            except (ValueError, ZeroDivisionError):
                pass
    return 0.0


def picture_queue(rate):
    """The frames ffmpeg's picture input may hold: 0.15 s of them, 8 at the least (below)."""
    return max(8, int(rate * 0.15 + 0.999))


def widen(fd):
    """A frame is half a megabyte or more: through a pipe of the system's default 64 KB the
    writer waits on the reader several times a frame. So the pipe is made 1 MB where the system
    allows it."""
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, CHUNK)
    except OSError:
        pass  # over the system's limit for this user: it stays as it is


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def drain(fd):
    """Reads fd to its end: a producer whose encoder has failed is neither held up nor sent a
    broken pipe (a second line for one failure) before the run stops it."""
    try:
        while os.read(fd, CHUNK):
            pass
    except OSError:
        pass


def thread(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def header_of(fd):
    """The stream's first line, read byte by byte so that nothing after it is taken; empty when
    the stream ended first (a producer stopped before its first frame)."""
    header = b""
    while not header.endswith(b"\n") and len(header) < 4096:
        byte = os.read(fd, 1)
        if not byte:
            break
        header += byte
    return header


def spliced(source, header):
    """A pipe for ffmpeg that carries header, then the rest of source spliced in the kernel,
    uncopied; source is closed at its end."""
    read_end, write_end = os.pipe()
    widen(read_end)

    def relay():
        try:
            os.write(write_end, header)
            while os.splice(source, write_end, CHUNK):
                pass
        except OSError:
            drain(source)  # ffmpeg has ended: it says why
        os.close(write_end)
        os.close(source)
    thread(relay)
    return read_end


def buffered(source):
    """A pipe for ffmpeg that carries source through memory: read as it comes, so that its
    producer never waits on ffmpeg, which takes it when its interleaving asks for it. The
    picture lags the sound there by x264's look-ahead and frame threads, and what the pipe and
    ffmpeg's queue do not hold is kept here: up to 0.2 MB at 640 x 480 and 0.3 MB at 1920 x 1080
    (0.6 and 0.9 s of vishost's sound) in a 5 s export."""
    read_end, write_end = os.pipe()
    chunks, ready = [], threading.Condition()

    def take():
        while True:
            try:
                data = os.read(source, 1 << 16)
            except OSError:
                data = b""
            with ready:
                chunks.append(data)
                ready.notify()
            if not data:
                os.close(source)
                return

    def give():
        try:
            while True:
                with ready:
                    while not chunks:
                        ready.wait()
                    taken = chunks[:]
                    del chunks[:]
                for data in taken:
                    if not data:
                        raise EOFError
                    write_all(write_end, data)
        except (EOFError, OSError):
            pass  # the sound's end, or ffmpeg's: it says why
        os.close(write_end)
    thread(take)
    thread(give)
    return read_end


class Encoder:
    """One ffmpeg fed as its streams come, on a thread of its own, which starts it and waits for
    it. fileno() turns readable at its end; error is its one line then, or None. The descriptors
    given to it are its own from then on."""

    def __init__(self, what, verbose, prepare):
        self.what, self.verbose, self.child, self.error = what, verbose, None, None
        self.done = threading.Event()
        self._r, self._w = os.pipe()
        thread(self._run, prepare)

    def _run(self, prepare):
        try:
            self.child = prepare()
            if self.child is not None:
                self.error = failure(self.child, children.TABLE.wait(self.child), self.what)
        except OSError as e:
            self.error = f"{self.what} failed: {e.strerror}"
        finally:
            self.done.set()
            os.close(self._w)

    def fileno(self):
        return self._r

    def finish(self):
        """Waits for its end, for at most FINISH_BOUND (vishost has ended: what is left is its
        last frames); its ffmpeg's words, when it has any to show."""
        if not self.done.wait(FINISH_BOUND) and self.child is not None:
            self.child.kill()
            self.done.wait()
        os.close(self._r)
        return words(self.child) if self.verbose and self.child is not None else ""


def picture(stream, path, fmt, verbose, sound=None, threads=None):
    """The picture (a YUV4MPEG2 stream) into path, with the sound (a WAV stream) by the same
    ffmpeg where given, by x264 on threads threads where given; nothing is started for a
    picture that ends before its first frame."""
    x264 = X264 + (["-threads", str(threads)] if threads else [])

    def prepare():
        sound_in = buffered(sound) if sound is not None else None
        widen(stream)
        header = header_of(stream)
        if not header:
            for fd in (stream, sound_in):
                if fd is not None:
                    os.close(fd)
            return None
        if sound_in is None:
            return handed(["-f", "yuv4mpegpipe", "-i", "pipe:0", *x264, "-an", url(path)], verbose,
                          spliced(stream, header))
        # NOTE: ffmpeg takes the picture only as far as it has the sound for it, and holds back
        # some 60 ms of the sound it has (its WAV packets, the AAC encoder's frame and delay):
        # until the picture's input queue holds that much picture, the producer waits on the
        # picture and sends no more sound, and both wait for ever (at --fps 500 with the queue's
        # default of 8 frames). So the queue holds 0.15 s of frames at the stream's rate.
        # NOTE: ffmpeg 5.1 opens its inputs one after the other, and reads into a WAV's packets
        # for seconds before it goes on, where the header says all it needs: the producer, held
        # up by the unread picture, would send no more sound, and both would wait for ever. So
        # it reads only the WAV's header (-probesize 32, -analyzeduration 0). Once open, each
        # input is read on a thread of its own and taken from as the interleaving needs.
        args = ["-f", "yuv4mpegpipe", "-thread_queue_size",
                str(picture_queue(frame_rate(header))), "-i", "pipe:0", "-f", "wav",
                "-probesize", "32", "-analyzeduration", "0", "-i", f"pipe:{sound_in}",
                "-map", "0:v", "-map", "1:a", *x264, *AAC, *container(fmt), url(path)]
        return handed(args, verbose, spliced(stream, header), (sound_in,))
    return Encoder("the video encoder", verbose, prepare)


def sound(source, path, verbose):
    """A WAV stream (a split export's whole sound, vishost --sound-only's) as AAC into path (an
    MP4); nothing is started for a stream that ends before its first byte (its vishost stopped
    before it wrote)."""
    def prepare():
        first = os.read(source, CHUNK)
        if not first:
            os.close(source)
            return None
        return handed(["-f", "wav", "-i", "pipe:0", *AAC, *container("mp4"), url(path)],
                      verbose, spliced(source, first))
    return Encoder("the sound's encoder", verbose, prepare)


def handed(args, verbose, stdin, fds=()):
    """ffmpeg started with stdin and fds, which are closed here once it has them."""
    try:
        return ffmpeg(args, verbose, stdin=stdin, pass_fds=fds)
    finally:
        for fd in (stdin, *fds):
            if isinstance(fd, int) and fd >= 0:
                os.close(fd)
