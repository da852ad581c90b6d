#!/usr/bin/env python3
"""The figures of tolvexap-server, scraped from --metrics-listen and read
with a real Prometheus parser: exact counts of known requests, the same text
from tolvexapctl stats, and the same figures after a restart.

    test_metrics_embedded.py --server BIN --ctl BIN --beacon dummy.png
"""

import argparse
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from metrics_text import figures, have_parser, value  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None

def get(address, path, method="GET"):
    connection = http.client.HTTPConnection(*address, timeout=30)
    try:
        connection.request(method, path, headers={"Connection": "close"})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def raw(address, data):
    """Sends bytes, returns the status of the answer."""
    with socket.create_connection(address, timeout=30) as s:
        s.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ", 2)[1])


# path: how many times, and the action it counts for
REQUESTS = [("/info", 1, "info"), ("/nowhere", 1, "info"), ("/text?1", 3, "text"), ("/bmp?1", 1, "bmp"),
            ("/png?2", 2, "png"), ("/dmy?3", 1, "dmy"), ("/svg?4", 1, "svg")]
# Locks each action takes: the counter's, and the log's where it logs.
LOCKS = {"info": 0, "text": 1, "bmp": 1, "png": 2, "dmy": 2, "svg": 2}


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="tolvexap-metrics-")
        shutil.copyfile(ARGS.beacon, os.path.join(self.data, "dummy.png"))

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def scrape(self, server):
        status, content_type, body = get(server.metrics, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4")
        return body.decode()

    def test_counts_are_exact_shared_with_ctl_and_kept_over_a_restart(self):
        server = TolvexapServer(ARGS.server, self.data, ["--metrics-listen", "127.0.0.1:0"])
        try:
            self.assertIsNotNone(server.metrics)
            for path, times, _ in REQUESTS:
                for _ in range(times):
                    self.assertEqual(get(server.address, path)[0], 200, path)
            self.assertEqual(raw(server.address, b"NOT A REQUEST\r\n\r\n"), 400)
            self.assertEqual(raw(server.address, b"GET /text HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n"),
                             431)
            self.assertEqual(raw(server.address, b"POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"),
                             413)
            # The metrics listener answers nothing else, and counts nothing.
            self.assertEqual(get(server.metrics, "/text?1")[0], 404)
            text = self.scrape(server)
            found = figures(text)

            actions = {}
            for _, times, action in REQUESTS:
                actions[action] = actions.get(action, 0) + times
            for action, times in actions.items():
                self.assertEqual(value(found, "tolvexap_requests_total", action=action), times, action)
            for status, times in (("400", 1), ("413", 1), ("431", 1), ("503", 0)):
                self.assertEqual(value(found, "tolvexap_refusals_total", status=status), times, status)
            for reason in ("lock_timeout", "read", "write"):
                self.assertEqual(value(found, "tolvexap_counter_failures_total", reason=reason), 0)
            locks = sum(times * LOCKS[action] for _, times, action in REQUESTS)
            self.assertEqual(value(found, "tolvexap_lock_wait_seconds_count"), locks)
            self.assertEqual(value(found, "tolvexap_lock_wait_seconds_bucket", le="+Inf"), locks)
            self.assertGreater(value(found, "tolvexap_lock_wait_seconds_sum"), 0)
            self.assertEqual(value(found, "tolvexap_lock_takeovers_total"), 0)
            self.assertEqual(value(found, "tolvexap_log_write_failures_total"), 0)
            self.assertEqual(value(found, "tolvexap_handlers_in_use"), 0)

            # The operator's tool reads the same block.
            ctl = subprocess.run([ARGS.ctl, "--data-dir", self.data, "stats"], capture_output=True, timeout=60)
            self.assertEqual(ctl.returncode, 0, ctl.stderr)
            self.assertEqual(ctl.stdout.decode(), text)
        finally:
            self.assertEqual(server.stop(), 0)

        # Another process on the same directory goes on from there.
        server = TolvexapServer(ARGS.server, self.data, ["--metrics-listen", "127.0.0.1:0"])
        try:
            self.assertEqual(get(server.address, "/text?1")[0], 200)
            found = figures(self.scrape(server))
            self.assertEqual(value(found, "tolvexap_requests_total", action="text"), actions["text"] + 1)
            self.assertEqual(value(found, "tolvexap_requests_total", action="png"), actions["png"])
            self.assertEqual(value(found, "tolvexap_refusals_total", status="431"), 1)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_a_connection_past_the_limit_counts_as_503(self):
        server = TolvexapServer(ARGS.server, self.data, ["--metrics-listen", "127.0.0.1:0", "--max-connections", "1"])
        try:
            with socket.create_connection(server.address, timeout=30) as held:
                # Answered on a kept-alive connection: it is open at the server now.
                held.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(held.recv(4096).startswith(b"HTTP/1.1 200"))
                self.assertEqual(raw(server.address, b"GET /text HTTP/1.1\r\nHost: x\r\n\r\n"), 503)
                # The scrape is outside the limit.
                found = figures(self.scrape(server))
            self.assertEqual(value(found, "tolvexap_refusals_total", status="503"), 1)
            self.assertEqual(value(found, "tolvexap_requests_total", action="text"), 0)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_without_the_option_nothing_more_listens_or_prints(self):
        server = TolvexapServer(ARGS.server, self.data)
        try:
            self.assertIsNone(server.metrics)
            self.assertEqual(server.stdout.count(b"\n"), 1)
            self.assertEqual(get(server.address, "/metrics")[1], "text/html; charset=Shift_JIS")  # the info page
        finally:
            self.assertEqual(server.stop(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--beacon", required=True)
    ARGS, rest = parser.parse_known_args()
    if not have_parser():
        print("skipped: python3-prometheus-client not installed")
        return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
