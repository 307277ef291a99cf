#!/usr/bin/env python3
"""run-vis's video encoder: the picture and the sound as they come, into one video.

    encode_video.py video PARTIAL SOUND [--format F] [--verbose] < STREAM.y4m
    encode_video.py picture PICTURE.mp4 [--threads N] [--verbose] < STREAM.y4m
    encode_video.py mux PICTURE.mp4 SOUND.wav OUT [--format F] [--overwrite] [--verbose]
    encode_video.py sound SOUND.m4a WORK PIECE.wav... [--verbose]

All by Debian's ffmpeg: the picture as H.264 (yuv420p, x264's preset veryfast, CRF 23), the
sound as AAC (192 kb/s). `video` encodes the YUV4MPEG2 stream on standard input and the WAV
stream it reads from SOUND (a pipe), as they come, by one ffmpeg, into PARTIAL in ffmpeg's
container F (default mp4; mp4 and mov with their index first); whoever started it moves PARTIAL
into place once the run has gone well (`place`). The sound is read as it comes and kept until
ffmpeg takes it, so that it never holds up the picture. For a sound that is kept as a WAV
(run-vis's --record), `picture` encodes the picture alone as it comes, and `mux` joins it after
with the WAV, encoded, into OUT in container F, written beside OUT under a temporary name and
renamed in when complete; an existing OUT is kept unless --overwrite. A picture's stream that
ends before its first byte makes no PARTIAL or PICTURE, and that is no failure. `sound` encodes
the sound of an export split into pieces (vishost --from-frame): the pieces' WAV streams (pipes,
read at once, each kept in the folder WORK until its turn) joined end to end, as AAC into
SOUND.m4a, while the pieces are drawn.

`video` and `picture` end as soon as their encoder fails (a full disk, say), so that whoever
supervises the run sees it at once. For them SIGINT is ignored and ffmpeg runs in a session of
its own: the producer stops on Ctrl+C and closes its streams, and what it sent is encoded.
ffmpeg's own lines show only with --verbose. Every ffmpeg it starts ends when it ends, however
it ends.

Exit status: 0 done; 2 usage, or OUT exists; 6 the encoder failed or OUT cannot be written, with
one line on stderr.
"""
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from runvis import children, codes, encoder, files, text

X264, AAC = encoder.X264, encoder.AAC
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
USAGE = ("usage: encode_video.py video PARTIAL SOUND [--format F] [--verbose] < STREAM.y4m\n"
         "       encode_video.py picture PICTURE.mp4 [--threads N] [--verbose] < STREAM.y4m\n"
         "       encode_video.py mux PICTURE.mp4 SOUND.wav OUT [--format F] [--overwrite]"
         " [--verbose]\n"
         "       encode_video.py sound SOUND.m4a WORK PIECE.wav... [--verbose]")
WAV_HEADER = 44  # vishost's WAV header: 32-bit float stereo, then the data


def fail(code, message):
    print(f"run-vis: error: {text.shown(message)}", file=sys.stderr)
    sys.exit(code)


def ffmpeg(args, verbose, stdin=subprocess.DEVNULL, pass_fds=()):
    """Runs ffmpeg on args, its input from stdin and the descriptors pass_fds (handed over:
    closed here once it has them); returns its last error line, or None when it succeeded."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info" if verbose else "error",
           "-y", *args]
    with tempfile.TemporaryFile() as errors:
        # Ends with its input, which the run's end closes (runvis.children).
        process = children.TABLE.start(cmd, children.ENDS_AFTER, stdin=stdin,
                                       stdout=subprocess.DEVNULL, stderr=errors,
                                       pass_fds=pass_fds)
        for fd in pass_fds:
            os.close(fd)
        returncode = children.TABLE.wait(process)
        errors.seek(0)
        said = errors.read().decode(errors="replace")
    if verbose and said:
        sys.stderr.write(said)
    if returncode == 0:
        return None
    lines = said.strip().splitlines()
    return lines[-1] if lines else f"ffmpeg exit status {returncode}"


def widen_pipe(fd):
    """A frame is half a megabyte or more: through a pipe of the system's default 64 KB the
    writer waits on the reader several times a frame. So the pipe is made 1 MB, from its
    reading side, where the system allows it."""
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass  # not a pipe, or over the system's limit for this user: it stays as it is


def started(fd):
    """Waits for the stream on fd to begin; False when it ended before its first byte (a
    producer stopped before its first frame: there is nothing to make)."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return any(events & select.POLLIN for _, events in poller.poll())


def picture(path, verbose, threads=None):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    widen_pipe(sys.stdin.fileno())
    if not started(sys.stdin.fileno()):
        return 0
    # A split export's pieces are encoded side by side, each x264 given its share of the cores
    # (--threads): x264's own choice for each, one and a half threads a core, cost 10 to 20 %
    # more CPU time for no gain (docs/benchmarks.md).
    own = ["-threads", threads] if threads else []
    error = ffmpeg(["-f", "yuv4mpegpipe", "-i", "-", *X264, *own, "-an", path], verbose,
                   stdin=sys.stdin.buffer)
    if error:
        fail(codes.OUTPUT, f"the video encoder failed: {error}")
    return 0


class SoundRelay:
    """The sound from source into a pipe of ffmpeg's, through memory: read as it comes, so that
    its producer never waits on ffmpeg, which takes it when its interleaving asks for it. The
    picture lags the sound there by x264's look-ahead and frame threads, and what the pipe and
    ffmpeg's queue do not hold is kept here: up to 0.2 MB at 640 x 480 and 0.3 MB at 1920 x 1080
    (0.6 and 0.9 s of vishost's sound) in a 5 s export."""

    def __init__(self, source):
        self.source = source
        self.read_end, self.write_end = os.pipe()
        self.chunks = []
        self.ended = False
        self.ready = threading.Condition()
        threading.Thread(target=self.take, daemon=True).start()
        threading.Thread(target=self.give, daemon=True).start()

    def take(self):
        while True:
            try:
                data = os.read(self.source, 1 << 16)
            except OSError:
                data = b""
            with self.ready:
                if data:
                    self.chunks.append(data)
                else:
                    self.ended = True
                self.ready.notify()
            if not data:
                return

    def give(self):
        try:
            while True:
                with self.ready:
                    while not self.chunks and not self.ended:
                        self.ready.wait()
                    chunks, self.chunks = self.chunks, []
                    ended = self.ended
                for data in chunks:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(self.write_end, view):]
                if ended:
                    break
        except BrokenPipeError:
            pass  # ffmpeg has ended: it says why
        os.close(self.write_end)


def frame_rate_relay(fd):
    """The stream on fd as a new pipe for ffmpeg, and its frame rate: the header line is read
    here (for its F field) and written on, the rest spliced across in the kernel, uncopied."""
    header = b""
    while not header.endswith(b"\n") and len(header) < 4096:
        byte = os.read(fd, 1)
        if not byte:
            break
        header += byte
    rate = 0.0
    for field in header.split():
        if field.startswith(b"F") and b":" in field:
            num, _, den = field[1:].partition(b":")
            try:
                rate = int(num) / int(den)
            except (ValueError, ZeroDivisionError):
                pass
    read_end, write_end = os.pipe()
    widen_pipe(read_end)

    def relay():
        try:
            os.write(write_end, header)
            while os.splice(fd, write_end, 1 << 20):
                pass
        except OSError:
            pass  # ffmpeg has ended: it says why
        os.close(write_end)
    threading.Thread(target=relay, daemon=True).start()
    return read_end, rate


def video(path, sound_path, fmt, verbose):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    widen_pipe(sys.stdin.fileno())
    if not started(sys.stdin.fileno()):
        return 0
    # NOTE: ffmpeg takes the picture only as far as it has the sound for it, and holds back
    # some 60 ms of the sound it has (its WAV packets, the AAC encoder's frame and delay): until
    # the picture's input queue holds that much picture, the producer waits on the picture and
    # sends no more sound, and both wait for ever (at --fps 500 with the queue's default of 8
    # frames). So the queue holds 0.15 s of frames at the stream's rate, 8 at the least.
    picture_in, rate = frame_rate_relay(sys.stdin.fileno())
    queue = max(8, int(rate * 0.15 + 0.999))
    sound = SoundRelay(os.open(sound_path, os.O_RDONLY))
    index_first = ["-movflags", "+faststart"] if fmt in encoder.INDEX_FIRST else []
    # NOTE: ffmpeg 5.1 opens its inputs one after the other, and reads into a WAV's packets for
    # seconds before it goes on, where the header says all it needs: the producer, held up by
    # the unread picture, would send no more sound, and both would wait for ever. So it reads
    # only the WAV's header (-probesize 32, -analyzeduration 0). Once open, each input is read
    # on a thread of its own and taken from as the interleaving needs, an input that has
    # nothing yet passed over, not waited on.
    error = ffmpeg(["-f", "yuv4mpegpipe", "-thread_queue_size", str(queue), "-i", "pipe:0",
                    "-f", "wav", "-probesize", "32", "-analyzeduration", "0",
                    "-i", f"pipe:{sound.read_end}",
                    "-map", "0:v", "-map", "1:a", *X264, *AAC, "-map_metadata", "-1",
                    *index_first, "-f", fmt, path], verbose,
                   stdin=picture_in, pass_fds=(sound.read_end,))
    if error:
        fail(codes.OUTPUT, f"the video encoder failed: {error}")
    return 0


class PieceSounds:
    """The pieces' WAV streams joined into one: each read as it comes into a file of its own
    (its producer never waits on the encoder, nor on a piece before it), and given on in order,
    the first piece's header and every piece's data."""

    def __init__(self, sources, work):
        self.files = [os.path.join(work, f"sound{i}.wav") for i in range(len(sources))]
        self.sizes = [0] * len(sources)
        self.ended = [False] * len(sources)
        self.ready = threading.Condition()
        self.read_end, self.write_end = os.pipe()
        for i, source in enumerate(sources):
            fd = os.open(self.files[i], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            threading.Thread(target=self.take, args=(i, source, fd), daemon=True).start()
        threading.Thread(target=self.give, daemon=True).start()

    def take(self, i, source, fd):
        try:
            with open(source, "rb", buffering=0) as f:
                while True:
                    data = f.read(1 << 16)
                    if not data:
                        break
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                    with self.ready:
                        self.sizes[i] += len(data)
                        self.ready.notify_all()
        except OSError:
            pass  # a full disk: the sound ends short, and the encoder's end says so
        finally:
            os.close(fd)
            with self.ready:
                self.ended[i] = True
                self.ready.notify_all()

    def give(self):
        try:
            for i, path in enumerate(self.files):
                at = 0 if i == 0 else WAV_HEADER
                fd = os.open(path, os.O_RDONLY)
                try:
                    while True:
                        with self.ready:
                            while self.sizes[i] <= at and not self.ended[i]:
                                self.ready.wait()
                            size, ended = self.sizes[i], self.ended[i]
                        while at < size:
                            data = os.pread(fd, min(size - at, 1 << 20), at)
                            if not data:
                                break
                            at += len(data)
                            view = memoryview(data)
                            while view:
                                view = view[os.write(self.write_end, view):]
                        if ended and at >= self.sizes[i]:
                            break
                finally:
                    os.close(fd)
                os.unlink(path)
        except (BrokenPipeError, OSError):
            pass  # ffmpeg has ended: it says why
        os.close(self.write_end)


def sound(path, work, sources, verbose):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    joined = PieceSounds(sources, work)
    error = ffmpeg(["-f", "wav", "-i", f"pipe:{joined.read_end}", *AAC, "-map_metadata", "-1",
                    "-f", "mp4", path], verbose, pass_fds=(joined.read_end,))
    if error:
        fail(codes.OUTPUT, f"the sound's encoder failed: {error}")
    return 0


def mux(picture_path, sound_path, out, fmt, overwrite, verbose):
    if os.path.exists(out) and not overwrite:
        fail(codes.USAGE, f"{out} already exists (pass --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".tmp", dir=folder)
    except OSError as e:
        fail(codes.OUTPUT, f"cannot write the video beside {out}: {e.strerror}")
    try:
        partial = os.path.join(work, "video")
        index_first = ["-movflags", "+faststart"] if fmt in encoder.INDEX_FIRST else []
        error = ffmpeg(["-i", picture_path, "-i", sound_path, "-map", "0:v", "-map", "1:a",
                        "-c:v", "copy", *AAC, "-map_metadata", "-1", *index_first, "-f", fmt,
                        partial], verbose)
        if error:
            fail(codes.OUTPUT, f"joining the picture and the sound failed: {error}")
        rename_in(partial, out, overwrite)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def rename_in(partial, out, overwrite):
    try:
        files.place(partial, out, overwrite)
    except FileExistsError:
        fail(codes.OUTPUT, f"{out} appeared while the video was made; it is left as it was")
    except OSError as e:
        fail(codes.OUTPUT, f"cannot write {out}: {e.strerror}")


def main(argv):
    fmt = "mp4"
    if "--format" in argv[:-1]:
        at = argv.index("--format")
        fmt = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    threads = None
    if "--threads" in argv[:-1]:
        at = argv.index("--threads")
        threads = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
        if not (threads.isdigit() and len(threads) < 3 and 1 <= int(threads) <= 64):
            print(USAGE, file=sys.stderr)
            return codes.USAGE
    flags = {a for a in argv if a in ("--overwrite", "--verbose")}
    args = [a for a in argv if a not in flags]
    verbose = "--verbose" in flags
    only_verbose = flags <= {"--verbose"}
    if len(args) == 3 and args[0] == "video" and only_verbose:
        return video(args[1], args[2], fmt, verbose)
    if len(args) == 2 and args[0] == "picture" and only_verbose:
        return picture(args[1], verbose, threads)
    if threads is not None:
        print(USAGE, file=sys.stderr)
        return codes.USAGE
    if len(args) >= 4 and args[0] == "sound" and only_verbose:
        return sound(args[1], args[2], args[3:], verbose)
    if len(args) == 4 and args[0] == "mux":
        return mux(args[1], args[2], args[3], fmt, "--overwrite" in flags, verbose)
    print(USAGE, file=sys.stderr)
    return codes.USAGE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
