#!/usr/bin/env python3
"""tolvexapctl log report: the page in a real headless Chromium, and a log
of hostile values that must leave no markup of its own in the page.

Writes a month's log with known counts per day, hour, counter, referer and
agent; renders the report in Chromium at a wide and a phone's width (the
screenshots must show the bars) and reads the DOM it built (--dump-dom):
every bar's title names its exact count, and the totals are log summary's.
A log whose agents and referers carry markup, quotes, control bytes and
bytes that are not UTF-8 must give the same elements and attributes as the
same log with plain values.

    test_report_browser.py --ctl path/to/tolvexapctl [--chromium PATH]

Without Chromium the browser cases are skipped and the page's own checks run.
"""

import argparse
import collections
import datetime
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_svg_browser import decode_png  # noqa: E402

ARGS = None
BAR_COLOUR = (0x3B, 0x6E, 0xA8)
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def record(day, hour, number, agent=b"", referer=b"", year=2026, month=12, serial=0):
    """One record as the hosts write it."""
    out = b"%04d/%02d/%02d %02d:%02d:%02d %d/%09d\nIP = 192.0.2.7\n" % (
        year, month, day, hour, (day * 7) % 60, serial % 60, number, serial % 1000000000)
    if agent:
        out += b"AGENT = " + agent + b"\n"
    if referer:
        out += b"REFERE = " + referer + b"\n"
    return out + b"\n"


def hits_text(n):
    return "{:,} {}".format(n, "hit" if n == 1 else "hits")


class PageParser(html.parser.HTMLParser):
    """Every start tag with its attributes, and each bar's title by the
    section it is in."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.titles = collections.defaultdict(list)
        self.texts = {}
        self._section = None
        self._open = []
        self._in_title = False
        self._text = None

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, tuple(sorted(attrs))))
        attributes = dict(attrs)
        if tag == "section":
            self._section = attributes.get("id")
        if tag == "g" and "bar" in attributes.get("class", "").split():
            self._open.append(True)
        elif tag == "title" and self._open and self._open[-1] is True:
            self._in_title = True
            self._text = ""
        elif tag in ("dt", "dd", "h1"):
            self._text = ""
        if tag == "g" and "bar" not in attributes.get("class", "").split():
            self._open.append(False)

    def handle_startendtag(self, tag, attrs):
        self.tags.append((tag, tuple(sorted(attrs))))

    def handle_endtag(self, tag):
        if tag == "g" and self._open:
            self._open.pop()
        elif tag == "title" and self._in_title:
            self.titles[self._section].append(self._text)
            self._in_title = False
            self._text = None
        elif tag in ("dt", "dd", "h1") and self._text is not None:
            self.texts.setdefault(tag, []).append(self._text)
            self._text = None

    def handle_data(self, data):
        if self._text is not None:
            self._text += data


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def parse(page):
    parser = PageParser()
    parser.feed(page)
    parser.close()
    return parser


def list_titles(counts, top, noun):
    """A list's titles in the page's order: most first, ties by the value's
    bytes, the rest summed as other."""
    ordered = sorted(counts.items(), key=lambda item: (-item[1], item[0].encode()))
    titles = ["%s: %s" % (value, hits_text(n)) for value, n in ordered[:top]]
    rest = ordered[top:]
    if rest:
        titles.append("other (%d %s%s): %s" % (len(rest), noun, "" if len(rest) == 1 else "s",
                                               hits_text(sum(n for _, n in rest))))
    return titles


class ReportCase(unittest.TestCase):
    shots = 0  # Chromium runs, each with a profile of its own

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvexap-report-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def data_dir(self, name, log, yyyymm="202612"):
        path = tempfile.mkdtemp(prefix=name + "-", dir=self.work)
        with open(os.path.join(path, "a_%s.log" % yyyymm), "wb") as f:
            f.write(log)
        return path

    def ctl(self, data, *args):
        run = subprocess.run([ARGS.ctl, "--data-dir", data, *args], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return run.stdout

    def report(self, data, *args):
        out = os.path.join(data, "report-%d.html" % len(os.listdir(data)))
        self.ctl(data, "log", "report", "--month", "202612", "-o", out, *args)
        return out

    def chromium(self, *args):
        ReportCase.shots += 1
        profile = os.path.join(self.work, "profile%d" % self.shots)
        command = [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--no-first-run", "--force-color-profile=srgb", "--user-data-dir=" + profile, *args]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def screenshot(self, page, window):
        shot = os.path.join(self.work, "shot%d.png" % (ReportCase.shots + 1))
        run = self.chromium("--window-size=%d,%d" % window, "--screenshot=" + shot, "file://" + page)
        self.assertTrue(os.path.exists(shot), "no screenshot; chromium said:\n" + run.stderr.decode(errors="replace"))
        with open(shot, "rb") as f:
            return decode_png(f.read())

    def dom(self, page):
        run = self.chromium("--dump-dom", "file://" + page)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return run.stdout.decode()


def needs_chromium(test):
    """Skipped, at run time, where Chromium is not installed."""
    def run(self):
        if not ARGS.chromium:
            self.skipTest("chromium is not installed (apt-get install chromium)")
        test(self)
    run.__name__, run.__doc__ = test.__name__, test.__doc__
    return run


class KnownMonthTest(ReportCase):
    """December 2026 with counts the test chose, a tail of referers beyond
    the top ten, days without hits and one counter number out of range."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.days, cls.hours = collections.Counter(), collections.Counter()
        cls.counters, cls.referers, cls.agents = collections.Counter(), collections.Counter(), collections.Counter()
        log, serial = b"", 0
        agents = [b"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", b"Mozilla/5.0 (iPhone) Mobile/15E148",
                  b"curl/8.5.0", b"Wget/1.21"]
        for day in range(1, 32):
            if day in (13, 14, 25):
                continue
            for i in range(20 + (day * 37) % 90):
                hour = [9, 10, 11, 14, 15, 20][i % 6] if i % 5 else (i * 7) % 24
                number = [1, 1, 1, 2, 3, 42, 300][(day + i) % 7]
                agent = agents[(i * 3 + day) % 4] if i % 11 else b""
                referer = b"http://www.example.org/page%d.html" % ((i * i + day) % 17) if i % 4 else b""
                log += record(day, hour, number, agent, referer, serial=serial)
                serial += 1
                cls.days[day] += 1
                cls.hours[hour] += 1
                cls.counters["counter %d" % (0 if number == 300 else number)] += 1
                if referer:
                    cls.referers[referer.decode()] += 1
                if agent:
                    cls.agents[agent.decode()] += 1
        cls.total = serial
        cls.data = os.path.join(cls.work, "known")
        os.mkdir(cls.data, 0o700)
        with open(os.path.join(cls.data, "a_202612.log"), "wb") as f:
            f.write(log)

    def expected_titles(self):
        week = collections.Counter()
        for day, n in self.days.items():
            week[datetime.date(2026, 12, day).weekday()] += n
        return {
            "days": ["2026-12-%02d: %s" % (day, hits_text(self.days[day])) for day in range(1, 32)],
            "hours": ["%02d:00\u2013%02d:59: %s" % (h, h, hits_text(self.hours[h])) for h in range(24)],
            "weekdays": ["%s: %s" % (WEEKDAYS[d], hits_text(week[d])) for d in range(7)],
            "counters": list_titles(self.counters, 10, "counter"),
            "referers": list_titles(self.referers, 10, "referer"),
            "agents": list_titles(self.agents, 10, "agent"),
        }

    def test_page_figures_are_the_summarys(self):
        page = parse(read_text(self.report(self.data)))
        self.assertEqual(dict(page.titles), self.expected_titles())
        summary = json.loads(self.ctl(self.data, "log", "summary", "--month", "202612", "--format", "json"))
        totals = dict(zip(page.texts["dt"], page.texts["dd"]))
        self.assertEqual(totals["Hits"], "{:,}".format(summary["records"]))
        self.assertEqual(summary["records"], self.total)
        self.assertEqual(totals["Distinct referers"], str(summary["referers"]["distinct"]))
        self.assertEqual(totals["Distinct agents"], str(summary["agents"]["distinct"]))
        self.assertEqual(totals["Counters hit"], str(len(summary["counters"])))
        for row in summary["referers"]["top"]:
            self.assertIn("%s: %s" % (row["value"], hits_text(row["hits"])), page.titles["referers"])

    @needs_chromium
    def test_chromium_draws_it_and_builds_every_bar_with_its_count(self):
        path = self.report(self.data)
        dom = parse(self.dom(path))
        self.assertEqual(dict(dom.titles), self.expected_titles())
        self.assertEqual(dom.texts["h1"], ["Hits, 2026-12"])
        self.assertNotIn("script", {tag for tag, _ in dom.tags})
        for window in ((1280, 2200), (390, 3000)):
            width, height, rows = self.screenshot(path, window)
            self.assertEqual(width, window[0])
            colours = collections.Counter(pixel[:3] for row in rows for pixel in row)
            self.assertGreater(len(colours), 8, "a blank page at %s" % (window,))
            # The bars are drawn, in their colour, over a good part of the page.
            self.assertGreater(colours[BAR_COLOUR], width * height // 200, "no bars at %s" % (window,))
        # And it prints.
        pdf = os.path.join(self.work, "report.pdf")
        run = self.chromium("--no-pdf-header-footer", "--print-to-pdf=" + pdf, "file://" + path)
        self.assertTrue(os.path.exists(pdf), run.stderr.decode(errors="replace"))
        with open(pdf, "rb") as f:
            document = f.read()
        self.assertTrue(document.startswith(b"%PDF-"))
        self.assertIn(b"%%EOF", document[-64:])


# Hostile values and a plain value for each, with counts that keep their
# order in the lists the same.
HOSTILE = [
    (b"<script>alert(1)</script>", b"plain-agent-a"),
    (b"\"><img src=x onerror=alert(1)>", b"plain-agent-b"),
    (b"' onmouseover='alert(1)' x='", b"plain-agent-c"),
    (b"</title></g></svg><iframe src=//x>", b"plain-agent-d"),
    (b"<!-- <![CDATA[ ]]> &amp; &lt;b&gt;", b"plain-agent-e"),
    (b"\x1b[31mred\x07\x00\x7f\xc2\x9b", b"plain-agent-f"),
    (b"caf\xe9 \xff\xfe \xc3\x28 \xed\xa0\x80", b"plain-agent-g"),
    (b"\xe2\x80\xae<style>*{display:none}</style>\r", b"plain-agent-h"),
    (b"http://x.example/?a=<b>&c=\"d\"#'e'", b"http://plain.example/1"),
    (b"javascript:alert(document.cookie)//<svg/onload=alert(1)>", b"http://plain.example/2"),
]


def month_of(values):
    log, serial = b"", 0
    for rank, (agent, referer) in enumerate(values):
        for _ in range(len(values) + 2 - rank):
            log += record(1 + rank, rank, rank, agent, referer, serial=serial)
            serial += 1
    return log


class HostileLogTest(ReportCase):
    def pages(self):
        hostile = self.data_dir("hostile", month_of([(h, h) for h, _ in HOSTILE]))
        clean = self.data_dir("clean", month_of([(c, c) for _, c in HOSTILE]))
        return self.report(hostile, "--top", "20"), self.report(clean, "--top", "20")

    def test_no_element_or_attribute_comes_from_the_log(self):
        hostile_path, clean_path = self.pages()
        with open(hostile_path, "rb") as f:
            hostile_bytes = f.read()
        hostile_text = hostile_bytes.decode("utf-8")  # valid UTF-8 whatever the log held
        self.assertFalse([c for c in hostile_text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) < 0xA0])
        hostile, clean = parse(hostile_text), parse(read_text(clean_path))
        self.assertEqual(hostile.tags, clean.tags)
        self.assertEqual(len(hostile.titles["agents"]), len(HOSTILE))
        shown = hostile.titles["agents"]
        for expected in ["<script>alert(1)</script>: 12 hits", "\\x1b[31mred\\x07\\x00\\x7f\\xc2\\x9b: 7 hits",
                         "caf\\xe9 \\xff\\xfe \\xc3( \\xed\\xa0\\x80: 6 hits",
                         "\u202e<style>*{display:none}</style>\\r: 5 hits"]:
            self.assertIn(expected, shown)

    @needs_chromium
    def test_chromium_builds_no_element_of_the_log(self):
        hostile_path, clean_path = self.pages()
        hostile, clean = parse(self.dom(hostile_path)), parse(self.dom(clean_path))
        self.assertEqual(hostile.tags, clean.tags)
        self.assertEqual(len(hostile.titles["referers"]), len(HOSTILE))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctl", required=True, help="the tolvexapctl binary")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the Chromium binary")
    ARGS, rest = parser.parse_known_args()
    if ARGS.chromium and not os.access(ARGS.chromium, os.X_OK):
        ARGS.chromium = ""
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
