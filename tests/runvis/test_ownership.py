"""Catches a run that cannot have a PID namespace of its own going on silently with --verbose,
or saying so without it, taking itself for owned, or left without its sweeper."""
import os
import stat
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


if __name__ == "__main__":
    unittest.main()
