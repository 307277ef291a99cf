"""own.py PROGRAM [ARGS...]: runs PROGRAM as the first process of a PID namespace of its own
(ownership.own), so that the kernel ends everything it starts however it ends; where no
namespace can be made, PROGRAM runs as it is (said in one line with --verbose)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import runvis.early  # noqa: E402,F401  (first: a stop from here on ends the run as stopped)
from runvis import ownership  # noqa: E402


def say(line):
    sys.stderr.write(f"vishost: {line}\n")


if __name__ == "__main__":
    ownership.own("--verbose" in sys.argv[2:], say)
    os.execv(sys.argv[1], sys.argv[1:])
