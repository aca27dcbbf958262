#!/usr/bin/env python3
"""The demo's frames: turns the runtime's flip captures (BMP) into PNG files and prints one line
for each, with what the fixture game's frame holds. Python's standard library only.

Usage: demo_frames.py FRAMES_FOLDER
"""
import os
import struct
import sys
import zlib

# What the fixture game presents at each flip (tests/fixtures/game/fixture_game.h); a frame past
# these is described by its pixels alone.
FIXTURE_FLIPS = {
    1: "the guest framebuffer as the game wrote it, nothing drawn: blue follows the column, "
       "green the row, red a mix of both",
    2: "a frame the GPU drew: a clear, an immediate-mode triangle, a strip through a vertex "
       "program under a window clip, and two point-filtered textured quads at the top right "
       "(swizzled A8R8G8B8 on the left, DXT1 on the right)",
    3: "the framebuffer again, with a 64 x 32 YUY2 picture shown over it at (200, 120) by the "
       "video overlay",
}


def read_bmp(data):
    """(width, height, rows of RGB bytes, top row first) of an uncompressed 24- or 32-bit BMP."""
    if len(data) < 54 or data[:2] != b"BM":
        raise ValueError("not a BMP file")
    offset, = struct.unpack_from("<I", data, 10)
    width, height, planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if planes != 1 or bits not in (24, 32) or compression not in (0, 3) or width <= 0 or height == 0:
        raise ValueError("unsupported BMP: %d bits, compression %d" % (bits, compression))
    top_down = height < 0
    height = abs(height)
    step = bits // 8
    pitch = (width * step + 3) // 4 * 4
    if offset + pitch * height > len(data):
        raise ValueError("BMP shorter than its rows")
    rows = []
    for y in range(height):
        start = offset + pitch * (y if top_down else height - 1 - y)
        row = bytearray(width * 3)
        source = data[start:start + width * step]
        row[0::3] = source[2::step]  # red
        row[1::3] = source[1::step]  # green
        row[2::3] = source[0::step]  # blue
        rows.append(bytes(row))
    return width, height, rows


def png_bytes(width, height, rows):
    """A PNG file (8-bit RGB, no filter) of rows of RGB bytes, top row first."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def pixel_summary(width, height, rows):
    """Size, number of distinct colours, the share of black pixels and the centre colour."""
    colours = set()
    black = 0
    for row in rows:
        for x in range(0, len(row), 3):
            rgb = row[x:x + 3]
            colours.add(rgb)
            if rgb == b"\x00\x00\x00":
                black += 1
    centre = rows[height // 2][(width // 2) * 3:(width // 2) * 3 + 3]
    return "%dx%d, %d colours, %d%% black, centre #%02X%02X%02X" % (
        width, height, len(colours), 100 * black // (width * height), centre[0], centre[1],
        centre[2])


def flip_number(name):
    """The flip a capture name counts ("flip-0002.bmp" -> 2), or None."""
    stem = os.path.splitext(name)[0]
    digits = stem.rsplit("-", 1)[-1]
    return int(digits) if digits.isdigit() else None


def convert_folder(folder, out=sys.stdout):
    """Writes NAME.png beside every NAME.bmp of the folder and prints a line for each; returns
    the number of frames."""
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".bmp"))
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            width, height, rows = read_bmp(f.read())
        png = os.path.splitext(path)[0] + ".png"
        with open(png, "wb") as f:
            f.write(png_bytes(width, height, rows))
        number = flip_number(name)
        what = FIXTURE_FLIPS.get(number, "a presented frame")
        label = "flip %d" % number if number is not None else name
        out.write("run-demo: %s: %s\n    %s (%s)\n" % (label, png, what,
                                                      pixel_summary(width, height, rows)))
    return len(names)


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.stderr.write("usage: demo_frames.py FRAMES_FOLDER\n")
        return 2
    if convert_folder(argv[1]) == 0:
        print("run-demo: no frame was captured in %s" % argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
