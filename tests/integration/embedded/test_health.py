#!/usr/bin/env python3
"""/healthz and tolvexap_store_up on tolvexap-server's metrics listener, in
both states: the file store with its data directory there and gone, and a
real redis-server up, killed and back. The figures are read with the real
Prometheus parser.

    test_health.py --server BIN --redis-server BIN
"""

import argparse
import http.client
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from metrics_text import figures, have_parser, value  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None
# The Redis store tries again after a back-off of at most 3.2 s.
SETTLE_WAIT = 15


def get(address, path):
    connection = http.client.HTTPConnection(*address, timeout=30)
    try:
        connection.request("GET", path, headers={"Connection": "close"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


class HealthTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolvexap-health-")
        self.data = os.path.join(self.top, "data")
        os.mkdir(self.data, 0o700)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def start(self, *options):
        server = TolvexapServer(ARGS.server, self.data, ["--metrics-listen", "127.0.0.1:0", *options])
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        return server

    def store_figures(self, server):
        status, text = get(server.metrics, "/metrics")
        self.assertEqual(status, 200, text)
        found = figures(text)
        return value(found, "tolvexap_store_up"), value(found, "tolvexap_store_last_failure_timestamp_seconds")

    def until(self, server, path, want):
        """Hits path until /healthz answers want, within SETTLE_WAIT; its last answer."""
        deadline = time.monotonic() + SETTLE_WAIT
        while True:
            get(server.address, path)
            answer = get(server.metrics, "/healthz")
            if answer[0] == want or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def test_the_file_store_is_up_while_its_directory_is_usable(self):
        server = self.start()
        self.assertEqual(get(server.metrics, "/healthz"), (200, "ok\n"))
        self.assertEqual(self.store_figures(server), (1, 0))
        self.assertEqual(get(server.address, "/text?1")[0], 200)

        moved = os.path.join(self.top, "moved")
        os.rename(self.data, moved)
        try:
            status, reason = get(server.metrics, "/healthz")
            self.assertEqual(status, 503)
            self.assertIn("data directory " + self.data, reason)
            self.assertEqual(reason.count("\n"), 1, reason)
            # The figures still read: they live in the mapped lock file.
            self.assertEqual(self.store_figures(server)[0], 0)
        finally:
            os.rename(moved, self.data)
        self.assertEqual(get(server.metrics, "/healthz"), (200, "ok\n"))
        self.assertEqual(get(server.metrics, "/healthz/x")[0], 404)

    def test_a_redis_store_is_up_by_its_last_call_not_by_its_age(self):
        redis = RedisServer(ARGS.redis_server)
        self.addCleanup(redis.remove)
        self.addCleanup(redis.kill)
        server = self.start("--store", redis.url(prefix="health"))
        self.assertEqual(self.until(server, "/text?1", 200), (200, "ok\n"))
        self.assertEqual(self.store_figures(server), (1, 0))
        # Idle is not down: no call, no change.
        time.sleep(1.5)
        self.assertEqual(self.store_figures(server), (1, 0))
        self.assertEqual(get(server.metrics, "/healthz"), (200, "ok\n"))

        before = time.time()
        redis.kill()
        status, reason = self.until(server, "/text?1", 503)
        self.assertEqual(status, 503, reason)
        self.assertIn("store redis://127.0.0.1:%d" % redis.port, reason)
        up, failed_at = self.store_figures(server)
        self.assertEqual(up, 0)
        self.assertGreaterEqual(failed_at, int(before))
        self.assertLessEqual(failed_at, time.time() + 1)

        redis.restart()
        self.assertEqual(self.until(server, "/text?1", 200), (200, "ok\n"))
        up, failed_again = self.store_figures(server)
        self.assertEqual(up, 1)
        self.assertEqual(failed_again, failed_at, "the last failure's time stays")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--redis-server", required=True)
    ARGS, rest = parser.parse_known_args()
    if not have_parser():
        print("skipped: python3-prometheus-client not installed")
        return SKIP
    if not shutil.which(ARGS.redis_server):
        print("skipped: redis-server not found")
        return SKIP
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
