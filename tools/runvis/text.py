"""Text for a terminal: names made safe to show (vishost's rule, held to it by a shared table of
names), the columns text takes, and text cut to a width."""
import unicodedata

# What a terminal acts on instead of showing: C0 and C1 controls, DEL, and the characters that
# reorder or break the text around them (the bidirectional controls, the line and paragraph
# separators).
_ACTS = set(range(0x20)) | set(range(0x7F, 0xA0)) | {0x061C, 0x200E, 0x200F, 0x2028, 0x2029} | \
    set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def shown(name):
    """name (text, where a byte that is no UTF-8 stands as Python's surrogate escape, as the file
    system gives it; or bytes) as a terminal may be shown it: what a terminal acts on written out
    as "\\x1b" or "\\u202e", a byte that is no UTF-8 as "\\xHH", all else as it is."""
    if isinstance(name, str):
        name = name.encode("utf-8", "surrogateescape")
    out = []
    for c in name.decode("utf-8", "surrogateescape"):
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:
            out.append(f"\\x{o - 0xDC00:02x}")
        elif o in _ACTS:
            out.append(f"\\x{o:02x}" if o < 0x80 else f"\\u{o:04x}")
        else:
            out.append(c)
    return "".join(out)


def char_width(c):
    """The columns c takes: wide East Asian characters two, marks and format characters none."""
    if unicodedata.combining(c) or unicodedata.category(c) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1


def width(text):
    return sum(char_width(c) for c in text)


def fit(text, columns):
    """text cut to at most columns, padded with spaces to exactly that many."""
    out, used = [], 0
    for c in text:
        w = char_width(c)
        if used + w > columns:
            break
        out.append(c)
        used += w
    return "".join(out) + " " * (columns - used)
