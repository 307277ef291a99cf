#!/usr/bin/env python3
"""Encodes a YUV4MPEG2 stream from standard input, with a WAV of its sound, into an MP4.

    encode_video.py OUT.mp4 SOUND.wav [--overwrite] [--verbose]

The stream goes straight to Debian's ffmpeg, which encodes it as H.264 (yuv420p, x264's preset
veryfast, CRF 23) as it comes; when it ends, the picture is muxed with the sound (AAC, 192 kb/s)
into OUT, written beside it under a temporary name and renamed in when complete. An existing OUT
is refused unless --overwrite. ffmpeg's own lines show only with --verbose.

SIGINT is ignored, and the encoders run in a session of their own: the producer stops on Ctrl+C
and closes the stream, and what it sent is encoded. Exit status: 0 done; 2 usage or OUT exists;
3 the sound file never appeared (the producer failed first: nothing is written); 6 the encoder
failed or OUT cannot be written (one line on stderr).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"]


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


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    flags = set(a for a in argv if a.startswith("--"))
    if len(args) != 2 or not flags <= {"--overwrite", "--verbose"}:
        fail(2, "usage: encode_video.py OUT.mp4 SOUND.wav [--overwrite] [--verbose]")
    out, sound = args
    overwrite, verbose = "--overwrite" in flags, "--verbose" in flags
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if os.path.exists(out) and not overwrite:
        fail(2, f"{out} already exists (pass --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".parts", dir=folder)
    except OSError as e:
        fail(6, f"cannot write the video beside {out}: {e.strerror}")
    try:
        return encode(out, sound, work, overwrite, verbose)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def encode(out, sound, work, overwrite, verbose):
    picture = os.path.join(work, "picture.mp4")
    error = ffmpeg(["-f", "yuv4mpegpipe", "-i", "-", *X264, "-an", picture], verbose,
                   stdin=sys.stdin.buffer)
    if not os.path.exists(sound):
        return 3  # the producer failed, and has said why
    if error:
        fail(6, f"the video encoder failed: {error}")
    partial = os.path.join(work, "video.mp4")
    error = ffmpeg(["-i", picture, "-i", sound, "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                    "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", partial], verbose)
    if error:
        fail(6, f"joining the picture and the sound failed: {error}")
    try:
        if overwrite:
            os.replace(partial, out)
        else:
            try:
                # A file that appeared at OUT meanwhile is kept: a link fails where a rename
                # would replace it.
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
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
