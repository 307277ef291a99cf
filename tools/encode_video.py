#!/usr/bin/env python3
"""Encodes a YUV4MPEG2 stream from standard input, with a WAV of its sound, into an MP4.

    encode_video.py OUT.mp4 SOUND.wav [--jobs N] [--overwrite] [--verbose]

The stream is cut into segments of whole seconds as it arrives; each segment is encoded by an
x264 of its own (H.264 yuv420p, preset veryfast, CRF 23, each segment starting on a key frame),
several at once, since one x264 keeps only about three cores busy at these sizes. When the stream
ends, the segments are joined without re-encoding and muxed with the sound (AAC, 192 kb/s) into
OUT, written beside it under a temporary name and renamed in when complete. The segments wait in
a folder beside OUT; reading stops while too many wait, so the producer is held back rather than
the disk filled.

SIGINT is ignored: the producer stops on Ctrl+C and closes the stream, and what it sent is
encoded. Exit status: 0 done; 2 usage; 3 the sound file never appeared (the producer failed
first: nothing is written); 6 the encoder failed or OUT cannot be written (one line on stderr).
"""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SEGMENT_SECONDS = 4
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"]


def fail(code, message):
    print(f"run-vis: error: {message}", file=sys.stderr)
    sys.exit(code)


def read_exactly(stream, n):
    """n bytes, or fewer at the end of the stream."""
    parts, got = [], 0
    while got < n:
        chunk = stream.read(n - got)
        if not chunk:
            break
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)


def frame_rate(header):
    for field in header.split()[1:]:
        if field.startswith(b"F") and b":" in field:
            num, den = field[1:].split(b":")
            return int(num), int(den)
    return 25, 1


def frame_bytes(header):
    width = height = 0
    chroma = b"420"
    for field in header.split()[1:]:
        if field.startswith(b"W"):
            width = int(field[1:])
        elif field.startswith(b"H"):
            height = int(field[1:])
        elif field.startswith(b"C"):
            chroma = field[1:]
    if width <= 0 or height <= 0 or width > 16384 or height > 16384:
        return 0
    if chroma.startswith(b"444"):
        return width * height * 3
    if chroma.startswith(b"422"):
        return width * height * 2
    if chroma.startswith(b"mono"):
        return width * height
    return width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)


class Encoders:
    """At most `jobs` x264s at a time, one per finished segment."""

    def __init__(self, jobs, verbose):
        self.jobs = jobs
        self.verbose = verbose
        self.running = []  # (process, segment path, output path)
        self.failed = None

    def _reap(self, block):
        still = []
        for proc, segment, out in self.running:
            if block and not still and proc.poll() is None:
                proc.wait()
            code = proc.poll()
            if code is None:
                still.append((proc, segment, out))
                continue
            err = proc.stderr.read().decode(errors="replace").strip()
            proc.stderr.close()
            os.remove(segment)
            if code != 0 and not self.failed:
                self.failed = err.splitlines()[-1] if err else f"ffmpeg exit status {code}"
            elif self.verbose and err:
                print(err, file=sys.stderr)
        self.running = still

    def waiting(self):
        self._reap(False)
        return len(self.running)

    def start(self, segment, out):
        while self.waiting() >= self.jobs:
            self._reap(True)
        cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
               "-f", "yuv4mpegpipe", "-i", segment, *X264, "-an", out]
        # Its own session: the terminal's Ctrl+C is for the producer, not for the encoders.
        self.running.append((subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.PIPE,
                                              start_new_session=True), segment, out))

    def finish(self):
        while self.running:
            self._reap(True)


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    flags = [a for a in argv if a.startswith("--")]
    jobs = max(1, (os.cpu_count() or 2) // 2)
    overwrite = verbose = False
    for flag in flags:
        if flag.startswith("--jobs="):
            jobs = max(1, int(flag.split("=", 1)[1]))
        elif flag == "--overwrite":
            overwrite = True
        elif flag == "--verbose":
            verbose = True
        else:
            fail(2, f"encode_video.py: unknown option {flag}")
    if len(args) != 2:
        fail(2, "usage: encode_video.py OUT.mp4 SOUND.wav [--jobs=N] [--overwrite] [--verbose]")
    out, sound = args
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if os.path.exists(out) and not overwrite:
        fail(2, f"{out} already exists (pass --overwrite to replace it)")

    folder = os.path.dirname(os.path.abspath(out))
    try:
        work = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", suffix=".parts", dir=folder)
    except OSError as e:
        fail(6, f"cannot write the video beside {out}: {e.strerror}")
    try:
        return encode(sys.stdin.buffer, out, sound, work, jobs, overwrite, verbose)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def encode(stream, out, sound, work, jobs, overwrite, verbose):
    header = stream.readline()
    if not header.startswith(b"YUV4MPEG2 "):
        if not header and not os.path.exists(sound):
            return 3
        fail(6, "the video stream is empty or not YUV4MPEG2")
    size = frame_bytes(header)
    num, den = frame_rate(header)
    if size == 0 or num <= 0 or den <= 0:
        fail(6, "the video stream's header is not one vishost writes")
    per_segment = max(1, SEGMENT_SECONDS * num // den)
    encoders = Encoders(jobs, verbose)
    segments = []
    frames = 0
    ended = False
    while not ended:
        path = os.path.join(work, f"segment{len(segments):05d}.y4m")
        count = 0
        with open(path, "wb") as f:
            f.write(header)
            while count < per_segment:
                tag = stream.readline()
                if not tag.startswith(b"FRAME"):
                    ended = True
                    break
                data = read_exactly(stream, size)
                if len(data) < size:
                    ended = True
                    break
                f.write(b"FRAME\n")
                f.write(data)
                count += 1
        if count == 0:
            os.remove(path)
            break
        frames += count
        encoded = os.path.join(work, f"segment{len(segments):05d}.mp4")
        segments.append(encoded)
        encoders.start(path, encoded)
        if encoders.failed:
            break
    encoders.finish()
    if encoders.failed:
        fail(6, f"the video encoder failed: {encoders.failed}")
    if not os.path.exists(sound):
        return 3
    if not segments:
        fail(6, "the video stream held no frames")

    listing = os.path.join(work, "segments.txt")
    with open(listing, "w") as f:
        for s in segments:
            f.write(f"file '{os.path.basename(s)}'\n")
    partial = os.path.join(os.path.dirname(os.path.abspath(out)),
                           f".{os.path.basename(out)}.{os.getpid()}.tmp.mp4")
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error" if not verbose else "info",
           "-y", "-f", "concat", "-i", listing, "-i", sound, "-map", "0:v", "-map", "1:a",
           "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", partial]
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          start_new_session=True)
    if done.returncode != 0:
        if os.path.exists(partial):
            os.remove(partial)
        err = done.stderr.decode(errors="replace").strip().splitlines()
        fail(6, f"joining the video failed: {err[-1] if err else done.returncode}")
    if verbose and done.stderr:
        sys.stderr.write(done.stderr.decode(errors="replace"))
    try:
        if overwrite:
            os.replace(partial, out)
        else:
            try:
                # A file that appeared at OUT meanwhile is kept: a link fails where a rename
                # would replace it.
                os.link(partial, out)
                os.remove(partial)
            except FileExistsError:
                raise
            except OSError:
                if os.path.exists(out):
                    raise FileExistsError(errno.EEXIST, "it appeared while the video was made")
                os.replace(partial, out)
    except OSError as e:
        if os.path.exists(partial):
            os.remove(partial)
        fail(6, f"cannot write {out}: {e.strerror}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
