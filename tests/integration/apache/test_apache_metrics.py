#!/usr/bin/env python3
"""The tolvexap-metrics handler in a real httpd: mounted as the README
mounts it, it answers the figures of every child in the Prometheus text
format, read here with a real parser, with exact counts of known requests.

    test_apache_metrics.py --httpd H --modules-dir DIR --module tolvexap.so --readme README.md
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import parse_httpd_args, Httpd, missing_prerequisite, run_tests  # noqa: E402
from metrics_text import figures, have_parser, value  # noqa: E402

ARGS = None
LOG_TAIL = ""


# As the README gives it.
METRICS_LOCATION = ["<Location /counter-metrics>", "SetHandler tolvexap-metrics", "Require local", "</Location>"]


class MetricsHttpd(Httpd):
    """The fixture's httpd (prefork: several processes) with the figures mounted."""

    def __init__(self):
        super().__init__("prefork", ARGS.httpd, ARGS.modules_dir, ARGS.module)

    def write_conf(self):
        super().write_conf()
        # Require local is mod_authz_host's (enabled by default on Debian).
        lines = ["<IfModule !authz_host_module>",
                 f"    LoadModule authz_host_module {self.modules_dir}/mod_authz_host.so",
                 "</IfModule>", *METRICS_LOCATION]
        with open(self.conf, "a") as f:
            f.write("\n".join(lines) + "\n")


class ApacheMetricsTest(unittest.TestCase):
    def test_the_readme_mounts_it_so(self):
        with open(ARGS.readme) as f:
            readme = [line.strip() for line in f]
        at = readme.index(METRICS_LOCATION[0])
        self.assertEqual(readme[at:at + len(METRICS_LOCATION)], METRICS_LOCATION)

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
            # Every counting hit locks once; png, svg and dmy log in the same section.
            self.assertEqual(value(found, "tolvexap_lock_wait_seconds_count"), 5 + 1 + (3 + 2 + 1))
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
