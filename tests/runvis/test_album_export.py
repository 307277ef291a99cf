"""Catches an album's stop that does not reach an export it runs on a thread (one still in its
dry run, or not yet started), that raises into the album's thread, or an export ended without
its one line, without closing its words' pipe (the album would wait for ever) or leaving its
work folders behind."""
import os
import select
import signal
import stat
import tempfile
import threading
import unittest
from unittest import mock

_handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
import run_vis  # noqa: E402  (its first import sets a supervisor's stop handlers)
from runvis import children  # noqa: E402
for _s, _h in _handlers.items():
    signal.signal(_s, _h)

BOUND = 20  # seconds: far more than a stop takes, far less than the dry run left alone


class StoppedExport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # A dry run that would take far longer than the bound, unless the stop ends it.
        self.dry = os.path.join(self.dir.name, "vishost")
        with open(self.dry, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(self.dry, stat.S_IRWXU)
        os.mkdir(os.path.join(self.dir.name, "build"))
        os.mkdir(os.path.join(self.dir.name, "videos"))

    def test_a_stop_ends_the_export_as_stopped_with_its_line(self):
        for when in ("before it starts", "during its dry run"):
            with self.subTest(when=when), \
                    mock.patch.multiple(run_vis, VISHOST=self.dry,
                                        BUILD=os.path.join(self.dir.name, "build")), \
                    mock.patch.object(children, "TABLE", children.Table()) as table:
                run = run_vis.Run(handlers=False)
                self.addCleanup(table.kill_all)
                if when == "before it starts":
                    table.stop()  # the album's stop
                said_r, said_w = os.pipe()
                ended = {}
                video = os.path.join(self.dir.name, "videos", "song.partial.mp4")
                thread = threading.Thread(target=lambda: ended.update(status=run_vis.album_export(
                    run, ["song.wav"], video, dict(os.environ), False, False, said_w)))
                thread.start()
                if when == "during its dry run":
                    for _ in range(BOUND * 100):
                        if table.children:
                            break
                        threading.Event().wait(0.01)
                    self.assertTrue(table.children, "the dry run never started")
                    table.stop()  # raises nothing into this (the album's) thread
                thread.join(BOUND)
                self.assertFalse(thread.is_alive(), "the stop did not end the export")
                said = b""
                while True:  # to the pipe's end: the export closes its words' pipe
                    ready, _, _ = select.select([said_r], [], [], BOUND)
                    self.assertTrue(ready, "the export's words' pipe was never closed")
                    data = os.read(said_r, 4096)
                    if not data:
                        break
                    said += data
                os.close(said_r)
                self.assertEqual(ended.get("status"), run_vis.EXIT_STOPPED)
                self.assertEqual(said, b"run-vis: stopped before the first frame; "
                                       b"no video written\n")
                for folder in ("videos", "build"):
                    self.assertEqual(os.listdir(os.path.join(self.dir.name, folder)), [])


if __name__ == "__main__":
    unittest.main()
