#!/usr/bin/env python3
"""Catches an example command in the README or docs/ that does not run as written, or that ends 0
but does not write what its words name (a video, a sheet, frames, an album's videos); an example
added without being run or marked as one that cannot run here; a link between the pages to a
file or heading that is not there; and a release read-me whose Windows commands (vishost.exe
from the unpacked ZIP under Wine, then the ffmpeg line that joins its picture and sound) fail or
give no playable video.

    check_examples.py SOURCE_DIR BUILD_DIR docs|release

docs: every command line of an indented code block, and every inline code span that starts with
a command and has words after it, in README.md and docs/*.md, is an example; one with `[` or
`...` is a usage line and is listed as such. Each example runs in a fresh folder holding short
tracks under the names the examples use, `tools/` read as the project's, with no display, runs
of vishost cut to one second, each within a time limit; those that cannot run here are in
NOT_RUN or NOT_RUN_FROM with the reason, and are listed.
release: the ZIP that the release target packs, unpacked alone with a song; its vishost.exe line
runs as `wine vishost.exe ...` there, cut to two seconds, and its ffmpeg line as it stands.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor

# What the examples name, made from the build's fixtures.
INPUTS = {"song.mp3": "demo.mp3", "song.flac": "demo.flac", "song.wav": "demo.wav"}
PLAYLIST = "album.m3u"
PLAYLIST_TRACKS = ["song.mp3", "song.flac"]

# Examples that cannot run inside the suite, each with its reason.
NOT_RUN = {
    "tools/test": "it is this suite",
    "CI=true tools/test": "it is this suite",
    "tools/setup": "it installs packages as root; the suite's build ran it",
    "cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw32.cmake":
        "the suite's own build is this command",
    "cmake --build build": "the suite's own build is this command",
    "cmake --build build --target release": "the release_zip test runs it and checks the ZIP",
    "cd build && ctest -R test_window --output-on-failure": "a ctest inside this ctest",
    "tools/wine-env start build/wine && tools/wine-env run build/wine build/bin/test_window.exe "
    "--gtest_filter='*Resize*' && tools/wine-env stop build/wine":
        "it would restart and stop the Wine environment the suite's tests run in",
    "tests/fuzz/build": "it needs clang's libFuzzer build (minutes); CI does not run the fuzzers",
    "build-fuzz/fuzz_ogg_pages CORPUS_DIR -max_total_time=60":
        "a minute of fuzzing after tests/fuzz/build",
    "pacman -S mingw-w64-i686-toolchain mingw-w64-i686-cmake mingw-w64-i686-ninja "
    "mingw-w64-i686-stb": "MSYS2 on Windows",
    "cmake -S . -B build -G Ninja -DQUADSPIN_TESTS=OFF -DSTB_INCLUDE_DIR=/mingw32/include/stb":
        "MSYS2 on Windows",
    "build\\bin\\vishost.exe song.mp3": "Windows; the release_on_windows test runs vishost.exe",
    "rm -r out/run-*": "it removes the folders of the user's earlier runs",
    "rm -rf build/wine*": "it removes the Wine prefixes the suite runs in",
    "pulseaudio --start": "it starts a sound server of the user's; the check starts a private one",
    "tools/vishost --list-tracks album.m3u | cut -f1 | parallel -q -S host1,host2,: --workdir "
    "\"$PWD\" tools/run-vis --video videos/{}.mp4 --track {} album.m3u":
        "it needs ssh to other machines (host1, host2)",
    "ALBUM=album.m3u sbatch --array=1-2 --wrap 'K=$SLURM_ARRAY_TASK_ID; tools/run-vis --video "
    "\"videos/$K.mp4\" --track \"$K\" \"$ALBUM\"'": "it needs a Slurm cluster",
}

# Examples that cannot run inside the suite, by the words they start with.
NOT_RUN_FROM = {"bench/bench": "minutes of benchmarks that print figures; nothing to check"}

# A command starts with one of these words.
COMMANDS = ("tools/", "bench/", "tests/", "build-fuzz/", "build\\", "cmake", "ctest", "cd ",
            "mkdir", "rm ", "pacman", "ALBUM=", "CI=", "pulseaudio", "ffmpeg", "vishost.exe")
LIMIT = 240  # seconds for one example, the first run's Wine prefix included


def examples(root):
    """(file, line, command) for every example in README.md and docs/*.md."""
    found = []
    pages = ["README.md"] + sorted("docs/" + n for n in os.listdir(os.path.join(root, "docs"))
                                   if n.endswith(".md"))
    for page in pages:
        lines = open(os.path.join(root, page), encoding="utf-8").read().split("\n")
        block, previous, start = [], "", 0
        for number, line in enumerate(lines + [""], 1):
            if line.startswith("    ") and (block or not previous.strip()):
                if not block:
                    start = number
                block.append(line[4:])
                previous = line
                continue
            if block:
                # A block's other lines are what a command prints.
                found += [(page, start + i, c) for i, c in joined(block)
                          if c.startswith(COMMANDS)]
                block = []
            if not line.startswith("|"):
                for span in re.findall(r"`([^`]+)`", line):
                    if span.startswith(COMMANDS) and " " in span.strip():
                        found.append((page, number, span))
            previous = line
    return found


def joined(block):
    """The block's commands, lines ending in \\, | or && joined with the next."""
    out, current, first = [], "", 0
    for i, line in enumerate(block):
        if not current:
            first = i
        text = line.strip()
        current = (current + " " + text).strip() if current else text
        if text.endswith("\\"):
            current = current[:-1].rstrip()
            continue
        if text.endswith(("|", "&&")):
            continue
        if current:
            out.append((first, current))
        current = ""
    return out


def is_usage(command):
    return "[" in command or "..." in command


def prepare(work, fixtures):
    os.makedirs(work)
    for name, source in INPUTS.items():
        shutil.copy(os.path.join(fixtures, source), os.path.join(work, name))
    with open(os.path.join(work, PLAYLIST), "w") as f:
        f.write("\n".join(PLAYLIST_TRACKS) + "\n")


def named_outputs(words):
    """(kind, path) for each output a vishost or run-vis command names."""
    outs = []
    for option, value in zip(words, words[1:]):
        if option in ("--video", "--sheet", "--record") and value != "-":
            outs.append(("file", value))
        elif option == "--capture":
            outs.append(("frames", value))
        elif option == "--every" and "--capture" not in words:
            outs.append(("frames", "any folder (--every without --capture)"))
        elif option == "--video-dir":
            outs.append(("videos", value))
    return outs


def run(command, cwd, env):
    """(status, output) of a shell command in a session of its own, ended at the limit."""
    proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=LIMIT)
        return proc.returncode, out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        return None, out.decode("utf-8", "replace") + f"\n(stopped at its limit of {LIMIT} s)"


def check_one(root, build, index, page, line, command, env):
    """A failure's text, or None."""
    work = os.path.join(build, "examples-check", str(index))
    prepare(work, os.path.join(build, "bin", "fixtures"))
    words = shlex.split(command)
    shell = re.sub(r"(^|[\s|&;'\"])tools/", lambda m: m.group(1) + root + "/tools/", command)
    plays = (words[0] in ("tools/run-vis", "tools/vishost") and
             not any(w in ("--help", "-h") or w.startswith("--list-") for w in words))
    if plays:
        shell += " --seconds 1"
    status, out = run(shell, work, env)
    where = f"{page}:{line}: {command}"
    if status != 0:
        return f"{where}\n  ended {status}:\n" + indent(out)
    for kind, path in named_outputs(words) if plays else []:
        full = os.path.join(work, path)
        if kind == "file" and not os.path.isfile(full):
            return f"{where}\n  wrote no {path}:\n" + indent(out)
        if kind == "frames" and not any(n.endswith(".png") for n in listing(full)):
            return f"{where}\n  wrote no frames into {path}:\n" + indent(out)
        if kind == "videos" and len([n for n in listing(full) if n.endswith(".mp4")]) != len(
                PLAYLIST_TRACKS):
            return f"{where}\n  wrote {listing(full)} into {path}:\n" + indent(out)
    # A run that names no output of its own writes into a folder under out/, removed here.
    for folder in set(re.findall(re.escape(os.path.join(root, "out")) + r"/run-[0-9-]+", out)):
        if plays and not named_outputs(words) and not os.path.isfile(
                os.path.join(folder, "sheet.png")):
            return f"{where}\n  wrote no sheet into {folder}:\n" + indent(out)
        shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    return None


def listing(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def indent(text):
    return "".join("    " + l + "\n" for l in text.strip().split("\n")[-30:])


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as dashes."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def broken_links(root):
    """Each relative link of README.md and docs/*.md whose file or heading is not there."""
    broken = []
    pages = ["README.md"] + ["docs/" + n for n in os.listdir(os.path.join(root, "docs"))
                             if n.endswith(".md")]
    for page in pages:
        text = open(os.path.join(root, page), encoding="utf-8").read()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(root, os.path.dirname(page), path)) if path \
                else os.path.join(root, page)
            if not os.path.exists(full):
                broken.append(f"{page}: link to {target}: no such file")
            elif anchor:
                headings = re.findall(r"^#+ (.*)$", open(full, encoding="utf-8").read(), re.M)
                if anchor not in map(slug, headings):
                    broken.append(f"{page}: link to {target}: no such heading")
    return broken


def check_docs(root, build):
    found = examples(root)
    failures, to_run = broken_links(root), []
    for page, line, command in found:
        if is_usage(command):
            print(f"usage, not an example: {page}:{line}: {command}")
        elif command in NOT_RUN:
            print(f"not run: {page}:{line}: {command}: {NOT_RUN[command]}")
        elif command.split()[0] in NOT_RUN_FROM:
            print(f"not run: {page}:{line}: {command}: {NOT_RUN_FROM[command.split()[0]]}")
        elif command in {c for _, _, c in to_run}:
            print(f"run above: {page}:{line}: {command}")
        else:
            to_run.append((page, line, command))
    shown = {c for _, _, c in found}
    for c in NOT_RUN:
        if c not in shown:
            print(f"note: no page has the example marked not run: {c}")

    shutil.rmtree(os.path.join(build, "examples-check"), ignore_errors=True)
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # as on a machine without a display: rendered on a private Xvfb
    pulse = os.path.join(build, "pulse-examples")
    live = any("--live" in c or "--list-devices" in c for _, _, c in to_run)
    if live:
        subprocess.run([root + "/tools/pulse-env", "start", pulse], check=True, timeout=60)
        env["PULSE_SERVER"] = "unix:" + pulse + "/socket"
    try:
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda a: (a[1], check_one(root, build, a[0], *a[1], env)),
                                    enumerate(to_run)))
    finally:
        if live:
            subprocess.run([root + "/tools/pulse-env", "stop", pulse], timeout=60)
    for (page, line, command), failure in results:
        if failure:
            failures.append(failure)
        else:
            print(f"ran: {page}:{line}: {command}")
    return failures


def check_release(root, build):
    """The read-me's commands, from the unpacked ZIP, as a Windows user runs them."""
    version = re.search(r"project\(quadspin VERSION ([0-9.]+)",
                        open(os.path.join(root, "CMakeLists.txt")).read()).group(1)
    built = subprocess.run(["cmake", "--build", build, "--target", "release"], timeout=600,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if built.returncode != 0:
        return ["the release target failed:\n" + indent(built.stdout.decode())]
    work = os.path.join(build, "release-windows-check")
    shutil.rmtree(work, ignore_errors=True)
    with zipfile.ZipFile(os.path.join(build, f"tessaflare-build2-{version}.zip")) as z:
        z.extractall(work)
    shutil.copy(os.path.join(build, "bin", "fixtures", INPUTS["song.mp3"]),
                os.path.join(work, "song.mp3"))
    readme = open(os.path.join(work, "read-me.txt"), newline="").read()
    # Its commands are set in by three spaces.
    commands = [l.strip() for l in readme.split("\r\n")
                if re.match(r"   (vishost\.exe|ffmpeg) ", l)]
    if [c.split()[0] for c in commands] != ["vishost.exe", "ffmpeg"]:
        return [f"the read-me's commands are not vishost.exe then ffmpeg: {commands}"]
    env = dict(os.environ, WINE_RUN_TIMEOUT="120")
    failures = []
    for command in commands:
        words = shlex.split(command)
        if words[0] == "vishost.exe":
            # As `wine vishost.exe ...` in the unpacked folder, on the suite's Wine environment.
            argv = [root + "/tools/wine-env", "run", build + "/wine"] + words + ["--seconds", "2"]
        else:
            argv = words
        status, out = run(shlex.join(argv), work, env)
        print(f"ran: read-me.txt: {command}: {status}")
        if status != 0:
            failures.append(f"read-me.txt: {command}\n  ended {status}:\n" + indent(out))
            return failures
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,duration", "-of", "csv=p=0", "song.mp4"],
                           cwd=work, timeout=60, stdout=subprocess.PIPE, text=True).stdout
    streams = dict(l.split(",")[:2] for l in probe.split())
    durations = [float(streams.get(c, "0")) for c in ("h264", "aac")]
    if set(streams) != {"h264", "aac"} or not all(abs(d - 2) < 0.1 for d in durations):
        failures.append(f"song.mp4 is not 2 s of H.264 and AAC: {probe!r}")
    shutil.rmtree(work, ignore_errors=True)
    return failures


def main(argv):
    root, build, mode = argv[1], argv[2], argv[3]
    failures = check_docs(root, build) if mode == "docs" else check_release(root, build)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
