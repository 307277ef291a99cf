"""The build of quadspin.dll and vishost as runs need it: whether the last build stands (its
stamp), and the build itself where it does not, quietly, one at a time in the build folder.

    build.py ROOT stands TARGET...      0 when a build of these targets has nothing to do
    build.py ROOT quietly TARGET...     builds them where they do not stand; the build's output
                                        shown only when it fails (status 1)
    build.py ROOT configure             cmake's configure of the build folder

ROOT is the project's folder (a test gives one of its own). The supervisor runs these as steps
a stop can end; tools/common.sh's configure and build_quietly call configure and quietly.
"""
import os
import sys

# What a build is made from: anything under these newer than the stamp makes the build stale
# (folders count, so that a file added, removed or renamed is seen).
SOURCES = ("src", "host", "res", "cmake", "CMakeLists.txt", os.path.join("tools", "setup"))


def stamp(root, targets):
    return os.path.join(root, "build", ".built" + "".join("-" + t for t in targets))


def _newer(path, than):
    """Whether path, or anything under it, changed after the time than."""
    try:
        if os.lstat(path).st_mtime > than:
            return True
    except OSError:
        return False
    for top, folders, files in os.walk(path):
        for name in folders + files:
            try:
                if os.lstat(os.path.join(top, name)).st_mtime > than:
                    return True
            except OSError:
                pass
    return False


def current(root, stamp_path, targets):
    """Whether the build of these targets (its stamp, stamp_path) is as new as what it is made
    from, configured, and its targets' files there."""
    build = os.path.join(root, "build")
    try:
        made = os.stat(stamp_path).st_mtime
    except OSError:
        return False
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        return False
    for t in targets:
        if not any(os.path.isfile(os.path.join(build, "bin", t + kind)) for kind in (".exe", ".dll")):
            return False
    return not any(_newer(os.path.join(root, s), made) for s in SOURCES)


def stands(root, targets):
    """Whether quietly() of these targets has nothing to do (a look at files alone, which uses
    nothing the set-up installs). An album's exports run after the album's own build
    (VISHOST_BUILT)."""
    return bool(os.environ.get("VISHOST_BUILT")) or current(root, stamp(root, targets), targets)


def configure_command(root):
    """cmake's configure of the build folder; CI's build turns warnings into errors."""
    return ["cmake", "-S", root, "-B", os.path.join(root, "build"),
            "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(root, "cmake", "toolchain-i686-mingw32.cmake"),
            "-DQUADSPIN_WERROR=" + ("ON" if os.environ.get("CI") else "OFF")]


def quietly(root, targets):
    """Builds the targets where they do not stand, one build at a time in the build folder (two
    runs started at once would otherwise build the same files side by side): the set-up, then
    the build (a configured build folder reconfigures itself where the project's files
    changed); the output shown only when it fails. Whether the build stands afterwards."""
    if stands(root, targets):
        return True
    import fcntl  # the question above is asked often, a build seldom: its modules only here
    import subprocess
    import tempfile
    import time
    build = os.path.join(root, "build")
    os.makedirs(build, exist_ok=True)
    path = stamp(root, targets)
    steps = [[os.path.join(root, "tools", "setup")]]
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        steps.append(configure_command(root))
    jobs = str(len(os.sched_getaffinity(0)))  # the CPUs this process may use, as nproc counts
    steps.append(["cmake", "--build", build, "-j" + jobs]
                 + [w for t in targets for w in ("--target", t)])
    with open(os.path.join(build, ".build.lock"), "w") as lock, tempfile.TemporaryFile() as log:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if current(root, path, targets):
            return True  # built by another run meanwhile
        # The stamp's time is a second before the build's start, so that a file changed while it
        # builds is built next time, also one changed within the file system's clock tick.
        began = time.time() - 1
        for step in steps:
            if subprocess.run(step, stdin=subprocess.DEVNULL, stdout=log, stderr=log).returncode:
                log.seek(0)
                sys.stderr.buffer.write(log.read())
                sys.stderr.flush()
                return False
        with open(path + ".new", "w"):
            pass
        os.utime(path + ".new", (began, began))
        os.replace(path + ".new", path)
    return True


def main(argv):
    root, command, rest = argv[0], argv[1], argv[2:]
    if command == "stands":
        return 0 if stands(root, rest) else 1
    if command == "quietly":
        return 0 if quietly(root, rest) else 1
    if command == "configure":  # cmake's configure, its lines not shown
        import subprocess
        return subprocess.run(configure_command(root), stdout=subprocess.DEVNULL).returncode
    sys.stderr.write(f"build.py: unknown command {command!r}\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
