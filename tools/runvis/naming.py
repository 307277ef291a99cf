"""The album's names: DIR/NAME.mp4 for each entry after its track's file name, the record beside
each video that says which entry, with which words, made it, and the lock held while it is
made."""
import json
import os
import re

PARTIAL = ".partial"  # NAME.partial.mp4: an export not yet complete
# The bytes NAME may take: the longest name made of it, its export's work folder
# ".NAME.partial.mp4.XXXXXXXX.tmp", is then within the 255 bytes a file system's name holds.
MAX_NAME = 229
DRIVE = re.compile(r"^[A-Za-z]:")  # a path vishost printed in Windows' form (Z:\...)


class Namer:
    """DIR/NAME.mp4 for each track in turn: its file name less its extension, made unique
    without regard to case, and unlike any other's NAME.partial.mp4. A byte that is no UTF-8
    and a backslash, which no Windows program can be given in a name, become "_", and a long
    name is cut to MAX_NAME bytes (its number kept whole). Each stem counts on from where it
    left off, so a name met n times costs n steps, not n^2."""

    def __init__(self, folder):
        self.folder, self.taken, self.next = folder, set(), {}

    def free(self, key):
        return key not in self.taken and key + PARTIAL not in self.taken

    def name(self, number, path):
        stem = re.split(r"[\\/]" if DRIVE.match(path) else "/", path)[-1]
        if "." in stem.lstrip("."):
            stem = stem[:stem.rindex(".")]
        stem = re.sub(r"[\\\udc80-\udcff]", "_", stem).strip() or f"track {number}"
        name = cut(stem, "")
        key = name.lower()
        if not self.free(key):
            n = self.next.get(key, 2)
            while not self.free(cut(stem, f" ({n})").lower()):
                n += 1
            self.next[key] = n + 1
            name = cut(stem, f" ({n})")
        self.taken.add(name.lower())
        self.taken.add(name.lower() + PARTIAL)
        return os.path.join(self.folder, name + ".mp4")


def cut(stem, suffix):
    """stem, cut at a character to leave room for suffix within MAX_NAME bytes, then suffix."""
    room = MAX_NAME - len(suffix.encode())
    return stem.encode()[:room].decode(errors="ignore").rstrip() + suffix


def partial_of(video):
    return video[:-4] + PARTIAL + ".mp4"


def linux_path(path):
    """A path as vishost printed it (Z:\\...), as this side of Wine names it; None for another
    drive, where no file here is that track."""
    if not DRIVE.match(path):
        return path  # a backslash there is the name's own
    if path[0] not in "Zz":
        return None
    return path[2:].replace("\\", "/")


def record_of(video):
    folder, name = os.path.split(video)
    return os.path.join(folder, f".{name}.made")


def claim_of(video):
    """The lock file an album holds while it makes video (runvis.files.claim)."""
    folder, name = os.path.split(video)
    return os.path.join(folder, f".{name}.making")


def made_from(track, words):
    """What a video's record holds: the words, and the track's absolute path, size and time of
    change (another file at that name, or the file changed, is another entry)."""
    entry = {"words": list(words)}
    path = linux_path(track) if track else None
    if path:
        path = os.path.abspath(path)
        entry["track"] = path
        try:
            s = os.stat(path)
            entry["size"], entry["changed"] = s.st_size, s.st_mtime_ns
        except OSError:
            pass
    return entry


def encoded(entry):
    return json.dumps(entry, sort_keys=True, ensure_ascii=True,
                      default=str).encode("ascii", "backslashreplace")


def standing(video, entry):
    """What stands at video for this entry: "none", "made" (a video of this album's made from
    this entry, with these words), "other" (one of the album's, from another entry or other
    words: made again), "foreign" (a file that is no video of the album's: refused) or "folder"
    (which no video replaces)."""
    if not os.path.lexists(video):
        return "none"
    if os.path.isdir(video) and not os.path.islink(video):
        return "folder"
    try:
        with open(record_of(video), "rb") as f:
            record = f.read(1 << 16)
    except OSError:
        return "foreign"
    return "made" if record == encoded(entry) else "other"
