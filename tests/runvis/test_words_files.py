"""Catches the user's words read wrongly (run-vis's own options given to vishost, a value taken
for a track, a word taken for a flag of vishost's that is none, a later --video not replacing an
earlier one, an album let run with words it cannot use, no track or an empty folder's name, an
album's video made again for words written otherwise, or kept for words that change it), a
finished output moved into place over a file it must keep, and two runs let make one output at
once (or none made where the file system takes no locks)."""
import errno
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
    "--overwrite": ("-", "-"), "--plugin": ("FILE", "input"), "--fps": ("F", "-"),
    "--quiet": ("-", "-"), "--default-track": ("FILE", "input"), "--list-tracks": ("-", "-"),
    "--dry-run": ("-", "-"),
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
                           (["--video-dir"], "--video-dir needs a folder"),
                           (["--video-dir=", "a.wav"], "--video-dir needs a folder"),
                           (["--video-dir", "", "a.wav"], "--video-dir needs a folder")]:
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
            (["--video-dir", "d", "--list-tracks", "a.wav"], "--list-tracks is not for an album"),
            (["--video-dir", "d", "a.wav", "--dry-run"], "--dry-run is not for an album"),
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


    def test_the_words_that_shape_a_video(self):
        here = os.path.abspath("p.dll")
        cases = [  # two commands' words, whether their videos are alike
            (["a.m3u", "--fps", "30"], ["--fps=30", "/x/a.m3u", "b.wav"], True),
            (["--fps", "25", "--fps", "30", "a.wav"], ["--fps", "30", "a.wav"], True),
            (["--frames", "5", "--fps", "30", "a.wav"], ["--fps", "30", "--frames", "5"], True),
            (["--plugin", "p.dll", "a.wav"], ["--plugin", here, "a.wav"], True),
            (["--quiet", "--overwrite", "--default-track", "d.wav", "a.wav"], ["a.wav"], True),
            (["--fps", "30", "a.wav"], ["--fps", "25", "a.wav"], False),
            (["--fps", "30", "a.wav"], ["a.wav"], False),
            (["--plugin", "p.dll", "a.wav"], ["--plugin", "/x/p.dll", "a.wav"], False),
            (["--", "--fps", "a.wav"], ["--fps", "a.wav"], False),
        ]
        for one, other, alike in cases:
            with self.subTest(one=one, other=other):
                self.assertEqual(Words(one, TABLE).shaping() == Words(other, TABLE).shaping(),
                                 alike)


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


class Claiming(unittest.TestCase):
    def test_one_claim_at_a_time(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, ".v.mp4.making")
            first = files.claim(path)
            self.assertIsNotNone(first)
            self.assertIsNone(files.claim(path), "a place claimed twice at once")
            files.let_go(path, first)
            self.assertFalse(os.path.exists(path))
            # One left behind by a run that was killed holds no lock: it is claimed again.
            open(path, "w").close()
            again = files.claim(path)
            self.assertIsNotNone(again, "a lock file left behind could not be claimed")
            files.let_go(path, again)

    def test_a_file_system_without_locks(self):
        # Where no lock can be taken at all, the output is made as it was before there were
        # locks, not refused.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, ".v.mp4.making")
            with mock.patch("fcntl.flock", side_effect=OSError(errno.ENOLCK, "no locks")):
                got = files.claim(path)
            self.assertIsNotNone(got)
            files.let_go(path, got)

    def test_a_claim_let_go_while_it_is_opened(self):
        # The holder removes the name and lets go between another's open and its lock: that
        # other's lock is on a file no longer at the name, and it claims the name anew.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, ".v.mp4.making")
            held = [files.claim(path)]
            opened = os.open

            def open_then_let_go(*args, **kwargs):
                fd = opened(*args, **kwargs)
                if held:
                    files.let_go(path, held.pop())
                return fd
            with mock.patch("os.open", open_then_let_go):
                got = files.claim(path)
            self.assertIsNotNone(got)
            self.assertTrue(os.path.samestat(os.fstat(got), os.stat(path)),
                            "the lock taken is on a file no longer at its name")
            files.let_go(path, got)


if __name__ == "__main__":
    unittest.main()
