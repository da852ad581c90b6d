#!/usr/bin/env python3
"""The tolvexap-metrics and tolvexap-health handlers in a real httpd:
mounted as the README mounts them, the first answers the figures of every
child in the Prometheus text format, read here with a real parser, with
exact counts of known requests; the second whether a hit can count. A
shared store away at start is told in the error log.

    test_apache_metrics.py --httpd H --modules-dir DIR --module mod_tolvexap.so --readme README.md
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import parse_httpd_args, Httpd, missing_prerequisite, run_tests, wait_until  # noqa: E402
from metrics_text import figures, have_parser, value  # noqa: E402

ARGS = None
LOG_TAIL = ""


# As the README gives them.
METRICS_LOCATION = ["<Location /counter-metrics>", "SetHandler tolvexap-metrics", "Require local", "</Location>"]
HEALTH_LOCATION = ["<Location /counter-healthz>", "SetHandler tolvexap-health", "</Location>"]


class MetricsHttpd(Httpd):
    """The fixture's httpd (prefork: several processes) with the figures mounted."""

    def __init__(self, store=None):
        super().__init__("prefork", ARGS.httpd, ARGS.modules_dir, ARGS.module)
        self.store = store

    def env(self):
        env = super().env()
        if self.store:
            env["TOLVEXAP_STORE"] = self.store
        return env

    def write_conf(self):
        super().write_conf()
        # Require local is mod_authz_host's (enabled by default on Debian).
        lines = ["<IfModule !authz_host_module>",
                 f"    LoadModule authz_host_module {self.modules_dir}/mod_authz_host.so",
                 "</IfModule>", *METRICS_LOCATION, *HEALTH_LOCATION]
        with open(self.conf, "a") as f:
            f.write("\n".join(lines) + "\n")


class ApacheMetricsTest(unittest.TestCase):
    def test_the_readme_mounts_it_so(self):
        with open(ARGS.readme) as f:
            readme = [line.strip() for line in f]
        for location in (METRICS_LOCATION, HEALTH_LOCATION):
            at = readme.index(location[0])
            self.assertEqual(readme[at:at + len(location)], location)

    def test_health_follows_the_data_directory(self):
        global LOG_TAIL
        httpd = MetricsHttpd()
        try:
            httpd.reset_data()
            httpd.start()
            status, headers, body = httpd.request("/counter-healthz")
            self.assertEqual((status, body), (200, b"ok\n"))
            self.assertEqual(figures(httpd.request("/counter-metrics")[2].decode())[("tolvexap_store_up", frozenset())],
                             1)
            moved = httpd.data + ".moved"
            os.rename(httpd.data, moved)
            try:
                status, _, body = httpd.request("/counter-healthz")
                self.assertEqual(status, 503)
                self.assertIn(b"data directory " + httpd.data.encode(), body)
            finally:
                os.rename(moved, httpd.data)
            self.assertEqual(httpd.request("/counter-healthz")[0], 200)
        finally:
            LOG_TAIL = httpd.log_tail()
            httpd.stop()
            httpd.remove()

    def test_a_store_away_at_start_is_told_and_httpd_serves(self):
        global LOG_TAIL
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        store = f"redis://127.0.0.1:{port}/0?prefix=away"
        httpd = MetricsHttpd(store)
        try:
            httpd.reset_data()
            httpd.start()
            self.assertTrue(wait_until(lambda: "hits wait in the spool until it answers" in httpd.read_error_log()),
                            httpd.log_tail())
            warned = [line for line in httpd.read_error_log().splitlines() if "hits wait in the spool" in line]
            self.assertEqual(len(warned), 1, warned)
            self.assertIn(f"store redis://127.0.0.1:{port}/0", warned[0])
            self.assertIn("could not connect", warned[0])
            self.assertIn(":warn]", warned[0])
            # It serves meanwhile, and its health says why not.
            self.assertEqual(httpd.request("/counter/text?1")[2], b"000000000")
            status, _, body = httpd.request("/counter-healthz")
            self.assertEqual(status, 503)
            self.assertIn(b"store redis://127.0.0.1:%d" % port, body)
        finally:
            LOG_TAIL = httpd.log_tail()
            httpd.stop()
            httpd.remove()

    def test_counts_of_every_child(self):
        global LOG_TAIL
        httpd = MetricsHttpd()
        try:
            httpd.reset_data()
            httpd.start()
            requests = {"/counter/text?1": 5, "/counter/png?2": 3, "/counter/svg?2": 2, "/counter/dmy?3": 1,
                        "/counter/bmp?4": 1, "/counter/info": 2}
            for path, times in requests.items():
                for _ in range(times):
                    status = httpd.request(path)[0]
                    self.assertEqual(status, 200, path)
            status, headers, body = httpd.request("/counter-metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("content-type"), "text/plain; version=0.0.4")
            found = figures(body.decode())
            for action, times in (("text", 5), ("png", 3), ("svg", 2), ("dmy", 1), ("bmp", 1), ("info", 2)):
                self.assertEqual(value(found, "tolvexap_requests_total", action=action), times, action)
            # text and bmp lock once, png, svg and dmy twice (the log too).
            self.assertEqual(value(found, "tolvexap_lock_wait_seconds_count"), 5 + 1 + 2 * (3 + 2 + 1))
            self.assertEqual(value(found, "tolvexap_handlers_in_use"), 0)
            self.assertEqual(value(found, "tolvexap_refusals_total", status="503"), 0)
            # Answered five times; the first made the counter file and did not count.
            self.assertEqual(httpd.counter(1), 4)
        finally:
            LOG_TAIL = httpd.log_tail()
            httpd.stop()
            httpd.remove()


def main():
    global ARGS
    ARGS, rest = parse_httpd_args(__doc__, ["--readme"])
    missing = missing_prerequisite((ARGS.httpd, ARGS.module, ARGS.readme))
    if missing is None and not have_parser():
        missing = "python3-prometheus-client not installed"
    return run_tests(missing, rest, lambda: LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
