"""Catches a run that cannot have a PID namespace of its own going on silently with --verbose,
or saying so without it, taking itself for owned, or left without its sweeper."""
import os
import stat
import unittest
from unittest import mock

from runvis import ownership


class NoNamespace(unittest.TestCase):
    def test_the_fallback_is_said_in_one_line_with_verbose(self):
        for verbose, lines in ((True, 1), (False, 0)):
            with self.subTest(verbose=verbose), \
                    mock.patch.dict(os.environ, {ownership.OWNED: "", ownership.SWEEP: ""}), \
                    mock.patch.object(ownership, "_unshare",
                                      side_effect=PermissionError(1, "Operation not permitted")):
                said = []
                ownership.own(verbose, said.append)
                self.assertEqual(len(said), lines, said)
                if said:
                    self.assertIn("no PID namespace here (Operation not permitted)", said[0])
                self.assertFalse(ownership.owned())
                # The sweeper still serves the run: its descriptor is a pipe's, for children.
                (fd,) = ownership.sweep_fds()
                self.assertTrue(stat.S_ISFIFO(os.fstat(fd).st_mode))
                os.close(fd)


if __name__ == "__main__":
    unittest.main()
