"""Catches a split export's pieces that would make a wrong or wasteful video: starts out of order,
repeated or past the track's end (a piece with no frames, frames drawn twice), a count other
than RUN_VIS_PIECES asks, a default piece under the smallest worth its Wine environment, and a
balance that gives a later piece, which passes over more frames first, more frames to draw
(at 40 frames a second or more, where a drawn frame costs more than its sound's encoding)."""
import os
import signal
import unittest
from unittest import mock

_handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
import run_vis  # noqa: E402  (its first import sets a supervisor's stop handlers)
for _s, _h in _handlers.items():
    signal.signal(_s, _h)


class Words:
    """The few of run-vis's words that the split reads."""

    def __init__(self, **values):
        self.values = values
        self.tracks = ["track.wav"]

    def given(self, name):
        return name in self.values


class SplitStarts(unittest.TestCase):
    def starts(self, seconds, pieces=None, cores=15, **values):
        env = {k: v for k, v in os.environ.items() if k != run_vis.PIECES_VARIABLE}
        if pieces is not None:
            env[run_vis.PIECES_VARIABLE] = str(pieces)
        with mock.patch.dict(os.environ, env, clear=True), \
                mock.patch.object(run_vis, "track_seconds", return_value=seconds), \
                mock.patch.object(run_vis.wine_session, "inherited", return_value=False), \
                mock.patch.object(os, "sched_getaffinity", return_value=set(range(cores))):
            return run_vis.split_starts(Words(**values), "demo.wav")

    def test_the_pieces_cover_the_frames_once_in_order(self):
        # (seconds, RUN_VIS_PIECES or None, cores, words, pieces wanted or None for one piece)
        cases = [
            (180, None, 15, {}, 7),
            (180, None, 15, {"--size": "1920x1080"}, 7),
            (180, None, 64, {}, 8),  # eight at most
            (60, None, 15, {"--size": "161x121"}, 5),  # a sixth would be too short
            (180, None, 6, {}, 3),
            (180, None, 2, {}, None),
            (59, None, 15, {}, None),  # under SPLIT_FROM frames at 40 a second
            (60, None, 15, {"--size": "1280x720"}, 5),
            (31, 3, 15, {"--size": "161x121"}, 3),
            (31, 3, 15, {"--size": "640x480"}, 3),
            (31, 16, 15, {}, 3),  # frames // MIN_PIECE
            (180, 2, 15, {"--fps": "60"}, 2),
            (180, None, 15, {"--seconds": "30"}, None),
            (180, None, 15, {"--size": "nonsense"}, 7),
        ]
        for seconds, pieces, cores, values, wanted in cases:
            with self.subTest(seconds=seconds, pieces=pieces, cores=cores, values=values):
                starts = self.starts(seconds, pieces, cores, **values)
                if wanted is None:
                    self.assertIsNone(starts)
                    continue
                frames = int(min(seconds, float(values.get("--seconds", seconds)))
                             * float(values.get("--fps", 40)))
                self.assertEqual(len(starts), wanted)
                self.assertEqual(starts[0], 0)
                ends = starts[1:] + [frames]
                sizes = [b - a for a, b in zip(starts, ends)]
                self.assertTrue(all(s > 0 for s in sizes), sizes)
                if pieces is None:
                    self.assertGreaterEqual(min(sizes), run_vis.MIN_PIECE, sizes)
                self.assertEqual(sizes, sorted(sizes, reverse=True), sizes)


if __name__ == "__main__":
    unittest.main()
