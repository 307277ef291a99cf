"""Catches an encoder that misreads the stream's frame rate (a picture queue too short at a high
--fps: ffmpeg and vishost then wait on each other for ever), that holds up a producer on an
encoder that does not read yet, takes more of a stream than its header line, starts an ffmpeg
for a stream that ended before its first frame, gives the join the wrong arguments (the picture
encoded again, the sound not cut after a stop, the index not first in an MP4, a path that ffmpeg
takes for an option or a protocol), or takes an ffmpeg that ended 0 without writing its output's
index for one that succeeded."""
import os
import signal
import tempfile
import threading
import unittest
from unittest import mock

from runvis import encoder

BOUND = 10  # seconds: far more than any case here takes


def read_all(fd):
    out = b""
    while True:
        data = os.read(fd, 1 << 16)
        if not data:
            os.close(fd)
            return out
        out += data


class Rules(unittest.TestCase):
    def test_the_frame_rate_from_the_header(self):
        for header, rate in [(b"YUV4MPEG2 W640 H480 F40:1 Ip A1:1 C444\n", 40.0),
                             (b"YUV4MPEG2 W8 H8 F30000:1001\n", 30000 / 1001),
                             (b"YUV4MPEG2 W8 H8 F500:1 C420\n", 500.0),
                             (b"YUV4MPEG2 W8 H8 F40:0\n", 0.0), (b"YUV4MPEG2 F40\n", 0.0),
                             (b"YUV4MPEG2 W8 H8\n", 0.0), (b"", 0.0)]:
            with self.subTest(header=header):
                self.assertAlmostEqual(encoder.frame_rate(header), rate)

    def test_the_picture_queue_holds_0_15_s_of_frames(self):
        for rate, frames in [(0, 8), (40, 8), (53.4, 9), (60, 9), (500, 75), (1000, 150)]:
            with self.subTest(rate=rate):
                self.assertEqual(encoder.picture_queue(rate), frames)

    def test_the_join_arguments(self):
        # The sound and the output named as ffmpeg would take them for a protocol and an option.
        sound, out = "file:" + os.path.abspath("pipe:x/s"), "file:" + os.path.abspath("-d/out")
        # case | picture | copied | shortest | format | wanted in order | not wanted
        cases = [
            ("record", "/w/p.mp4", False, False, "mp4",
             ["-i", "file:/w/p.mp4", "-i", sound, "-map", "0:v", "-map", "1:a", "-c:v", "copy",
              "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4", out], ["-shortest", "concat"]),
            ("pieces", "/w/pieces.txt", True, False, "matroska",
             ["-f", "concat", "-i", "file:/w/pieces.txt", "-c:v", "copy", "-c:a", "copy", "-f",
              "matroska", out], ["-shortest", "+faststart", "aac"]),
            ("stopped", "/w/pieces.txt", True, True, "mov",
             ["-f", "concat", "-c:a", "copy", "-shortest", "-map_metadata", "-1", "-movflags",
              "+faststart", "-f", "mov", out], ["aac"]),
        ]
        for name, picture, copied, shortest, fmt, wanted, unwanted in cases:
            with self.subTest(name):
                args = encoder.mux_args(picture, "pipe:x/s", fmt, "-d/out", copied, shortest)
                at = 0
                for word in wanted:
                    self.assertIn(word, args[at:], f"{word} after {args[:at]}: {args}")
                    at = args.index(word, at) + 1
                self.assertEqual(args[-1], out)
                for word in unwanted:
                    self.assertNotIn(word, args)

    def test_the_failure_line(self):
        unwritten = "Error writing trailer of file:/w/p.mp4: No space left on device"
        # its words | exit code | the line
        for said, code, line in [
                (b"[libx264] starting\nx264: no room left\n", 0, None),
                (b"[libx264] starting\nx264: no room left\n", 1,
                 "the video encoder failed: x264: no room left"),
                (b"[libx264] starting\n", -signal.SIGKILL,
                 "the video encoder had not finished when its time was up, and was ended"),
                (f"[libx264] starting\n{unwritten}\n".encode(), 0,
                 f"the video encoder failed: {unwritten}")]:
            with self.subTest(code=code, said=said), tempfile.TemporaryFile() as f:
                f.write(said)
                self.assertEqual(encoder.failure(mock.Mock(said=f), code, "the video encoder"),
                                 line)


class Streams(unittest.TestCase):
    def test_the_sound_is_taken_while_its_encoder_reads_nothing(self):
        source_r, source_w = os.pipe()
        out = encoder.buffered(source_r)
        data = os.urandom(3 << 20)  # far more than the pipes between hold
        writer = threading.Thread(target=lambda: (encoder.write_all(source_w, data),
                                                  os.close(source_w)))
        writer.start()
        writer.join(BOUND)
        self.assertFalse(writer.is_alive(), "the producer was held up by the encoder")
        self.assertEqual(read_all(out), data)

    def test_the_header_is_read_alone(self):
        r, w = os.pipe()
        os.write(w, b"YUV4MPEG2 W8 H8 F40:1\nFRAME\n....")
        os.close(w)
        self.assertEqual(encoder.header_of(r), b"YUV4MPEG2 W8 H8 F40:1\n")
        self.assertEqual(read_all(r), b"FRAME\n....")

    def test_a_picture_spliced_on_whole(self):
        r, w = os.pipe()
        out = encoder.spliced(r, b"HEADER\n")
        data = os.urandom(2 << 20)
        threading.Thread(target=lambda: (encoder.write_all(w, data), os.close(w))).start()
        self.assertEqual(read_all(out), b"HEADER\n" + data)

    def test_a_stream_that_ends_before_its_first_frame_starts_no_encoder(self):
        for make in ("picture", "video", "sound"):
            with self.subTest(make), mock.patch.object(encoder, "ffmpeg") as ffmpeg:
                stream_r, stream_w = os.pipe()
                sound_r, sound_w = os.pipe()
                os.close(stream_w)
                os.close(sound_w)
                if make == "picture":
                    e = encoder.picture(stream_r, "p.mp4", "mp4", False)
                    os.close(sound_r)
                elif make == "sound":
                    e = encoder.sound(sound_r, "s.m4a", False)
                    os.close(stream_r)
                else:
                    e = encoder.picture(stream_r, "v.mp4", "mp4", False, sound_r)
                self.assertTrue(e.done.wait(BOUND), "the encoder never ended")
                self.assertEqual(e.finish(), "")
                self.assertIsNone(e.error)
                ffmpeg.assert_not_called()

    def test_the_threads_given_to_x264(self):
        for threads, sound, wanted in [(None, False, None), (3, False, "3"), (5, True, "5")]:
            with self.subTest(threads=threads, sound=sound), \
                    mock.patch.object(encoder, "ffmpeg") as ffmpeg:
                ffmpeg.return_value = mock.Mock(wait=lambda timeout=None: 0)
                stream_r, stream_w = os.pipe()
                os.write(stream_w, b"YUV4MPEG2 W8 H8 F40:1\n")
                os.close(stream_w)
                sound_r = None
                if sound:
                    sound_r, sound_w = os.pipe()
                    os.close(sound_w)
                e = encoder.picture(stream_r, "/w/p.mp4", "mp4", False, sound_r, threads=threads)
                self.assertTrue(e.done.wait(BOUND), "the encoder never ended")
                e.finish()
                args = ffmpeg.call_args[0][0]
                if wanted is None:
                    self.assertNotIn("-threads", args)
                else:
                    self.assertEqual(args[args.index("-threads") + 1], wanted)
                    self.assertLess(args.index("libx264"), args.index("-threads"))
                    self.assertLess(args.index("-threads"), args.index("file:/w/p.mp4"))


if __name__ == "__main__":
    unittest.main()
