#!/usr/bin/env python3
"""Generates the About box's credits picture and the plug-in's icon (res/credits.bmp, res/quadspin.ico).

Run it from anywhere; it writes both files next to the resource script, or into the folder given
as its one argument. Pure Python, no packages.
"""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RES = os.path.join(HERE, "..", "res")

WIDTH, HEIGHT = 387, 189

CREDITS = [
    "TESSAFLARE BUILD 2",
    "THREE SQUARES SPIN TO MUSIC",
    "",
    "WRITTEN BY THE TESSAFLARE TEAM",
    "ART BY TOOLS/MAKE_ART.PY",
    "THANKS FOR LISTENING",
]

# A 5 x 7 pixel font: seven rows of five bits for each character used above.
FONT = {
    " ": "00 00 00 00 00 00 00", ".": "00 00 00 00 00 0C 0C", "/": "01 02 02 04 08 08 10",
    "_": "00 00 00 00 00 00 1F", "-": "00 00 00 1F 00 00 00", ":": "00 0C 0C 00 0C 0C 00",
    "0": "0E 11 13 15 19 11 0E", "1": "04 0C 04 04 04 04 0E", "2": "0E 11 01 02 04 08 1F",
    "A": "0E 11 11 1F 11 11 11", "B": "1E 11 11 1E 11 11 1E", "C": "0E 11 10 10 10 11 0E",
    "D": "1E 11 11 11 11 11 1E", "E": "1F 10 10 1E 10 10 1F", "F": "1F 10 10 1E 10 10 10",
    "G": "0E 11 10 17 11 11 0F", "H": "11 11 11 1F 11 11 11", "I": "0E 04 04 04 04 04 0E",
    "J": "07 02 02 02 02 12 0C", "K": "11 12 14 18 14 12 11", "L": "10 10 10 10 10 10 1F",
    "M": "11 1B 15 15 11 11 11", "N": "11 11 19 15 13 11 11", "O": "0E 11 11 11 11 11 0E",
    "P": "1E 11 11 1E 10 10 10", "Q": "0E 11 11 11 15 12 0D", "R": "1E 11 11 1E 14 12 11",
    "S": "0F 10 10 0E 01 01 1E", "T": "1F 04 04 04 04 04 04", "U": "11 11 11 11 11 11 0E",
    "V": "11 11 11 11 11 0A 04", "W": "11 11 11 15 15 15 0A", "X": "11 11 0A 04 0A 11 11",
    "Y": "11 11 0A 04 04 04 04", "Z": "1F 01 02 04 08 10 1F"
}


def blur(img, w, h, radius, passes=3):
    """Box blur, several passes: close to a Gaussian. img is a list of [r, g, b] rows."""
    for _ in range(passes):
        for horizontal in (True, False):
            out = [[[0.0, 0.0, 0.0] for _ in range(w)] for _ in range(h)]
            span = 2 * radius + 1
            if horizontal:
                for y in range(h):
                    row = img[y]
                    acc = [0.0, 0.0, 0.0]
                    for x in range(-radius, radius + 1):
                        p = row[min(max(x, 0), w - 1)]
                        acc[0] += p[0]; acc[1] += p[1]; acc[2] += p[2]
                    for x in range(w):
                        out[y][x] = [acc[0] / span, acc[1] / span, acc[2] / span]
                        a = row[min(x + radius + 1, w - 1)]
                        b = row[max(x - radius, 0)]
                        acc[0] += a[0] - b[0]; acc[1] += a[1] - b[1]; acc[2] += a[2] - b[2]
            else:
                for x in range(w):
                    acc = [0.0, 0.0, 0.0]
                    for y in range(-radius, radius + 1):
                        p = img[min(max(y, 0), h - 1)][x]
                        acc[0] += p[0]; acc[1] += p[1]; acc[2] += p[2]
                    for y in range(h):
                        out[y][x] = [acc[0] / span, acc[1] / span, acc[2] / span]
                        a = img[min(y + radius + 1, h - 1)][x]
                        b = img[max(y - radius, 0)][x]
                        acc[0] += a[0] - b[0]; acc[1] += a[1] - b[1]; acc[2] += a[2] - b[2]
            img = out
    return img


def inside_square(px, py, cx, cy, half, angle):
    c, s = math.cos(angle), math.sin(angle)
    dx, dy = px - cx, py - cy
    return abs(dx * c + dy * s) <= half and abs(-dx * s + dy * c) <= half


def credits_rgb():
    w, h = WIDTH, HEIGHT
    img = [[[0.02 + 0.05 * y / h, 0.01, 0.06 + 0.10 * y / h] for x in range(w)] for y in range(h)]
    # Overlapping shapes: the plug-in's three turning squares and a few soft discs.
    shapes = [
        ("square", 80, 70, 48, 0.35, (0.10, 0.25, 0.95)),
        ("square", 140, 110, 44, 0.80, (0.10, 0.85, 0.30)),
        ("square", 300, 60, 52, 1.20, (0.95, 0.20, 0.15)),
        ("disc", 330, 140, 46, 0, (0.95, 0.85, 0.10)),
        ("disc", 210, 40, 38, 0, (0.60, 0.15, 0.80)),
        ("disc", 40, 160, 34, 0, (0.10, 0.70, 0.85)),
    ]
    for kind, cx, cy, size, angle, colour in shapes:
        for y in range(max(0, cy - 2 * size), min(h, cy + 2 * size)):
            for x in range(max(0, cx - 2 * size), min(w, cx + 2 * size)):
                if kind == "disc":
                    hit = (x - cx) ** 2 + (y - cy) ** 2 <= size * size
                else:
                    hit = inside_square(x, y, cx, cy, size, angle)
                if hit:
                    p = img[y][x]
                    for i in range(3):
                        p[i] += 0.55 * colour[i]
    img = blur(img, w, h, 6)
    # Darken so that the white text stands out.
    for row in img:
        for p in row:
            for i in range(3):
                p[i] = min(p[i], 1.0) * 0.75
    # Text: each font pixel drawn as 2 x 2, lines centred.
    scale, line_height = 2, 20
    top = (h - line_height * len(CREDITS)) // 2 + 3
    for n, line in enumerate(CREDITS):
        text_w = len(line) * 6 * scale - scale
        x0 = (w - text_w) // 2
        y0 = top + n * line_height
        for i, ch in enumerate(line):
            rows = [int(v, 16) for v in FONT[ch].split()]
            for ry, bits in enumerate(rows):
                for rx in range(5):
                    if bits & (0x10 >> rx):
                        for sy in range(scale):
                            for sx in range(scale):
                                img[y0 + ry * scale + sy][x0 + (i * 6 + rx) * scale + sx] = [1.0, 1.0, 1.0]
    return img


def credits_palette():
    """A 6 x 8 x 5 colour cube (240 entries) followed by 16 greys ending in white."""
    pal = []
    for r in range(6):
        for g in range(8):
            for b in range(5):
                pal.append((r * 255 // 5, g * 255 // 7, b * 255 // 4))
    for i in range(16):
        v = i * 255 // 15
        pal.append((v, v, v))
    return pal


BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def quantise(img):
    w, h = WIDTH, HEIGHT
    out = []
    for y in range(h):
        row = []
        for x in range(w):
            r, g, b = img[y][x]
            if r >= 1.0 and g >= 1.0 and b >= 1.0:
                row.append(255)  # white text: the last grey
                continue
            d = (BAYER[y % 4][x % 4] + 0.5) / 16 - 0.5
            ri = min(5, max(0, int(r * 5 + 0.5 + d)))
            gi = min(7, max(0, int(g * 7 + 0.5 + d)))
            bi = min(4, max(0, int(b * 4 + 0.5 + d)))
            row.append(ri * 40 + gi * 5 + bi)
        out.append(row)
    return out


def write_bmp(path, pixels, palette, w, h):
    stride = (w + 3) & ~3
    colour_table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, stride * h, 0, 0, 0, 0)
    data = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up rows
        data += bytes(pixels[y]) + b"\0" * (stride - w)
    offset = 14 + len(info) + len(colour_table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(header + info + colour_table + data)


# The 16 colours of the standard VGA palette.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
       (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def icon_pixels():
    """Three overlapping squares in blue, green and red, a yellow corner, on black."""
    px = [[0] * 32 for _ in range(32)]
    squares = [(4, 4, 12, 12), (10, 10, 26, 26), (16, 3, 29, 16)]
    colours = [12, 10, 9]
    for (x0, y0, x1, y1), c in zip(squares, colours):
        for y in range(y0, y1):
            for x in range(x0, x1):
                px[y][x] = c
    for y in range(22, 29):
        for x in range(3, 10):
            px[y][x] = 11
    return px


def write_ico(path):
    px = icon_pixels()
    colour_table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in VGA)
    bits = bytearray()
    for y in range(31, -1, -1):
        for x in range(0, 32, 2):
            bits.append((px[y][x] << 4) | px[y][x + 1])
    mask = b"\0" * (4 * 32)  # every pixel opaque
    info = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 4, 0, len(bits) + len(mask), 0, 0, 0, 0)
    image = info + colour_table + bytes(bits) + mask
    assert len(image) == 744
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 16, 0, 1, 4, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(icondir + entry + image)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else RES
    write_bmp(os.path.join(out, "credits.bmp"), quantise(credits_rgb()), credits_palette(), WIDTH, HEIGHT)
    write_ico(os.path.join(out, "quadspin.ico"))


if __name__ == "__main__":
    main()
