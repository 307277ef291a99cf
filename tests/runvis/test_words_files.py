"""Catches the user's words read wrongly (run-vis's own options given to vishost, a value taken
for a track, a word taken for a flag of vishost's that is none, a later --video not replacing an
earlier one, an album let run with words it cannot use or no track at all), and a finished
output moved into place over a file it must keep."""
import os
import tempfile
import unittest
from unittest import mock

from runvis import files
from runvis.words import UsageError, Words

# A small option table as vishost --list-options gives it.
TABLE = {
    "--frames": ("N", "-"), "--video": ("FILE", "output"), "--sheet": ("FILE", "output"),
    "--record": ("FILE", "output"), "--live": ("-", "-"), "--track": ("N", "-"),
    "--overwrite": ("-", "-"), "--plugin": ("FILE", "input"),
}


class ReadingWords(unittest.TestCase):
    def test_words(self):
        cases = [  # words, video, video_dir, jobs, passed, tracks, outputs
            (["a.wav", "--frames", "5"], None, None, "0", ["a.wav", "--frames", "5"], ["a.wav"],
             []),
            (["--video", "v.mp4", "a.wav"], "v.mp4", None, "0", ["a.wav"], ["a.wav"], ["--video"]),
            (["--video=v.mkv", "--video", "w.mp4"], "w.mp4", None, "0", [], [], ["--video"]),
            # vishost's own stream stays vishost's; a later file of run-vis's replaces it.
            (["--video", "-", "a.wav"], None, None, "0", ["--video", "-", "a.wav"], ["a.wav"],
             ["--video"]),
            (["--video", "s.y4m", "--video", "v.mp4"], "v.mp4", None, "0", [], [],
             ["--video", "--video"]),
            (["--video-dir", "d", "--jobs=3", "x.m3u"], None, "d", "3", ["x.m3u"], ["x.m3u"], []),
            # A value is no track; after -- every word is one, dashes too.
            (["--plugin", "p.dll", "--", "--live", "b.wav"], None, None, "0",
             ["--plugin", "p.dll", "--", "--live", "b.wav"], ["--live", "b.wav"], []),
            # A word with a dash that is no option is vishost's to refuse, and no track.
            (["--nosuch", "a.wav"], None, None, "0", ["--nosuch", "a.wav"], ["a.wav"], []),
            # A missing value of vishost's is vishost's to say.
            (["a.wav", "--frames"], None, None, "0", ["a.wav", "--frames"], ["a.wav"], []),
        ]
        for argv, video, video_dir, jobs, passed, tracks, outputs in cases:
            with self.subTest(argv=argv):
                w = Words(argv, TABLE)
                self.assertEqual((w.video, w.video_dir, w.jobs, w.passed, w.tracks, w.outputs),
                                 (video, video_dir, jobs, passed, tracks, outputs))

    def test_flags(self):
        cases = [  # words, the flags of vishost's taken as given
            (["--live", "--overwrite", "a.wav"], {"--live", "--overwrite"}),
            (["--nosuch", "--frames", "5", "--track=2"], set()),
            (["--video-dir", "d", "--jobs", "2", "--", "--live"], set()),
        ]
        for argv, flags in cases:
            with self.subTest(argv=argv):
                self.assertEqual(Words(argv, TABLE).flags, flags)

    def test_own_options_need_values(self):
        for argv, said in [(["a.wav", "--jobs"], "--jobs needs a whole number"),
                           (["--video-dir"], "--video-dir needs a folder")]:
            with self.subTest(argv=argv), self.assertRaisesRegex(UsageError, said):
                Words(argv, TABLE)

    def test_what_an_album_refuses(self):
        cases = [  # words, refusal (a part of it), None: an album
            (["--video-dir", "d", "a.wav"], None),
            (["--video-dir", "d", "--jobs", "256", "a.wav"], None),
            (["--video-dir", "d"], "name the tracks or playlists"),
            (["--video-dir", "d", "--frames", "5"], "name the tracks or playlists"),
            (["--video-dir", "d", "--video", "v.mp4", "a.wav"], "--video is not for an album"),
            (["--video-dir", "d", "--sheet", "s.png", "a.wav"], "--sheet is not for an album"),
            (["--video-dir", "d", "--live", "a.wav"], "--live is not for an album"),
            (["--video-dir", "d", "--track", "2", "a.wav"], "--track is not for an album"),
            (["--video-dir", "d", "--jobs", "257", "a.wav"], "--jobs needs a whole number"),
            (["--video-dir", "d", "--jobs", "-1", "a.wav"], "--jobs needs a whole number"),
            (["--video-dir", "d", "--jobs", "0007", "a.wav"], "--jobs needs a whole number"),
        ]
        for argv, refusal in cases:
            with self.subTest(argv=argv):
                said = Words(argv, TABLE).album_refusal()
                if refusal is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(refusal, said or "")


class Placing(unittest.TestCase):
    def test_place(self):
        cases = [  # overwrite, a file stands at out, links work, raises, what out holds after
            (False, False, True, None, "new"),
            (False, True, True, FileExistsError, "old"),
            (True, True, True, None, "new"),
            (True, False, True, None, "new"),
            (False, False, False, None, "new"),
            (False, True, False, FileExistsError, "old"),
        ]
        for overwrite, stands, links, raises, after in cases:
            with self.subTest(overwrite=overwrite, stands=stands, links=links), \
                    tempfile.TemporaryDirectory() as d:
                partial, out = os.path.join(d, ".v.tmp"), os.path.join(d, "v.mp4")
                with open(partial, "w") as f:
                    f.write("new")
                if stands:
                    with open(out, "w") as f:
                        f.write("old")
                failing = mock.patch("os.link", side_effect=PermissionError(1, "no links"))
                with failing if not links else mock.patch("os.link", os.link):
                    if raises:
                        with self.assertRaises(raises):
                            files.place(partial, out, overwrite)
                    else:
                        files.place(partial, out, overwrite)
                with open(out) as f:
                    self.assertEqual(f.read(), after)
                # A partial moved in is gone; one refused is left for its maker to remove.
                self.assertEqual(os.path.exists(partial), raises is not None)

    def test_a_folder_that_cannot_be_written(self):
        with tempfile.TemporaryDirectory() as d:
            partial = os.path.join(d, ".v.tmp")
            open(partial, "w").close()
            with self.assertRaises(OSError) as raised:
                files.place(partial, os.path.join(d, "gone", "v.mp4"), False)
            self.assertNotIsInstance(raised.exception, FileExistsError)


if __name__ == "__main__":
    unittest.main()
