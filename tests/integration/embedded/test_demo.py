#!/usr/bin/env python3
"""scripts/demo.sh as a new operator runs it: it prints the URLs to try and
a ready tolvexapctl line, the URLs count, the tool line shows the count, and
SIGTERM stops it. The binaries of this build are handed over, so the demo
builds and installs nothing.

    test_demo.py --demo scripts/demo.sh --server BIN --ctl BIN
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None


class DemoTest(unittest.TestCase):
    def test_prints_urls_that_count_and_a_tool_line_that_shows_them(self):
        with tempfile.TemporaryDirectory() as demo_dir:
            env = dict(os.environ, TOLVEXAP_LISTEN="127.0.0.1:0", TOLVEXAP_DEMO_DIR=demo_dir,
                       TOLVEXAP_SERVER=ARGS.server, TOLVEXAP_CTL=ARGS.ctl)
            demo = subprocess.Popen(["bash", ARGS.demo], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, start_new_session=True)
            try:
                lines = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    line = demo.stdout.readline()
                    if not line:
                        break
                    lines.append(line.rstrip("\n"))
                    if line.startswith("Stop with Ctrl-C"):
                        break
                text = "\n".join(lines)
                self.assertTrue(lines and lines[0].startswith("tolvexap-server listening on http://127.0.0.1:"), text)
                self.assertIn(f"Demo data directory: {os.path.realpath(demo_dir)}", text)

                text_url = re.search(r"^\s+(http://\S+/counter/text\?7)\s", text, re.M)
                self.assertIsNotNone(text_url, text)
                for expected in (b"000000000", b"000000001", b"000000002"):
                    with urllib.request.urlopen(text_url.group(1), timeout=30) as answer:
                        self.assertEqual(answer.read(), expected)

                at = lines.index("The counters, as the operator's tool shows them:")
                tool_line = shlex.split(lines[at + 1])
                self.assertEqual(tool_line[0], ARGS.ctl)
                listed = subprocess.run(tool_line, capture_output=True, text=True, timeout=60)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertRegex(listed.stdout, r"(?m)^\s*7\s+2\s*$")
            finally:
                os.killpg(demo.pid, signal.SIGTERM)
                status = demo.wait(timeout=30)
            self.assertEqual(status, 0, demo.stderr.read())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--ctl", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
