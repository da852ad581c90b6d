#!/usr/bin/env python3
"""Black-box tests of mod_tolvexap.so inside a real Apache httpd.

Starts a private httpd on loopback with its own configuration, data
directory and copy of the module, and checks every answer over HTTP and
every file the counter writes. Run by CTest once per MPM:

    test_apache.py --httpd /usr/sbin/apache2 --modules-dir DIR \
                   --module path/to/mod_tolvexap.so --mpm event|prefork
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import socket
import sys
import unittest
import xml.etree.ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from apache_fixture import (AGENT, BEACON, FILE_SIZE, SKIP, SLOT_SIZE, TIME_LINE, Httpd,  # noqa: E402
                            missing_prerequisite, run_tests, wait_until)

from test_svg_browser import decode_png  # noqa: E402

ARGS = None
SHIPPED_STYLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "data", "styles")
LOG_TAIL = ""  # httpd's last words, shown when a test failed

class ApacheModuleTest(unittest.TestCase):
    httpd = None

    @classmethod
    def setUpClass(cls):
        cls.httpd = Httpd(ARGS.mpm, ARGS.httpd, ARGS.modules_dir, ARGS.module)
        cls.httpd.start()

    @classmethod
    def tearDownClass(cls):
        cls.httpd.stop()
        global LOG_TAIL
        LOG_TAIL = cls.httpd.log_tail()
        if not ARGS.keep:
            cls.httpd.remove()

    def setUp(self):
        self.httpd.reset_data()

    def get(self, path, **kwargs):
        return self.httpd.request(path, **kwargs)

    def prime(self):
        """Creates the counter file, so that later hits count."""
        status, _, body = self.get("/counter/text?255")
        self.assertEqual((status, body), (200, b"000000000"))

    def assert_counted(self, path, number, method="GET"):
        before = self.httpd.counter(number)
        status, headers, body = self.get(path, method=method)
        self.assertEqual(status, 200, path)
        self.assertEqual(self.httpd.counter(number), before + 1, path)
        return headers, body

    def assert_record(self, lines, number, value, month_file):
        match = TIME_LINE.match(lines[0])
        self.assertIsNotNone(match, lines)
        self.assertEqual(month_file, f"a_{match[1].decode()}{match[2].decode()}.log")
        self.assertEqual((int(match[3]), int(match[4])), (number, value))
        return lines[1:]

    # -- the module record --

    def test_module_record_names(self):
        # -M lists loaded modules by their LoadModule symbol.
        dump = self.httpd.run_httpd("-M")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertRegex(dump.stdout, r"(?m)^ _tolvexap_module \(shared\)$")
        # <IfModule> and mod_info go by the record's name field.
        defines = self.httpd.run_httpd("-t", "-D", "DUMP_RUN_CFG")
        self.assertIn("Define: TOLVEXAP_NAME_FIELD", defines.stdout)
        if not self.httpd.has_info:
            return
        status, _, body = self.get("/server-info?tolvexapache_module")
        self.assertEqual(status, 200)
        text = re.sub(r"<[^>]*>", " ", body.decode("latin-1"))
        text = re.sub(r"\s+", " ", text)
        self.assertIn("Module Name: tolvexapache_module", text)
        self.assertIn("Content handlers: yes", text)
        self.assertIn("Configuration Phase Participation: none", text)
        self.assertIn("Module Directives: none", text)

    # -- /info and every unmatched path --

    def test_info_page_for_every_unmatched_path(self):
        paths = ["/counter/info", "/counter/info?3", "/counter/", "/counter", "/counter/xyz",
                 "/counter/index.html", "/counter/text/5", "/counter/TEXT"]
        bodies = set()
        for path in paths:
            for method in ("GET", "POST"):
                status, headers, body = self.get(path, method=method)
                self.assertEqual(status, 200, path)
                self.assertEqual(headers["content-type"], "text/html; charset=Shift_JIS", path)
                self.assertEqual(int(headers["content-length"]), len(body), path)
                bodies.add(body)
        self.assertEqual(len(bodies), 1)
        page = bodies.pop()
        self.assertTrue(page.startswith(b"<html>\r\n\r\n"))
        self.assertTrue(page.endswith(b"</html>\r\n\r\n"))
        self.assertIn("<title>Kestrin カウンタ情報</title>", page.decode("shift_jis"))
        # Nothing was counted.
        self.assertFalse(os.path.exists(os.path.join(self.httpd.data, "cntfile")))
        # HEAD: the same headers, no body.
        status, headers, body = self.get("/counter/info", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(headers["content-length"]), len(page))

    # -- /text --

    def test_text_fresh_file_then_counts(self):
        status, headers, body = self.get("/counter/text?7")
        self.assertEqual((status, body), (200, b"000000000"))
        self.assertEqual(headers["content-type"], "text/html")
        image = self.httpd.counter_file()
        expected = bytearray(FILE_SIZE)
        expected[7 * SLOT_SIZE:7 * SLOT_SIZE + 10] = b"000000000\0"
        self.assertEqual(image, bytes(expected))
        self.assertEqual(self.get("/counter/text?7")[2], b"000000001")
        self.assertEqual(self.get("/counter/text?8")[2], b"000000001")
        self.assertEqual(self.get("/counter/text?7")[2], b"000000002")
        self.assertEqual(len(self.httpd.counter_file()), FILE_SIZE)

    def test_text_counter_number_from_first_query_field(self):
        self.prime()
        cases = [("5", 5), ("5&x=1", 5), ("id=5", 0), ("", 0), ("256", 0), ("-1", 0),
                 ("12abc", 12), ("007", 7)]
        for query, number in cases:
            for method in ("GET", "POST"):
                path = "/counter/text" + ("?" + query if query else "")
                _, body = self.assert_counted(path, number, method)
                self.assertEqual(body, b"%09d" % self.httpd.counter(number), path)
        # httpd decodes the path before we see it; the last segment dispatches.
        self.assert_counted("/counter/%74ext?9", 9)
        self.assert_counted("/counter/deeper/text?9", 9)

    # -- /bmp, /png, /svg, /dmy --

    def test_bmp_counts_without_log(self):
        self.prime()
        headers, body = self.assert_counted("/counter/bmp?3", 3)
        self.assertEqual(headers["content-type"], "image/bmp")
        self.assertNotIn("cache-control", headers)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertEqual(body[:2], b"BM")
        self.assertEqual(int.from_bytes(body[2:6], "little"), len(body))
        width, height = (int.from_bytes(body[o:o + 4], "little", signed=True) for o in (18, 22))
        self.assertEqual((width, abs(height), body[28]), (144, 18, 8))
        self.assertEqual(self.httpd.log_records(), [])

    def test_png_counts_and_logs(self):
        self.prime()
        sent = {"From": "someone@example.org", "Referer": "http://www.example.org/page.html"}
        before = self.httpd.counter(5)
        status, headers, body = self.get("/counter/png?5", headers=sent)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/png")
        self.assertEqual(headers["cache-control"], "no-cache")
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(body[12:16], b"IHDR")
        self.assertEqual((int.from_bytes(body[16:20], "big"), int.from_bytes(body[20:24], "big")), (144, 18))
        self.assertEqual(self.httpd.counter(5), before + 1)
        [(month_file, lines)] = self.httpd.log_records()
        rest = self.assert_record(lines, 5, before + 1, month_file)
        self.assertEqual(rest, [b"IP = 127.0.0.1", b"AGENT = " + AGENT.encode(),
                                b"FROM = someone@example.org", b"REFERE = http://www.example.org/page.html"])
        # HEAD runs the action in full: counted and logged, no body.
        status, headers, body = self.get("/counter/png?5", method="HEAD")
        self.assertEqual((status, body, headers["content-type"]), (200, b"", "image/png"))
        self.assertEqual(self.httpd.counter(5), before + 2)
        self.assertEqual(len(self.httpd.log_records()), 2)

    def test_svg_counts_and_logs_like_png(self):
        self.prime()
        before = self.httpd.counter(6)
        status, headers, body = self.get("/counter/svg?6")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/svg+xml")
        self.assertEqual(headers["cache-control"], "no-cache")
        self.assertEqual(int(headers["content-length"]), len(body))
        root = xml.etree.ElementTree.fromstring(body)
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual((root.get("width"), root.get("height"), root.get("viewBox")), ("144", "18", "0 0 144 18"))
        # One picture per counter value, /png's count and log in turn
        self.assertEqual(self.get("/counter/png?6")[0], 200)
        self.assertEqual(self.get("/counter/svg?6")[0], 200)
        self.assertEqual(self.httpd.counter(6), before + 3)
        records = self.httpd.log_records()
        self.assertEqual(len(records), 3)
        for i, (month_file, lines) in enumerate(records):
            self.assertEqual(self.assert_record(lines, 6, before + 1 + i, month_file),
                             [b"IP = 127.0.0.1", b"AGENT = " + AGENT.encode()])

    def test_dmy_sends_beacon_and_logs_number_as_requested(self):
        self.prime()
        for query, number, slot in (("9", 9, 9), ("300", 300, 0)):
            before = self.httpd.counter(slot)
            status, headers, body = self.get("/counter/dmy?" + query)
            self.assertEqual(status, 200)
            self.assertEqual(body, BEACON)
            self.assertEqual(headers["content-type"], "image/png")
            self.assertEqual(int(headers["content-length"]), len(BEACON))
            self.assertNotIn("cache-control", headers)
            self.assertEqual(self.httpd.counter(slot), before + 1)
            month_file, lines = self.httpd.log_records()[-1]
            self.assertEqual(self.assert_record(lines, number, before + 1, month_file),
                             [b"IP = 127.0.0.1", b"AGENT = " + AGENT.encode()])

    def test_dmy_without_image_is_error_page_then_normal(self):
        self.prime()
        os.remove(os.path.join(self.httpd.data, "dummy.png"))
        before = self.httpd.counter(4)
        status, headers, body = self.get("/counter/dmy?4")
        self.assertEqual(status, 500)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertIn(b"EFOpenError", body)
        self.assertIn(b"dummy.png", body)
        self.assertNotIn(BEACON[:8], body)
        self.assertEqual(self.httpd.counter(4), before)
        self.assertEqual(self.httpd.log_records(), [])
        # The operator hears of it in httpd's error log.
        beacon = os.path.join(self.httpd.data, "dummy.png")
        pattern = r"\[_tolvexap:error\] \[pid \d+[^\]]*\] beacon: Cannot open file \"" + re.escape(beacon) + '"'
        self.assertTrue(wait_until(lambda: re.search(pattern, self.httpd.read_error_log()), 5),
                        self.httpd.log_tail())
        # The next request is served as usual.
        self.assert_counted("/counter/text?4", 4)

    # -- mounting --

    def test_virtual_host_root_and_host_name(self):
        self.prime()
        port = self.httpd.vhost_port
        status, headers, body = self.get("/", port=port)
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=Shift_JIS"))
        before = self.httpd.counter(30)
        status, _, body = self.get("/text?30", port=port)
        self.assertEqual((status, body), (200, b"%09d" % (before + 1)))
        # HostnameLookups On: the log's HOST line is httpd's name for 127.0.0.1.
        self.get("/dmy?31", port=port)
        _, lines = self.httpd.log_records()[-1]
        try:
            name = socket.gethostbyaddr("127.0.0.1")[0].lower()
        except OSError:
            name = None
        host = [b"HOST = " + name.encode()] if name else []
        self.assertEqual(lines[1:], [b"IP = 127.0.0.1", *host, b"AGENT = " + AGENT.encode()])

    # -- failures kept from the client --

    def test_missing_data_directory_reported_in_error_log(self):
        self.prime()
        hidden = self.httpd.data + ".gone"
        os.rename(self.httpd.data, hidden)
        try:
            status, _, body = self.get("/counter/text?1")
            self.assertEqual((status, body), (200, b"000000000"))
        finally:
            os.rename(hidden, self.httpd.data)
        # A child that has the lock mapped fails on the counter file; one that
        # has not, on the lock file beside it.
        pattern = r"\[_tolvexap:error\] \[pid \d+[^\]]*\] .*(cntfile|TExclusiveLockMutex)"
        self.assertTrue(wait_until(lambda: re.search(pattern, self.httpd.read_error_log()), 5),
                        self.httpd.log_tail())

    def test_missing_data_directory_told_once_at_start(self):
        other = Httpd(ARGS.mpm, ARGS.httpd, ARGS.modules_dir, ARGS.module)
        try:
            os.rmdir(other.data)
            other.start()
            status, _, body = other.request("/counter/text?1")
            self.assertEqual((status, body), (200, b"000000000"))
            told = f"data directory {other.data}: No such file or directory; every hit answers 000000000"
            self.assertEqual(other.read_error_log().count(told), 1, other.log_tail())
        finally:
            other.stop()
            other.remove()

    # -- many clients at once --

    def test_concurrent_burst_adds_up(self):
        self.prime()
        threads, per_thread = 16, 50
        actions = ["text", "bmp", "png", "dmy"]
        numbers = [40, 41, 42, 43]
        before = {n: self.httpd.counter(n) for n in numbers}
        open(self.httpd.access_log, "w").close()

        def client(t):
            answers = []
            for i in range(per_thread):
                action = actions[(t + i) % len(actions)]
                number = numbers[t % len(numbers)]
                status, _, body = self.get(f"/counter/{action}?{number}")
                answers.append((action, status, len(body)))
            return answers

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            answers = [a for result in pool.map(client, range(threads)) for a in result]
        self.assertEqual([a for a in answers if a[1] != 200 or a[2] == 0], [])
        hits = {n: 0 for n in numbers}
        for t in range(threads):
            hits[numbers[t % len(numbers)]] += per_thread
        self.assertEqual({n: self.httpd.counter(n) - before[n] for n in numbers}, hits)
        logged = sum(1 for a in answers if a[0] in ("png", "dmy"))
        records = self.httpd.log_records()
        self.assertEqual(len(records), logged)
        for month_file, lines in records:
            self.assertIsNotNone(TIME_LINE.match(lines[0]))
            self.assertEqual(lines[1:], [b"IP = 127.0.0.1", b"AGENT = " + AGENT.encode()])
        if self.httpd.mpm == "prefork":
            with open(self.httpd.access_log) as f:
                served_by = {line.split()[0] for line in f if " /counter/" in line}
            self.assertGreaterEqual(len(served_by), 2, "one prefork child served the whole burst")

    # -- digit styles --

    def test_styles_draw_through_the_same_handlers(self):
        styles = os.path.join(self.httpd.data, "styles")
        os.mkdir(styles, 0o755)
        try:
            shutil.copy(os.path.join(SHIPPED_STYLES, "led.png"), styles)
            with open(os.path.join(SHIPPED_STYLES, "led.png"), "rb") as f:
                width, height, glyphs = decode_png(f.read())
            cell = width // 10
            self.prime()
            # A first hit on each counter: 000000001, in the style's glyphs.
            headers, body = self.assert_counted("/counter/bmp?1&style=led", 1)
            self.assertEqual((body[:2], body[28]), (b"BM", 24))
            stride = (cell * 9 * 3 + 3) // 4 * 4
            for y in range(height):
                row = body[54 + (height - 1 - y) * stride:]
                for x in range(cell * 9):
                    glyph = 1 if x >= cell * 8 else 0
                    want = glyphs[y][glyph * cell + x % cell][:3]
                    self.assertEqual(tuple(row[3 * x:3 * x + 3][::-1]), want, (x, y))
            headers, body = self.assert_counted("/counter/png?2&style=led", 2)
            self.assertEqual((int.from_bytes(body[16:20], "big"), int.from_bytes(body[20:24], "big"), body[25]),
                             (cell * 9, height, 3))
            headers, body = self.assert_counted("/counter/svg?3&style=led", 3)
            root = xml.etree.ElementTree.fromstring(body)
            self.assertEqual((root.get("width"), root.get("height")), (str(cell * 9), str(height)))
            # Refused: the built-in answer's very bytes, and said in the error log.
            builtin = self.get("/counter/png?4")[2]
            for number in (5, 6, 7):
                self.assertEqual(self.get("/counter/png?%d&style=absent" % number)[2], builtin)
            self.assertTrue(wait_until(lambda: "style absent:" in self.httpd.read_error_log()))
            # Once per style in each process that met it, not once per hit.
            self.assertLessEqual(self.httpd.read_error_log().count("style absent:"), len(self.httpd.pids()))
        finally:
            shutil.rmtree(styles)

    # -- restarts --

    def test_graceful_restart_loads_rebuilt_module(self):
        self.prime()
        old = self.httpd.mapped_inodes()
        self.assertEqual(len(old), 1, old)
        value = self.httpd.counter(20)
        self.assert_counted("/counter/text?20", 20)
        # A rebuilt module is a new file at the same path.
        new = self.httpd.install_module(ARGS.module)
        self.assertNotIn(new, old)
        generations = self.httpd.read_error_log().count("resuming normal operations")
        result = self.httpd.run_httpd("-k", "graceful")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(wait_until(
            lambda: self.httpd.read_error_log().count("resuming normal operations") > generations),
            self.httpd.log_tail())
        # Every process maps the new library only: the old one was unloaded.
        self.assertTrue(wait_until(lambda: self.httpd.mapped_inodes() == {new}, 20),
                        (old, new, self.httpd.mapped_inodes()))
        status, _, body = self.get("/counter/text?20")
        self.assertEqual((status, body), (200, b"%09d" % (value + 2)))
        self.assertEqual(self.get("/counter/dmy?20")[2], BEACON)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--httpd", required=True)
    parser.add_argument("--modules-dir", required=True, help="httpd's own modules (mpm, authz_core)")
    parser.add_argument("--module", required=True, help="the built mod_tolvexap.so")
    parser.add_argument("--mpm", choices=["event", "prefork"], required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temp directory")
    ARGS, rest = parser.parse_known_args()
    missing = missing_prerequisite(
        (ARGS.httpd, ARGS.module, os.path.join(ARGS.modules_dir, f"mod_mpm_{ARGS.mpm}.so")))
    return run_tests(missing, rest, lambda: "--- httpd's logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
