"""The user's words, read with vishost's option table: run-vis's own taken out, the rest kept in
order for vishost, what an album may not be given, and which of them shape a video."""
import os

OWN = ("--video-dir", "--jobs")  # run-vis's alone, never vishost's
MAX_JOBS = 256
# Modes that make no video: a listing, a check, the plug-in's Config, live input, one entry.
NOT_FOR_ALBUMS = ("--live", "--track", "--list-tracks", "--list-devices", "--list-options",
                  "--dry-run", "--config", "--sound-only")
# Words that change nothing in what a video holds.
UNSHAPING = ("--overwrite", "--verbose", "--quiet", "--default-track")


class UsageError(Exception):
    """Words that make no run: its one line."""


def streams_itself(value):
    """Whether --video VALUE is vishost's own stream (- or a .y4m file), not a video run-vis
    encodes."""
    return value == "-" or value.lower().endswith(".y4m")


class Words:
    """words read with table ({NAME: (ARG, ROLE)}, from vishost --list-options)."""

    def __init__(self, words, table):
        self.table = table
        self.passed = []  # for vishost, unchanged
        self.video = None  # run-vis's own --video OUT
        self.video_dir = None
        self.jobs = "0"
        self.flags = set()  # vishost's flags given
        self.values = {}  # the last value of each of vishost's options given
        self.outputs = []  # the output options given
        self.tracks = []  # the words that name tracks or playlists
        streams = []  # where in passed a --video that is vishost's own (- or .y4m) stands
        i = 0
        while i < len(words):
            word = words[i]
            if word == "--":
                self.passed += words[i:]  # every word after it is a track
                self.tracks += words[i + 1:]
                break
            name, eq, value = word.partition("=") if word.startswith("--") else (word, "", "")
            takes = name in OWN or (name in table and table[name][0] != "-")
            if not takes:
                if name in table:
                    self.flags.add(name)
                elif not word.startswith("-"):
                    self.tracks.append(word)
                self.passed.append(word)  # a word with a dash that is no option: vishost says
                i += 1
                continue
            if not eq:
                if i + 1 >= len(words):
                    if name in OWN:
                        what = "a whole number" if name == "--jobs" else "a folder"
                        raise UsageError(f"{name} needs {what}")
                    self.passed.append(word)  # vishost says what it needs
                    break
                value = words[i + 1]
            used = words[i:i + (1 if eq else 2)]
            i += len(used)
            if name == "--video-dir":
                if not value:
                    raise UsageError("--video-dir needs a folder")
                self.video_dir = value
            elif name == "--jobs":
                self.jobs = value
            elif name == "--video" and not streams_itself(value):
                self.video = value
                for at, n in reversed(streams):  # a later value replaces an earlier one
                    del self.passed[at:at + n]
                streams = []
            else:
                if name == "--video":
                    self.video = None
                    streams.append((len(self.passed), len(used)))
                self.values[name] = value
                if table[name][1] == "output":
                    self.outputs.append(name)
                self.passed += used
        if self.video is not None:
            self.outputs.append("--video")

    def given(self, name):
        return name in self.flags or name in self.values

    def album_refusal(self):
        """Why these words make no album (--video-dir), or None."""
        for name in self.outputs + [n for n in NOT_FOR_ALBUMS if self.given(n)]:
            return f"--video-dir makes a video of every track; {name} is not for an album"
        if not self.tracks:
            return ("--video-dir makes a video of each track it is given: name the tracks or "
                    "playlists")
        if not (self.jobs.isdigit() and len(self.jobs) <= 3 and int(self.jobs) <= MAX_JOBS):
            return (f"--jobs needs a whole number from 0 (one a CPU the album may use) to "
                    f"{MAX_JOBS}, not {self.jobs}")
        return None

    def shaping(self):
        """The words that make what a video of these words holds, in one order whatever order
        they were given in: each option once, as NAME=VALUE with its last value (a file it
        reads by its absolute path), and each flag. Not the tracks (a video's record names its
        own track), nor the words that change nothing in it (UNSHAPING)."""
        words = {name for name in self.flags if name not in UNSHAPING}
        for name, value in self.values.items():
            role = self.table[name][1]
            if name not in UNSHAPING and role != "output":
                words.add(f"{name}={os.path.abspath(value) if role == 'input' else value}")
        return sorted(words)
