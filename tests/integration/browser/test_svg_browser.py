#!/usr/bin/env python3
"""The /svg counter drawn by a real headless Chromium, against the /png answer.

Starts tolvexap-server on loopback over a data directory of its own, serves
small pages from a second loopback origin that embed /svg, screenshots them
with Chromium at 1x, at a device scale of 4 and at a CSS size of 4 times,
and compares the screenshots pixel for pixel with the decoded /png answer of
the same counter value: each PNG pixel must be one screen pixel of the same
colour at 1x and a 4 x 4 block at 4x, and the page around the picture
untouched. Every fetch counts, so each picture comes from a counter of its
own, each hit once: all show 000000001.

    test_svg_browser.py --server path/to/tolvexap-server [--chromium PATH]

Exits 77 (CTest's skip) when Chromium is not installed.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from tolvexap_server import PageServer, TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None
FILE_SIZE = 4096
SLOT_SIZE = 16
WIDTH, HEIGHT = 144, 18
PAGE_COLOUR = (255, 0, 255)  # magenta: no colour of the strip
TIME_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (-?\d+)/(\d{9})$", re.M)


def decode_png(data):
    """(width, height, rows): rows of (r, g, b, a) tuples, top row first.

    8-bit palette, grey, RGB or RGBA images without interlacing, which is
    what libpng writes for the counter and Chromium for its screenshots.
    """
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise ValueError("bad CRC in %r" % kind)
        chunks.append((kind, body))
        at += 12 + length
        if kind == b"IEND":
            break
    header = dict(chunks)[b"IHDR"]
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", header)
    if depth != 8 or interlace != 0 or colour not in (0, 2, 3, 6):
        raise ValueError("PNG kind not handled: depth %d colour %d interlace %d" % (depth, colour, interlace))
    channels = {0: 1, 2: 3, 3: 1, 6: 4}[colour]
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError("image data of the wrong size")

    palette, alpha = [], b""
    for kind, body in chunks:
        if kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            alpha = body

    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
            elif kind != 0:
                raise ValueError("filter type %d" % kind)
        previous = line
        pixels = []
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if colour == 3:
                index = px[0]
                pixels.append(palette[index] + (alpha[index] if index < len(alpha) else 255,))
            elif colour == 0:
                pixels.append((px[0], px[0], px[0], 255))
            elif colour == 2:
                pixels.append(tuple(px) + (255,))
            else:
                pixels.append(tuple(px))
        rows.append(pixels)
    return width, height, rows


def page_with(image_url, size=""):
    return ("<!doctype html><html><head><style>html,body{margin:0;background:#ff00ff}"
            "img{display:block}</style></head><body><img src=\"%s\"%s alt=\"\"></body></html>"
            % (image_url, size))


class SvgInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvexap-browser-")
        cls.data = os.path.join(cls.work, "data")
        os.mkdir(cls.data, 0o700)
        # An existing all-zero counter file: every hit counts, the first gives 1.
        with open(os.path.join(cls.data, "cntfile"), "wb") as f:
            f.write(bytes(FILE_SIZE))
        cls.server = TolvexapServer(ARGS.server, cls.data)
        cls.pages = PageServer()

        # The reference: the /png answer for 000000001, from counter 1.
        with urllib.request.urlopen(cls.server.url + "/png?1", timeout=10) as answer:
            cls.png = decode_png(answer.read())
        cls.shots = 0

    @classmethod
    def tearDownClass(cls):
        cls.pages.stop()
        cls.server.stop()
        problem = cls.server.problem()
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)
        if problem:
            raise AssertionError(problem)

    def counter(self, number):
        with open(os.path.join(self.data, "cntfile"), "rb") as f:
            return f.read()[number * SLOT_SIZE:number * SLOT_SIZE + 9]

    def screenshot(self, url, window, scale=1):
        """The page as Chromium draws it, decoded. Keep the window well
        taller than the picture: a short headless window drew only the top
        rows of a large image."""
        SvgInBrowserTest.shots += 1
        shot = os.path.join(self.work, "shot%d.png" % self.shots)
        profile = os.path.join(self.work, "profile%d" % self.shots)
        command = [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--no-first-run", "--force-color-profile=srgb", "--user-data-dir=" + profile,
                   "--force-device-scale-factor=%d" % scale, "--window-size=%d,%d" % window,
                   "--screenshot=" + shot, url]
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertTrue(os.path.exists(shot), "no screenshot; chromium said:\n" + run.stderr.decode(errors="replace"))
        with open(shot, "rb") as f:
            return decode_png(f.read())

    def assert_drawn(self, shot, scale, number):
        """The PNG's pixels as scale x scale blocks at the top left, the page
        colour to their right and below, and the counter hit once."""
        width, height, rows = shot
        _, _, reference = self.png
        self.assertGreaterEqual(width, WIDTH * scale + 4)
        self.assertGreaterEqual(height, HEIGHT * scale + 4)
        wrong = []
        for y in range(HEIGHT * scale + 4):
            for x in range(WIDTH * scale + 4):
                inside = x < WIDTH * scale and y < HEIGHT * scale
                expected = reference[y // scale][x // scale][:3] if inside else PAGE_COLOUR
                if rows[y][x][:3] != expected:
                    wrong.append("(%d, %d) is %s, not %s" % (x, y, rows[y][x][:3], expected))
        self.assertEqual(wrong[:5], [], "%d pixels differ" % len(wrong))
        # Fetched once: the picture is of the first hit on its counter, and
        # that hit logged as /png's are
        self.assertEqual(self.counter(number), b"000000001")
        self.assertEqual(self.records(number), [b"000000001"])

    def records(self, number):
        """The counter texts the access logs hold for a counter number."""
        texts = []
        for name in sorted(os.listdir(self.data)):
            if re.fullmatch(r"a_\d{6}\.log", name):
                with open(os.path.join(self.data, name), "rb") as f:
                    texts += [text for n, text in TIME_LINE.findall(f.read()) if int(n) == number]
        return texts

    def test_no_colour_is_blended_at_a_fractional_scale(self):
        # 2.5 times: square edges fall inside device pixels, which crisp
        # edges give to one square instead of mixing their colours
        url = self.pages.add("/fraction.html", page_with(self.server.url + "/svg?5", ' width="360" height="45"'))
        _, _, rows = self.screenshot(url, (800, 300))
        strip = {pixel[:3] for row in self.png[2] for pixel in row}
        seen = {pixel[:3] for row in rows[:45] for pixel in row[:360]}
        self.assertEqual(seen, strip)
        self.assertEqual(self.counter(5), b"000000001")

    def test_png_reference_is_the_strip(self):
        width, height, rows = self.png
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        colours = {pixel for row in rows for pixel in row}
        self.assertEqual(colours, {(0, 0, 0, 255), (198, 198, 198, 255), (255, 255, 255, 255)})
        self.assertEqual(self.counter(1), b"000000001")
        self.assertEqual(self.records(1), [b"000000001"])

    def test_one_user_unit_is_one_pixel_at_1x(self):
        url = self.pages.add("/one.html", page_with(self.server.url + "/svg?2"))
        self.assert_drawn(self.screenshot(url, (400, 200)), 1, 2)

    def test_device_scale_4_makes_each_pixel_a_4x4_block(self):
        url = self.pages.add("/device.html", page_with(self.server.url + "/svg?3"))
        self.assert_drawn(self.screenshot(url, (400, 200), 4), 4, 3)

    def test_page_can_size_it_four_times(self):
        url = self.pages.add("/css.html", page_with(self.server.url + "/svg?4", ' width="576" height="72"'))
        self.assert_drawn(self.screenshot(url, (800, 300)), 4, 4)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the tolvexap-server binary")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the Chromium binary")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.chromium or not os.access(ARGS.chromium, os.X_OK):
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
