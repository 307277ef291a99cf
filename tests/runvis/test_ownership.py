"""Catches a run that cannot have a PID namespace of its own going on silently with --verbose,
or saying so without it, taking itself for owned, or left without its sweeper; and a program of
such a run started without the run's sweeper's channel (vishost's short steps) leaving what it
made once it is killed."""
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from runvis import ownership


def refused(number, words):
    return OSError(number, words)


class NoNamespace(unittest.TestCase):
    def test_the_fallback_is_said_in_one_line_with_verbose(self):
        # What refuses: the namespaces themselves (no rights), or making the mounts private
        # (a chroot's root is no mount point, and its /proc none either), which must come
        # before the PID namespace, since a run cannot leave that once in it.
        refusals = (
            ({"_unshare": refused(1, "Operation not permitted")}, "Operation not permitted"),
            ({"_unshare": None, "_mount": refused(22, "Invalid argument")}, "Invalid argument"),
        )
        for (patches, why), verbose in ((r, v) for r in refusals for v in (True, False)):
            with self.subTest(why=why, verbose=verbose), \
                    mock.patch.dict(os.environ, {ownership.OWNED: "", ownership.SWEEP: ""}), \
                    mock.patch.multiple(ownership, **{
                        name: mock.DEFAULT if effect is None else mock.Mock(side_effect=effect)
                        for name, effect in patches.items()}) as mocks:
                said = []
                ownership.own(verbose, said.append)
                self.assertEqual(len(said), 1 if verbose else 0, said)
                if said:
                    self.assertIn(f"no PID namespace here ({why})", said[0])
                if "_mount" in patches:
                    # No PID namespace was made before the mounts were refused.
                    self.assertNotIn(mock.call(ownership.CLONE_NEWPID),
                                     mocks["_unshare"].call_args_list)
                self.assertFalse(ownership.owned())
                # The sweeper still serves the run: its descriptor is its channel's, for children.
                (fd,) = ownership.sweep_fds()
                self.assertTrue(stat.S_ISSOCK(os.fstat(fd).st_mode))
                os.close(fd)


    def test_a_program_not_handed_the_channel_has_a_sweeper_of_its_own(self):
        # A program of a run with no namespace (its channel named, but not open in it) makes a
        # folder outside, names it to the sweeper, and is killed.
        here = tempfile.TemporaryDirectory()
        self.addCleanup(here.cleanup)
        folder = os.path.join(here.name, "made")
        script = ("import os, sys; from runvis import ownership; ownership.own(False, print); "
                  "os.mkdir(sys.argv[1]); ownership.sweep(sys.argv[1]); os.kill(os.getpid(), 9)")
        env = {k: v for k, v in os.environ.items() if k != ownership.OWNED}
        env.update({ownership.SWEEP: "250", "PYTHONPATH": os.pathsep.join(sys.path)})
        program = subprocess.run([sys.executable, "-c", script, folder], env=env, timeout=20)
        self.assertEqual(program.returncode, -9)
        for _ in range(2000):
            if not os.path.exists(folder):
                break
            time.sleep(0.01)
        self.assertFalse(os.path.exists(folder), "the folder it made was left")


if __name__ == "__main__":
    unittest.main()
