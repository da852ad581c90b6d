#!/usr/bin/env python3
"""The /badge SVG drawn by a real headless Chromium.

Starts tolvexap-server on loopback over a data directory of its own and
fetches badges for a table of labels. A page that holds them inline
measures each drawn text in the DOM (getComputedTextLength, getBBox) and
writes the figures into the page, read back with --dump-dom at a device
scale of 1 and of 3: every text must lie inside its half with room to
spare, and be about as wide as the font's metrics said. A screenshot of a
badge sent as an <img> shows its two halves in their colours and rounded
corners. Every hostile label of the table also passes Python's XML parser.

    test_badge_browser.py --server path/to/tolvexap-server [--chromium PATH]

Exits 77 (CTest's skip) when Chromium or the font (fonts-dejavu-core) is
not installed.
"""

import argparse
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from badge_checks import HOSTILE_LABELS, parse_badge  # noqa: E402
from tolvexap_server import PageServer, TolvexapServer  # noqa: E402
from test_svg_browser import decode_png  # noqa: E402

SKIP = 77
ARGS = None
PADDING = 6  # the badge's room each side of a text
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # the font the badge is measured for

# Labels of every width: narrow and wide glyphs, accents, other scripts,
# kerning pairs, and the hostile ones.
LABELS = ["hits", "page%20views", "W" * 40, "i" * 40, "%E2%82%AC" * 40, "AVAVATATTTyyyy%20LT%20Yo",
          "Z%C3%BCrich%20%CE%A9mega%20%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82", "1234567890",
          "m" * 40, "%E2%80%94%E2%80%94%20%C2%AB%C2%BB%20%E2%80%A6"] + [sent for sent, _ in HOSTILE_LABELS]

MEASURE = """
<pre id="figures"></pre>
<script>
const rows = [];
for (const svg of document.querySelectorAll("svg")) {
  const halves = [...svg.querySelectorAll("g > rect")].filter(r => r.getAttribute("fill").startsWith("#"));
  const texts = [...svg.querySelectorAll("text:not([aria-hidden])")];
  rows.push({
    halves: halves.map(r => [+r.getAttribute("x") || 0, +r.getAttribute("width")]),
    texts: texts.map(t => {
      const box = t.getBBox();
      return {length: t.getComputedTextLength(), x: box.x, width: box.width, y: box.y, height: box.height};
    }),
  });
}
document.getElementById("figures").textContent = JSON.stringify(rows);
</script>
"""


class BadgeInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvexap-badge-browser-")
        cls.data = os.path.join(cls.work, "data")
        os.mkdir(cls.data, 0o700)
        with open(os.path.join(cls.data, "cntfile"), "wb") as f:
            f.write(bytes(4096))
        cls.server = TolvexapServer(ARGS.server, cls.data)
        cls.pages = PageServer()
        cls.badges = []
        for number, label in enumerate(LABELS):
            with urllib.request.urlopen("%s/badge?%d&label=%s" % (cls.server.url, number, label),
                                        timeout=10) as answer:
                cls.badges.append(answer.read().decode())
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.pages.stop()
        cls.server.stop()
        problem = cls.server.problem()
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)
        if problem:
            raise AssertionError(problem)

    def chromium(self, url, *options):
        BadgeInBrowserTest.runs += 1
        profile = os.path.join(self.work, "profile%d" % self.runs)
        command = [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--no-first-run", "--force-color-profile=srgb", "--user-data-dir=" + profile, *options, url]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def figures(self, scale):
        page = "<!doctype html><html><body>%s%s</body></html>" % ("<br>".join(self.badges), MEASURE)
        url = self.pages.add("/inline%d.html" % scale, page)
        run = self.chromium(url, "--force-device-scale-factor=%d" % scale, "--dump-dom")
        found = re.search(rb'<pre id="figures">(.*?)</pre>', run.stdout, re.S)
        self.assertIsNotNone(found, "no figures; chromium said:\n" + run.stderr.decode(errors="replace"))
        return json.loads(html.unescape(found[1].decode()))

    def assert_texts_fit(self, scale):
        rows = self.figures(scale)
        self.assertEqual(len(rows), len(self.badges))
        for label, badge, row in zip(LABELS, self.badges, rows):
            with self.subTest(label=label[:30], scale=scale):
                _, label_text, _ = parse_badge(self, badge)
                self.assertEqual(len(row["halves"]), 2)
                self.assertEqual(len(row["texts"]), 2)
                for (left, width), text in zip(row["halves"], row["texts"]):
                    # Inside its half, clear of the edges by most of the padding.
                    self.assertGreaterEqual(text["x"], left + PADDING - 1.5, (text, left, width))
                    self.assertLessEqual(text["x"] + text["width"], left + width - PADDING + 1.5, (text, left, width))
                    self.assertLessEqual(text["length"], width - 2 * PADDING + 0.01)
                    self.assertGreaterEqual(text["y"], 0)
                    self.assertLessEqual(text["y"] + text["height"], 20)
                    # The font drawn is the one measured: a text fills its room
                    # but for the rounding up and kerning, which takes most
                    # from pairs like AV (8 % of the label above).
                    self.assertGreaterEqual(text["length"], 0.9 * (width - 2 * PADDING) - 1, (label_text, text))

    def test_texts_fit_their_halves_at_1x(self):
        self.assert_texts_fit(1)

    def test_texts_fit_their_halves_at_3x(self):
        self.assert_texts_fit(3)

    def test_an_image_shows_two_rounded_halves(self):
        # One badge as a page embeds it: white text on grey, the count on green.
        url = self.pages.add("/img.html", '<!doctype html><html><head><style>html,body{margin:0;background:#fff}'
                             'img{display:block}</style></head><body><img src="%s/badge?200&label=hits"></body></html>'
                             % self.server.url)
        for scale in (1, 3):
            with self.subTest(scale=scale):
                shot = os.path.join(self.work, "shot%d.png" % scale)
                run = self.chromium(url, "--force-device-scale-factor=%d" % scale, "--window-size=300,200",
                                    "--screenshot=" + shot)
                self.assertTrue(os.path.exists(shot), run.stderr.decode(errors="replace"))
                with open(shot, "rb") as f:
                    width, height, rows = decode_png(f.read())
                with urllib.request.urlopen(self.server.url + "/value?200", timeout=10) as answer:
                    self.assertEqual(json.loads(answer.read())["value"], 2 if scale == 3 else 1)

                def near(pixel, colour, within=24):
                    return all(abs(a - b) <= within for a, b in zip(pixel[:3], colour))

                # hits | 1: the label's half is 33 px wide, the count's 19.
                s = scale
                self.assertTrue(near(rows[10 * s][2 * s], (0x55, 0x55, 0x55)), rows[10 * s][2 * s])
                self.assertTrue(near(rows[10 * s][50 * s], (0x44, 0xcc, 0x11)), rows[10 * s][50 * s])
                self.assertTrue(near(rows[10 * s][33 * s], (0x44, 0xcc, 0x11)), "the count's half starts at 33")
                self.assertTrue(near(rows[10 * s][33 * s - 1], (0x55, 0x55, 0x55)), "the label's half ends at 33")
                # Rounded: the very corner is the page's, the edge's middle is not.
                self.assertTrue(near(rows[0][0], (255, 255, 255), 60), rows[0][0])
                self.assertTrue(near(rows[10 * s][0], (0x55, 0x55, 0x55), 30), rows[10 * s][0])
                self.assertTrue(near(rows[20 * s][10 * s], (255, 255, 255), 0), "nothing below the badge")
                self.assertTrue(near(rows[10 * s][52 * s], (255, 255, 255), 0), "nothing right of the badge")
                # White text somewhere in the label's half.
                lit = [p for row in rows[5 * s:15 * s] for p in row[PADDING * s:27 * s] if min(p[:3]) > 200]
                self.assertTrue(lit, "no white text in the label's half")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the tolvexap-server binary")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the Chromium binary")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.chromium or not os.access(ARGS.chromium, os.X_OK):
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return SKIP
    if not os.path.exists(FONT):
        print("SKIP: %s is not installed (apt-get install fonts-dejavu-core)" % FONT)
        return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
