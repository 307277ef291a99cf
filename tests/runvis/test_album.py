"""Catches the album naming two entries' videos alike (by case, by a partial's name), or after a
name no Windows program can be given (a byte that is no UTF-8, a backslash of its own) or too
long for the names made of it (its export's work folder), taking a Linux name's backslash for a
folder's, keeping a video made from another entry or with other words as "already made",
keeping a file that is not the album's own (or making a video that a folder at its name will
not let in), counting an export it stopped as failed, an exit code that hides a full disk or a
stop, and a block of rows on the terminal taller than the terminal (its top scrolls away where
it cannot be erased)."""
import os
import signal
import tempfile
import unittest
from unittest import mock

from runvis import accounts, codes, naming

_handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
import album  # noqa: E402  (its run_vis's first import sets a supervisor's stop handlers)
for _s, _h in _handlers.items():
    signal.signal(_s, _h)


class Names(unittest.TestCase):
    def test_names(self):
        cases = [  # paths in the list's order, the names they get
            (["a/song.wav", "b/song.wav", "c/Song.flac"], ["song", "song (2)", "Song (3)"]),
            (["Z:\\m\\x.mp3", "x (2).wav", "x.ogg"], ["x", "x (2)", "x (3)"]),
            (["song.partial.wav", "song.wav"], ["song.partial", "song (2)"]),
            (["song.wav", "song.partial.wav"], ["song", "song.partial (2)"]),
            ([".hidden", "noext", " .wav", "a.b.c"], [".hidden", "noext", "track 3", "a.b"]),
            (["a/bad\udcff\udcfe.wav", "back\\slash.wav", "Z:\\m\\x.wav"],
             ["bad__", "back_slash", "x"]),
            (["L" * 240 + ".wav", "L" * 240 + ".flac", "\u00e9" * 200 + ".wav"],
             ["L" * 229, "L" * 225 + " (2)", "\u00e9" * 114]),
        ]
        for paths, names in cases:
            with self.subTest(paths=paths):
                namer = naming.Namer("d")
                got = [namer.name(n + 1, p) for n, p in enumerate(paths)]
                self.assertEqual(got, [os.path.join("d", f"{n}.mp4") for n in names])

    def test_linux_paths(self):
        for printed, path in [("Z:\\a\\b.wav", "/a/b.wav"), ("z:/a.wav", "/a.wav"),
                              ("C:\\a.wav", None), ("rel\\a.wav", "rel\\a.wav")]:
            with self.subTest(printed):
                self.assertEqual(naming.linux_path(printed), path)


class WhatStands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        d = self.dir.name
        for name in ("a", "b"):
            os.mkdir(os.path.join(d, name))
            with open(os.path.join(d, name, "song.wav"), "w") as f:
                f.write(name)
        self.video = os.path.join(d, "song.mp4")

    def make(self, track, words):
        with open(self.video, "w") as f:
            f.write("video")
        with open(naming.record_of(self.video), "wb") as f:
            f.write(naming.encoded(naming.made_from(track, words)))

    def test_standing(self):
        d = self.dir.name
        a, b = os.path.join(d, "a", "song.wav"), os.path.join(d, "b", "song.wav")
        cases = [  # made from (track, words), None (a file of someone's), "folder" or ""
            # (nothing), asked for (track, words), what stands
            ("", (a, ["--fps", "30"]), "none"),
            ((a, ["--fps", "30"]), (a, ["--fps", "30"]), "made"),
            ((a, ["--fps", "30"]), ("Z:" + a.replace("/", "\\"), ["--fps", "30"]), "made"),
            ((a, ["--fps", "30"]), (b, ["--fps", "30"]), "other"),
            ((a, ["--fps", "30"]), (a, ["--fps", "60"]), "other"),
            (None, (a, []), "foreign"),
            ("folder", (a, []), "folder"),
        ]
        for made, asked, stands in cases:
            with self.subTest(made=made, asked=asked):
                for path in (self.video, naming.record_of(self.video)):
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path):
                        os.unlink(path)
                if made is None:
                    open(self.video, "w").close()
                elif made == "folder":
                    os.mkdir(self.video)
                elif made:
                    self.make(*made)
                self.assertEqual(naming.standing(self.video, naming.made_from(*asked)), stands)

    def test_a_changed_track_is_another_entry(self):
        a = os.path.join(self.dir.name, "a", "song.wav")
        self.make(a, [])
        with open(a, "a") as f:
            f.write("longer now")
        self.assertEqual(naming.standing(self.video, naming.made_from(a, [])), "other")


class Accounts(unittest.TestCase):
    def test_an_exports_end(self):
        cases = [  # status, told of the stop, stopping, complete: what the entry becomes
            (0, False, False, True, "complete"),
            (0, True, True, True, "complete"),
            (0, False, False, False, accounts.FAILED),
            (6, False, False, False, accounts.FAILED),
            (130, True, True, False, accounts.STOPPED),
            (-15, True, True, False, accounts.STOPPED),
            (241, True, True, False, accounts.STOPPED),
            (6, True, True, False, accounts.STOPPED),
            (130, False, True, False, accounts.STOPPED),
            (6, False, True, False, accounts.FAILED),
        ]
        for status, told, stopping, complete, becomes in cases:
            with self.subTest(status=status, told=told, stopping=stopping, complete=complete):
                self.assertEqual(accounts.ended_export(status, told, stopping, complete), becomes)

    def test_exit_codes(self):
        M, K, F, S, N = accounts.MADE, accounts.KEPT, accounts.FAILED, accounts.STOPPED, \
            accounts.NOT_STARTED
        cases = [  # entries (state, status), stopping, disk full, the list's status: the code
            ([(M, 0), (K, None)], False, False, 0, codes.OK),
            ([(M, 0), (F, codes.AUDIO), (F, codes.OUTPUT)], False, False, 0, codes.AUDIO),
            ([(M, 0), (S, 130), (N, None)], True, False, 0, codes.STOPPED),
            ([(M, 0), (F, codes.AUDIO), (S, 130)], True, False, 0, codes.STOPPED),
            ([(F, codes.AUDIO), (F, codes.OUTPUT), (N, None)], False, True, 0, codes.OUTPUT),
            ([(F, codes.OUTPUT), (S, 130), (N, None)], True, True, 0, codes.OUTPUT),
            ([], False, False, codes.USAGE, codes.USAGE),
            ([], False, False, 0, codes.AUDIO),
            ([(M, 0)], False, False, codes.SYSTEM, codes.SYSTEM),
            ([(M, 0)], False, False, codes.AUDIO, codes.OK),
        ]
        for entries, stopping, full, listed, code in cases:
            with self.subTest(entries=entries, stopping=stopping, full=full):
                self.assertEqual(accounts.exit_code(entries, stopping, full, listed), code)

    def test_summary(self):
        M, K, F, S, N = accounts.MADE, accounts.KEPT, accounts.FAILED, accounts.STOPPED, \
            accounts.NOT_STARTED
        cases = [
            ([M], True, "album of 1 entry: 1 made", ""),
            ([M, K, K, F], True, "album of 4 entries: 1 made, 2 already made (kept as they "
             "were), 1 failed", ""),
            ([S, N, N], False, "album of 3 entries: 0 made, 1 stopped (its partial video "
             "removed), 2 not started", "; the list was not read to its end"),
            ([S, S], True, "album of 2 entries: 0 made, 2 stopped (their partial videos "
             "removed)", ""),
        ]
        for states, listed, line, tail in cases:
            with self.subTest(states=states):
                self.assertEqual(accounts.summary(states, listed), (line, tail))


class Drawing(unittest.TestCase):
    def test_the_block_fits_the_terminal(self):
        cases = [  # the terminal's lines, exports running: the export rows shown, "and N more"
            (24, 3, 3, None),
            (6, 4, 4, None),
            (6, 8, 3, 5),
            (3, 2, 0, 2),
            (2, 5, 0, None),
        ]
        for lines, running, shown, more in cases:
            with self.subTest(lines=lines, running=running):
                a = album.Album("d", 1, False, False, [], [])
                a.terminal = True
                a.entries = [album.Entry(n + 1, 5.0, f"t{n}.wav", f"d/t{n}.mp4")
                             for n in range(running)]
                a.running = list(a.entries)
                written = []
                with mock.patch.object(album, "write", written.append), \
                        mock.patch.object(album, "terminal_lines", lambda: lines):
                    a.draw()
                block = "".join(written).splitlines()
                self.assertLessEqual(len(block), max(1, lines - 1))
                self.assertEqual(sum(row.split()[0].isdigit() for row in block), shown)
                self.assertEqual(block[shown] if more else "",
                                 f"  and {more} more" if more else "")
                self.assertTrue(block[-1].startswith("album: "), block[-1])


if __name__ == "__main__":
    unittest.main()
