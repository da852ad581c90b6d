#!/usr/bin/env python3
"""The shipped digit styles drawn by a real headless Chromium.

Starts tolvexap-server on loopback over a data directory of its own holding
the styles of data/styles/, serves a page from a second loopback origin that
shows, for each style, the built-in /png beside the styled /png and /svg of
the same count, screenshots it, and compares every pixel: the built-in with
its own decoded answer, each styled picture with the style file's glyphs of
000123456 laid over the page colour.

    test_styles_browser.py --server path/to/tolvexap-server --styles DIR [--chromium PATH]

Exits 77 (CTest's skip) when Chromium is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, HERE)
from test_svg_browser import decode_png  # noqa: E402
from tolvexap_server import PageServer, TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None
FILE_SIZE = 4096
SLOT_SIZE = 16
SHOWN = "000123456"
STYLES = ("led", "dots", "slant")
PAGE_COLOUR = (255, 0, 255)  # magenta: in none of the styles
ROW_PITCH = 40
# Chromium's blending may round a partly clear pixel one step off ours.
TOLERANCE = 2


def over_page(pixel):
    r, g, b, a = pixel
    return tuple(round((c * a + p * (255 - a)) / 255) for c, p in zip((r, g, b), PAGE_COLOUR))


class StylesInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvexap-styles-")
        cls.data = os.path.join(cls.work, "data")
        os.mkdir(cls.data, 0o700)
        shutil.copytree(ARGS.styles, os.path.join(cls.data, "styles"))
        # Every counter one short of SHOWN: each picture is a first hit.
        slot = (("%09d" % (int(SHOWN) - 1)).encode() + b"\0").ljust(SLOT_SIZE, b"\0")
        with open(os.path.join(cls.data, "cntfile"), "wb") as f:
            f.write((slot * (FILE_SIZE // SLOT_SIZE))[:FILE_SIZE])
        cls.server = TolvexapServer(ARGS.server, cls.data)
        cls.pages = PageServer()

    @classmethod
    def tearDownClass(cls):
        cls.pages.stop()
        cls.server.stop()
        problem = cls.server.problem()
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)
        if problem:
            raise AssertionError(problem)

    def screenshot(self, url, window):
        shot = os.path.join(self.work, "shot.png")
        command = [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--no-first-run", "--force-color-profile=srgb", "--user-data-dir=" + os.path.join(self.work, "p"),
                   "--force-device-scale-factor=1", "--window-size=%d,%d" % window, "--screenshot=" + shot, url]
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertTrue(os.path.exists(shot), "no screenshot; chromium said:\n" + run.stderr.decode(errors="replace"))
        with open(shot, "rb") as f:
            return decode_png(f.read())

    def glyph_cells(self, style):
        """SHOWN in the style file's own glyphs, over the page colour."""
        with open(os.path.join(ARGS.styles, style + ".png"), "rb") as f:
            width, height, rows = decode_png(f.read())
        cell = width // 10
        return [[over_page(rows[y][int(d) * cell + x]) for d in SHOWN for x in range(cell)] for y in range(height)]

    def differences(self, shot, left, top, expected, tolerance):
        rows = shot[2]
        wrong = []
        for y, line in enumerate(expected):
            for x, want in enumerate(line):
                got = rows[top + y][left + x][:3]
                if any(abs(g - w) > tolerance for g, w in zip(got, want)):
                    wrong.append("(%d, %d) is %s, not %s" % (x, y, got, want))
        # The page colour just right of and below the picture: nothing spilt.
        for x in range(len(expected[0]) + 2):
            if rows[top + len(expected) + 1][left + x][:3] != PAGE_COLOUR:
                wrong.append("below the picture at %d: %s" % (x, rows[top + len(expected) + 1][left + x][:3]))
        return wrong

    def test_each_shipped_style_draws_its_glyphs_beside_the_built_in_strip(self):
        # Counter 3i, 3i+1, 3i+2 for the built-in, the styled PNG and SVG.
        with urllib.request.urlopen(self.server.url + "/png?200", timeout=10) as answer:
            builtin = [[over_page(p) for p in row] for row in decode_png(answer.read())[2]]
        images, places = [], []
        for i, style in enumerate(STYLES):
            top = 10 + i * ROW_PITCH
            cells = self.glyph_cells(style)
            width = len(cells[0])
            columns = [(10, "/png?%d" % (3 * i), builtin),
                       (170, "/png?%d&style=%s" % (3 * i + 1, style), cells),
                       (190 + width, "/svg?%d&style=%s" % (3 * i + 2, style), cells)]
            for left, target, expected in columns:
                images.append('<img style="position:absolute;left:%dpx;top:%dpx" src="%s%s" alt="">'
                              % (left, top, self.server.url, target))
                places.append((style, target, left, top, expected))
        page = ("<!doctype html><html><head><style>html,body{margin:0;background:#ff00ff}</style></head>"
                "<body>%s</body></html>" % "".join(images))
        shot = self.screenshot(self.pages.add("/styles.html", page), (800, 400))
        for style, target, left, top, expected in places:
            with self.subTest(target=target):
                tolerance = 0 if expected is builtin else TOLERANCE
                wrong = self.differences(shot, left, top, expected, tolerance)
                self.assertEqual(wrong[:5], [], "%d pixels differ" % len(wrong))
        # Each picture was fetched once, a first hit on its counter.
        with open(os.path.join(self.data, "cntfile"), "rb") as f:
            counts = f.read()
        for number in range(3 * len(STYLES)):
            self.assertEqual(counts[number * SLOT_SIZE:number * SLOT_SIZE + 9], SHOWN.encode(), number)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the tolvexap-server binary")
    parser.add_argument("--styles", required=True, help="the folder of the shipped styles")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the Chromium binary")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.chromium or not os.access(ARGS.chromium, os.X_OK):
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
