"""Catches run-vis's exit codes drifting from vishost's table, a stop by SIGINT not ended by
SIGINT (a shell's loop then goes on) or one by SIGTERM so ended, and run-vis showing a name
otherwise than vishost does (a control or bidi character let through, a byte that is no UTF-8
shown as another), by the table of names both are held to."""
import os
import re
import signal
import unittest
import urllib.parse

from runvis import codes, text

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def shared_names():
    with open(os.path.join(ROOT, "tests", "fixtures", "shown_names.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, shown = line.rstrip("\n").split("\t")
            yield urllib.parse.unquote_to_bytes(name), shown


class ExitCodes(unittest.TestCase):
    def test_equal_to_vishosts_table(self):
        with open(os.path.join(ROOT, "host", "system", "exit_codes.h"), encoding="utf-8") as f:
            header = dict((n, int(v)) for n, v in re.findall(r"\b(kExit\w+)\s*=\s*(\d+)", f.read()))
        self.assertTrue(header)
        self.assertEqual(codes.BY_NAME, header)
        for name, value in codes.BY_NAME.items():
            with self.subTest(name):
                self.assertIn(value, vars(codes).values())


class AfterAStop(unittest.TestCase):
    def test_a_child_a_signal_ended_after_a_stop_was_stopped(self):
        cases = [  # the child's code, the run stopping: the run's code
            (-15, True, codes.STOPPED), (-9, True, codes.STOPPED), (-15, False, -15),
            (0, True, 0), (codes.OUTPUT, True, codes.OUTPUT), (codes.STOPPED, True, codes.STOPPED),
            (None, True, None), (codes.READER_GONE, True, codes.STOPPED),
            (codes.READER_GONE, False, codes.READER_GONE),
        ]
        for code, stopping, run in cases:
            with self.subTest(code=code, stopping=stopping):
                self.assertEqual(codes.after_stop(code, stopping), run)


class Leaving(unittest.TestCase):
    def test_how_a_process_ends_by_its_code_and_its_stop(self):
        cases = [  # the code it leaves with, the signal of its stop: its status, as waitpid's
            (codes.STOPPED, signal.SIGINT, -signal.SIGINT), (codes.STOPPED, signal.SIGTERM, 130),
            (codes.STOPPED, signal.SIGHUP, 130), (codes.STOPPED, None, 130),
            (codes.OK, signal.SIGINT, 0), (codes.OUTPUT, signal.SIGINT, codes.OUTPUT),
            (codes.READER_GONE, None, -signal.SIGPIPE),
        ]
        for code, stop, status in cases:
            with self.subTest(code=code, stop=stop):
                child = os.fork()
                if child == 0:
                    try:
                        if stop is not None:
                            codes.stop_received(stop)
                            codes.stop_received(signal.SIGHUP)  # the first stop counts
                        codes.leave(code, os._exit)
                    finally:
                        os._exit(99)
                self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), status)


class ShownNames(unittest.TestCase):
    def test_the_shared_table(self):
        rows = list(shared_names())
        self.assertGreater(len(rows), 10)
        for name, shown in rows:
            with self.subTest(name=name):
                self.assertEqual(text.shown(name), shown)
                # As the file system gives a name to Python: bytes that are no UTF-8 escaped.
                self.assertEqual(text.shown(name.decode("utf-8", "surrogateescape")), shown)
                # Shown twice, a name comes out as it did once.
                self.assertEqual(text.shown(shown), shown)

    def test_widths_and_fitting(self):
        cases = [  # text, columns it takes, fitted to 5
            ("abc", 3, "abc  "),
            ("日本語", 6, "日本 "),
            ("e\u0301t\u00e9", 3, "e\u0301t\u00e9  "),
            ("abcdefg", 7, "abcde"),
            ("", 0, "     "),
        ]
        for s, columns, fitted in cases:
            with self.subTest(s):
                self.assertEqual(text.width(s), columns)
                self.assertEqual(text.fit(s, 5), fitted)
                self.assertEqual(text.width(text.fit(s, 5)), 5)


if __name__ == "__main__":
    unittest.main()
