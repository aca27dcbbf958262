#!/usr/bin/env python3
"""Tests of tools/demo_frames.py: BMP captures in the layouts the runtime and others write become
PNG files with the same pixels, and what is not a capture is refused."""
import os
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import demo_frames  # noqa: E402


def pixel(x, y):
    """A colour that differs in every channel with x and y, so a swap or a flip shows."""
    return ((3 * x + y) & 0xFF, (5 * y + 1) & 0xFF, (x * y + 7) & 0xFF)


def make_bmp(width, height, bits, top_down):
    step = bits // 8
    pitch = (width * step + 3) // 4 * 4
    body = bytearray()
    for row in range(height):
        y = row if top_down else height - 1 - row
        line = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r)) + (b"\xff" if step == 4 else b"")
        body += line + b"\x00" * (pitch - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0,
                       len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def decode_png(data):
    """(width, height, rows) of the unfiltered 8-bit RGB PNG demo_frames writes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, = struct.unpack_from(">I", data, at)
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack_from(">I", data, at + 8 + length)
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + width * 3
    rows = [raw[i * stride:(i + 1) * stride] for i in range(height)]
    assert all(row[0] == 0 for row in rows)
    return width, height, [row[1:] for row in rows]


class Conversion(unittest.TestCase):
    def test_layouts_keep_every_pixel(self):
        cases = [  # width, height, bits, top-down
            (4, 3, 24, False), (5, 2, 24, False),  # 5 x 3 bytes: padded rows
            (3, 4, 32, False), (7, 3, 32, True), (1, 1, 24, True)]
        for width, height, bits, top_down in cases:
            with self.subTest(width=width, height=height, bits=bits, top_down=top_down):
                w, h, rows = demo_frames.read_bmp(make_bmp(width, height, bits, top_down))
                self.assertEqual((w, h), (width, height))
                pw, ph, png_rows = decode_png(demo_frames.png_bytes(w, h, rows))
                self.assertEqual((pw, ph), (width, height))
                for y in range(height):
                    for x in range(width):
                        self.assertEqual(tuple(png_rows[y][3 * x:3 * x + 3]), pixel(x, y),
                                         (x, y))

    def test_what_is_not_a_capture_is_refused(self):
        good = make_bmp(4, 4, 24, False)
        cases = {
            "too short": good[:40],
            "not BM": b"XM" + good[2:],
            "16 bits": good[:28] + struct.pack("<H", 16) + good[30:],
            "compressed": good[:30] + struct.pack("<I", 1) + good[34:],
            "rows cut": good[:-8],
        }
        for what, data in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    demo_frames.read_bmp(data)

    def test_folder_gives_a_png_and_a_line_for_each_flip(self):
        with tempfile.TemporaryDirectory() as folder:
            for number in (1, 2, 4):
                with open(os.path.join(folder, "flip-%04u.bmp" % number), "wb") as f:
                    f.write(make_bmp(8, 6, 24, False))

            class Lines:
                text = ""

                def write(self, part):
                    Lines.text += part
            self.assertEqual(demo_frames.convert_folder(folder, Lines()), 3)
            for number in (1, 2, 4):
                self.assertTrue(os.path.exists(os.path.join(folder, "flip-%04u.png" % number)))
            self.assertIn("flip 1: ", Lines.text)
            self.assertIn(demo_frames.FIXTURE_FLIPS[2], Lines.text)
            self.assertIn("flip 4: ", Lines.text)
            self.assertIn("a presented frame (8x6, 48 colours, 0% black", Lines.text)

    def test_flip_numbers(self):
        for name, number in {"flip-0002.bmp": 2, "flip-0113.bmp": 113, "flip.bmp": None,
                             "shot-x.bmp": None}.items():
            with self.subTest(name):
                self.assertEqual(demo_frames.flip_number(name), number)


if __name__ == "__main__":
    unittest.main()
