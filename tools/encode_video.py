#!/usr/bin/env python3
"""run-vis's MP4 encoder, in two steps: the picture as it comes, then the picture with its sound.

    encode_video.py picture PICTURE.mp4 [--verbose] < STREAM.y4m
    encode_video.py mux PICTURE.mp4 SOUND.wav OUT.mp4 [--overwrite] [--verbose]

`picture` hands the YUV4MPEG2 stream on standard input straight to Debian's ffmpeg, which
encodes it as H.264 (yuv420p, x264's preset veryfast, CRF 23) as it comes. SIGINT is ignored and
ffmpeg runs in a session of its own: the producer stops on Ctrl+C and closes the stream, and
what it sent is encoded. `mux` joins the picture with the sound (AAC, 192 kb/s) into OUT,
written beside it under a temporary name and renamed in when complete; an existing OUT is kept
unless --overwrite. ffmpeg's own lines show only with --verbose.

Exit status: 0 done; 2 usage, or OUT exists; 6 the encoder failed or OUT cannot be written, with
one line on stderr.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"]
USAGE = ("usage: encode_video.py picture PICTURE.mp4 [--verbose] < STREAM.y4m\n"
         "       encode_video.py mux PICTURE.mp4 SOUND.wav OUT.mp4 [--overwrite] [--verbose]")


def fail(code, message):
    print(f"run-vis: error: {message}", file=sys.stderr)
    sys.exit(code)


def ffmpeg(args, verbose, stdin=subprocess.DEVNULL):
    """Runs ffmpeg on args; returns its last error line, or None when it succeeded."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info" if verbose else "error",
           "-y", *args]
    done = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          start_new_session=True)
    text = done.stderr.decode(errors="replace")
    if verbose and text:
        sys.stderr.write(text)
    if done.returncode == 0:
        return None
    lines = text.strip().splitlines()
    return lines[-1] if lines else f"ffmpeg exit status {done.returncode}"


def picture(path, verbose):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    error = ffmpeg(["-f", "yuv4mpegpipe", "-i", "-", *X264, "-an", path], verbose,
                   stdin=sys.stdin.buffer)
    if error:
        fail(6, f"the video encoder failed: {error}")
    return 0


def mux(picture_path, sound, out, overwrite, verbose):
    if os.path.exists(out) and not overwrite:
        fail(2, f"{out} already exists (pass --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".tmp", dir=folder)
    except OSError as e:
        fail(6, f"cannot write the video beside {out}: {e.strerror}")
    try:
        partial = os.path.join(work, "video.mp4")
        error = ffmpeg(["-i", picture_path, "-i", sound, "-map", "0:v", "-map", "1:a",
                        "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart",
                        partial], verbose)
        if error:
            fail(6, f"joining the picture and the sound failed: {error}")
        rename_in(partial, out, overwrite)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def rename_in(partial, out, overwrite):
    try:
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
    except FileExistsError:
        fail(6, f"{out} appeared while the video was made; it is left as it was")
    except OSError as e:
        fail(6, f"cannot write {out}: {e.strerror}")


def main(argv):
    flags = {a for a in argv if a in ("--overwrite", "--verbose")}
    args = [a for a in argv if a not in flags]
    verbose = "--verbose" in flags
    if len(args) == 2 and args[0] == "picture" and "--overwrite" not in flags:
        return picture(args[1], verbose)
    if len(args) == 4 and args[0] == "mux":
        return mux(args[1], args[2], args[3], "--overwrite" in flags, verbose)
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
