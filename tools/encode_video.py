#!/usr/bin/env python3
"""run-vis's video encoder: the picture and the sound as they come, then the two joined.

    encode_video.py picture PICTURE.mp4 [--verbose] < STREAM.y4m
    encode_video.py sound SOUND.m4a [--verbose] < STREAM.wav
    encode_video.py mux PICTURE.mp4 SOUND OUT [--format F] [--aac] [--overwrite] [--verbose]

`picture` hands the YUV4MPEG2 stream on standard input straight to Debian's ffmpeg, which
encodes it as H.264 (yuv420p, x264's preset veryfast, CRF 23) as it comes; a stream that ends
before its first byte makes no PICTURE. `sound` encodes the WAV stream on standard input as AAC
(192 kb/s) as it comes. Either ends as soon as its encoder fails (a full disk, say), so that
whoever supervises the run sees it at once. For both, SIGINT is ignored and ffmpeg runs in a
session of its own: the producer stops on Ctrl+C and closes the stream, and what it sent is
encoded. `mux` joins the picture with the sound (a WAV, encoded as AAC; with --aac, AAC that
`sound` made, copied) into OUT, in ffmpeg's container F (default mp4; mp4 and mov with their
index first), written beside it under a temporary name and renamed in when complete; an
existing OUT is kept unless --overwrite. ffmpeg's own lines show only with --verbose. Every
ffmpeg it starts ends when it ends, however it ends.

Exit status: 0 done; 2 usage, or OUT exists; 6 the encoder failed or OUT cannot be written, with
one line on stderr.
"""
import ctypes
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile

X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"]
AAC = ["-c:a", "aac", "-b:a", "192k"]
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
USAGE = ("usage: encode_video.py picture PICTURE.mp4 [--verbose] < STREAM.y4m\n"
         "       encode_video.py sound SOUND.m4a [--verbose] < STREAM.wav\n"
         "       encode_video.py mux PICTURE.mp4 SOUND OUT [--format F] [--aac] [--overwrite]"
         " [--verbose]")
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def bound_to_this_process():
    """A preexec_fn: the child gets SIGKILL when this process ends."""
    parent = os.getpid()

    def bind():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)

    return bind


def fail(code, message):
    print(f"run-vis: error: {message}", file=sys.stderr)
    sys.exit(code)


def ffmpeg(args, verbose, stdin=subprocess.DEVNULL, feed=None):
    """Runs ffmpeg on args, its input from stdin or, with feed, written by feed(pipe); returns
    its last error line, or None when it succeeded."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info" if verbose else "error",
           "-y", *args]
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(cmd, stdin=subprocess.PIPE if feed else stdin,
                                   stdout=subprocess.DEVNULL, stderr=errors,
                                   start_new_session=True,
                                   preexec_fn=bound_to_this_process())
        if feed:
            feed(process.stdin)
        returncode = process.wait()
        errors.seek(0)
        text = errors.read().decode(errors="replace")
    if verbose and text:
        sys.stderr.write(text)
    if returncode == 0:
        return None
    lines = text.strip().splitlines()
    return lines[-1] if lines else f"ffmpeg exit status {returncode}"


def widen_pipe(fd):
    """A frame is half a megabyte or more: through a pipe of the system's default 64 KB the
    writer waits on the reader several times a frame. So the pipe is made 1 MB, from its
    reading side, where the system allows it."""
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass  # not a pipe, or over the system's limit for this user: it stays as it is


def picture(path, verbose):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A producer stopped before its first frame closes the stream with nothing in it: there is
    # no picture to make, and that is no failure.
    poller = select.poll()
    poller.register(sys.stdin.fileno(), select.POLLIN)
    widen_pipe(sys.stdin.fileno())
    if not any(events & select.POLLIN for _, events in poller.poll()):
        return 0
    error = ffmpeg(["-f", "yuv4mpegpipe", "-i", "-", *X264, "-an", path], verbose,
                   stdin=sys.stdin.buffer)
    if error:
        fail(6, f"the video encoder failed: {error}")
    return 0


def sound(path, verbose):
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def feed(pipe):
        # Until the writer's end, or the encoder's.
        source = sys.stdin.buffer.raw
        try:
            while True:
                data = source.read(1 << 20)
                if not data:
                    break
                pipe.write(data)
            pipe.close()
        except BrokenPipeError:
            pass

    error = ffmpeg(["-f", "wav", "-i", "-", *AAC, "-vn", path], verbose, feed=feed)
    if error:
        fail(6, f"the sound encoder failed: {error}")
    return 0


def mux(picture_path, sound_path, out, fmt, aac, overwrite, verbose):
    if os.path.exists(out) and not overwrite:
        fail(2, f"{out} already exists (pass --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".tmp", dir=folder)
    except OSError as e:
        fail(6, f"cannot write the video beside {out}: {e.strerror}")
    try:
        partial = os.path.join(work, "video")
        audio = ["-c:a", "copy"] if aac else AAC
        index_first = ["-movflags", "+faststart"] if fmt in ("mp4", "mov") else []
        error = ffmpeg(["-i", picture_path, "-i", sound_path, "-map", "0:v", "-map", "1:a",
                        "-c:v", "copy", *audio, "-map_metadata", "-1", *index_first, "-f", fmt,
                        partial], verbose)
        if error:
            fail(6, f"joining the picture and the sound failed: {error}")
        rename_in(partial, out, overwrite)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def place(partial, out, overwrite):
    """Moves the complete partial to out: over a file there only with overwrite (raising
    FileExistsError where one stands), else OSError."""
    if overwrite:
        os.replace(partial, out)
        return
    try:
        # A file that appeared at OUT meanwhile is kept: a link fails where a rename would
        # replace it.
        os.link(partial, out)
    except FileExistsError:
        raise
    except OSError:
        # A file system without links: the check and the rename, a moment apart.
        if os.path.exists(out):
            raise FileExistsError(out)
        os.replace(partial, out)
        return
    os.unlink(partial)


def rename_in(partial, out, overwrite):
    try:
        place(partial, out, overwrite)
    except FileExistsError:
        fail(6, f"{out} appeared while the video was made; it is left as it was")
    except OSError as e:
        fail(6, f"cannot write {out}: {e.strerror}")


def main(argv):
    fmt = "mp4"
    if "--format" in argv[:-1]:
        at = argv.index("--format")
        fmt = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    flags = {a for a in argv if a in ("--aac", "--overwrite", "--verbose")}
    args = [a for a in argv if a not in flags]
    verbose = "--verbose" in flags
    only_verbose = flags <= {"--verbose"}
    if len(args) == 2 and args[0] == "picture" and only_verbose:
        return picture(args[1], verbose)
    if len(args) == 2 and args[0] == "sound" and only_verbose:
        return sound(args[1], verbose)
    if len(args) == 4 and args[0] == "mux":
        return mux(args[1], args[2], args[3], fmt, "--aac" in flags, "--overwrite" in flags,
                   verbose)
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
