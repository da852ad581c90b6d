#!/usr/bin/env python3
"""A page of another origin reads /text through fetch(), in a real headless Chromium.

The page is served from a second loopback origin (another port); its script
fetches /text?7 from tolvexap-server and writes what it got into the page,
which Chromium dumps. With --cors-origin naming the page's origin (or "*")
the digits appear; without it, or with another origin, the browser blocks
the answer, though the hit is counted all the same.

    test_browser_cors.py --server path/to/tolvexap-server [--chromium chromium]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from tolvexap_server import PageServer, TolvexapServer  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE
ARGS = None
NUMBER = 7
SLOT_SIZE = 16
FILE_SIZE = 4096

PAGE = """<!doctype html>
<html><head><title>counter</title></head><body>
<p id="out">pending</p>
<script>
const out = document.getElementById("out");
fetch("{counter}/text?{number}", {{cache: "no-store"}})
  .then(response => response.text())
  .then(text => {{ out.textContent = "digits:" + text; }})
  .catch(error => {{ out.textContent = "blocked:" + error.name; }});
</script>
</body></html>
"""


def dump_dom(url, profile):
    """The page at url as headless Chromium leaves it once its script is done."""
    command = [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-extensions", f"--user-data-dir={profile}", "--virtual-time-budget=15000",
               "--dump-dom", url]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("chromium did not finish within 120 s")
    if process.returncode != 0:
        raise AssertionError(f"chromium exited with {process.returncode}: {err.decode(errors='replace')[-2000:]}")
    return out.decode(errors="replace")


class BrowserCorsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvexap-browser-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data)
        # An existing counter file: the first hit counts
        with open(os.path.join(self.data, "cntfile"), "wb") as f:
            f.write(bytes(FILE_SIZE))

    def counter(self):
        with open(os.path.join(self.data, "cntfile"), "rb") as f:
            slot = f.read()[NUMBER * SLOT_SIZE:NUMBER * SLOT_SIZE + 9]
        return int(slot) if slot.strip(b"\0") else 0

    def load_page(self, options_for):
        """Serves the counter with options_for(the page's origin) and loads the
        page once: what the page shows, and the count before and after."""
        page = PageServer()
        self.addCleanup(page.stop)
        counter = TolvexapServer(ARGS.server, self.data, options_for(page.url))
        try:
            page.add("/", PAGE.format(counter=counter.url, number=NUMBER))
            before = self.counter()
            dom = dump_dom(page.url + "/", os.path.join(self.root, f"profile-{time.monotonic_ns()}"))
            after = self.counter()
        finally:
            status = counter.stop()
            errors = counter.errors()
            counter.close()
        self.assertEqual(status, 0, errors)
        self.assertNotIn("Sanitizer", errors)
        self.assertNotIn("runtime error", errors)
        shown = re.search(r'<p id="out">([^<]*)</p>', dom)
        self.assertIsNotNone(shown, dom)
        return shown[1], before, after

    def test_the_page_reads_the_digits_only_where_its_origin_is_allowed(self):
        cases = [
            ("no --cors-origin", lambda page: [], False),
            ("the page's origin", lambda page: ["--cors-origin", page], True),
            ("a list holding it", lambda page: ["--cors-origin", "https://www.example.org",
                                                "--cors-origin", page], True),
            ("every origin", lambda page: ["--cors-origin", "*"], True),
            ("another origin", lambda page: ["--cors-origin", page.rsplit(":", 1)[0] + ":1"], False),
        ]
        for name, options_for, readable in cases:
            with self.subTest(name):
                shown, before, after = self.load_page(options_for)
                # One hit a load, readable or not: a plain fetch needs no preflight
                self.assertEqual(after, before + 1)
                if readable:
                    self.assertEqual(shown, "digits:%09d" % after)
                else:
                    self.assertEqual(shown, "blocked:TypeError")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    ARGS, rest = parser.parse_known_args()
    chromium = shutil.which(ARGS.chromium)
    if chromium is None:
        print(f"skipped: {ARGS.chromium} not found")
        return SKIP
    ARGS.chromium = chromium
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
