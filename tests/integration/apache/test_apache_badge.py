#!/usr/bin/env python3
"""/badge, /value and TOLVEXAP_LOG_IP in a real httpd with mod_tolvexap.so, as
on the embedded server: the badge counted and logged, its SVG well formed
for every hostile label; /value leaving the data directory byte for byte
as it was, with the CORS header mod_headers sets for /text, and counted in
the figures; the log in each address form checked line by line, the HOST
line of a host-name lookup only in the full form; a bad form stops httpd.

    test_apache_badge.py --httpd H --modules-dir DIR --module mod_tolvexap.so
"""

import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import AGENT, Httpd, missing_prerequisite, parse_httpd_args, run_tests  # noqa: E402
from badge_checks import (HOSTILE_LABELS, check_records, expected_lines, log_records, parse_badge,  # noqa: E402
                          parse_value, SVG)
from metrics_text import samples  # noqa: E402

ARGS = None
LOG_TAIL = ""
ORIGIN = "https://www.example.org"
SLOT = 16


class BadgeHttpd(Httpd):
    """The fixture's httpd (event MPM) in one address form, with the
    figures mounted and the README's CORS line for one origin."""

    def __init__(self, log_ip=None):
        super().__init__("event", ARGS.httpd, ARGS.modules_dir, ARGS.module)
        self.log_ip = log_ip

    def env(self):
        env = super().env()
        if self.log_ip is not None:
            env["TOLVEXAP_LOG_IP"] = self.log_ip
        return env

    def write_conf(self):
        super().write_conf()
        mods = self.modules_dir
        lines = ["<IfModule !headers_module>", f"    LoadModule headers_module {mods}/mod_headers.so", "</IfModule>",
                 "<Location /counter>", f'    Header always set Access-Control-Allow-Origin "{ORIGIN}"',
                 "</Location>",
                 "<Location /counter-metrics>", "    SetHandler tolvexap-metrics", "</Location>"]
        with open(self.conf, "a") as f:
            f.write("\n".join(lines) + "\n")

    def logs(self):
        texts = []
        for name in sorted(os.listdir(self.data)):
            if re.fullmatch(r"a_\d{6}\.log", name):
                with open(os.path.join(self.data, name), "rb") as f:
                    texts.append(f.read())
        return texts

    def snapshot(self):
        """Every file's bytes but the lock file's, where the figures live."""
        found = {}
        for name in os.listdir(self.data):
            if name != "TExclusiveLockMutex":
                with open(os.path.join(self.data, name), "rb") as f:
                    found[name] = f.read()
        return found


class HttpdCase(unittest.TestCase):
    def start(self, log_ip=None):
        httpd = BadgeHttpd(log_ip)
        self.addCleanup(self.finish, httpd)
        httpd.reset_data()
        httpd.start()
        # The counter file first, so that every later hit counts.
        self.assertEqual(httpd.request("/counter/text?255")[2], b"000000000")
        return httpd

    def finish(self, httpd):
        global LOG_TAIL
        httpd.stop()
        LOG_TAIL = httpd.log_tail()
        httpd.remove()


class ApacheBadgeTest(HttpdCase):
    def test_badge_counts_logs_and_survives_every_hostile_label(self):
        httpd = self.start()
        status, headers, body = httpd.request("/counter/badge?5&label=views&color=0077CC")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/svg+xml")
        self.assertEqual(headers["cache-control"], "no-cache")
        root, label, count = parse_badge(self, body)
        self.assertEqual((label, count), ("views", "1"))
        self.assertIn("#0077cc", [r.get("fill") for r in root.iter(SVG + "rect")])
        for hit, (sent, shown) in enumerate(HOSTILE_LABELS, start=2):
            with self.subTest(label=sent[:40]):
                status, _, body = httpd.request("/counter/badge?5&label=" + sent)
                self.assertEqual(status, 200)
                self.assertEqual(parse_badge(self, body)[1:], (shown, str(hit)))
        self.assertEqual(httpd.counter(5), 1 + len(HOSTILE_LABELS))
        lines = expected_lines("127.0.0.1", AGENT)
        check_records(self, log_records(httpd.logs()),
                      [(5, "%09d" % n, lines) for n in range(1, 2 + len(HOSTILE_LABELS))])

    def test_value_changes_nothing_and_is_counted_in_the_figures(self):
        httpd = self.start()
        for path in ("/counter/png?1", "/counter/badge?1", "/counter/svg?2"):
            self.assertEqual(httpd.request(path)[0], 200)
        with open(os.path.join(httpd.data, "cntfile"), "r+b") as f:
            f.seek(3 * SLOT)
            f.write(b"42 and more")
        before = httpd.snapshot()
        for query, answer in (("1", (1, 2)), ("3", (3, 42)), ("300", (0, 0)), ("9", (9, 0))):
            for method in ("GET", "POST"):
                with self.subTest(query=query, method=method):
                    status, headers, body = httpd.request("/counter/value?" + query, method=method)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertEqual(headers["cache-control"], "no-store")
                    self.assertEqual(headers.get("access-control-allow-origin"), ORIGIN)
                    self.assertEqual(parse_value(self, body), {"counter": answer[0], "value": answer[1]})
        self.assertEqual(httpd.snapshot(), before)
        self.assertEqual(httpd.request("/counter/text?1")[1].get("access-control-allow-origin"), ORIGIN)
        found = samples(httpd.request("/counter-metrics")[2].decode())
        for action, times in (("badge", 1), ("value", 8), ("svg", 1), ("png", 1), ("text", 2)):
            self.assertEqual(found['tolvexap_requests_total{action="%s"}' % action], times, action)


class ApacheLogIpTest(HttpdCase):
    def records_of(self, log_ip):
        httpd = self.start(log_ip)
        # The main server, then the virtual host that looks host names up.
        for path in ("/counter/png?1", "/counter/badge?2", "/counter/dmy?3"):
            self.assertEqual(httpd.request(path)[0], 200, path)
        self.assertEqual(httpd.request("/svg?4", port=httpd.vhost_port)[0], 200)
        return log_records(httpd.logs())

    def check(self, log_ip, ip, host_named):
        records = self.records_of(log_ip)
        try:
            name = socket.gethostbyaddr("127.0.0.1")[0].lower() if host_named else None
        except OSError:
            name = None
        lines = expected_lines(ip, AGENT)
        check_records(self, records, [(1, "000000001", lines), (2, "000000001", lines), (3, "000000001", lines),
                                      (4, "000000001", expected_lines(ip, AGENT, name))])

    def test_full_is_the_default_and_keeps_the_host(self):
        self.check(None, "127.0.0.1", True)
        self.check("full", "127.0.0.1", True)

    def test_truncated_keeps_the_network_and_no_host(self):
        self.check("truncated", "127.0.0.0", False)

    def test_none_keeps_nothing(self):
        self.check("none", "-", False)

    def test_a_bad_form_stops_httpd(self):
        httpd = BadgeHttpd("partial")
        self.addCleanup(httpd.remove)
        httpd.reset_data()
        httpd.choose_ports()
        httpd.write_conf()
        run = subprocess.run([httpd.httpd, "-f", httpd.conf, "-DFOREGROUND"], env=httpd.env(),
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        said = [line for line in httpd.read_error_log().splitlines() if "TOLVEXAP_LOG_IP" in line]
        self.assertEqual(len(said), 1, httpd.read_error_log())
        self.assertIn('TOLVEXAP_LOG_IP "partial": expected full, truncated or none; not starting', said[0])


def main():
    global ARGS
    ARGS, rest = parse_httpd_args(__doc__)
    missing = missing_prerequisite((ARGS.httpd, ARGS.module, os.path.join(ARGS.modules_dir, "mod_mpm_event.so"),
                                    os.path.join(ARGS.modules_dir, "mod_headers.so")))
    return run_tests(missing, rest, lambda: "--- httpd's logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
