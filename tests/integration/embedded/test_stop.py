#!/usr/bin/env python3
"""tolvexap-server on SIGTERM: idle, with kept-alive connections, connections
that never sent a request and an idle one to the metrics listener open, on
the file store and on a real redis-server with its spool in use, it ends at
once (here: within a generous STOP_BOUND; the figure is printed), also in
the middle of replaying a long spool, whose rest stays; a request in
flight, held by a stalled store, is still answered before it ends.

    test_stop.py --server BIN --redis-server BIN
"""

import argparse
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from redis_server import RedisServer  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None
STOP_BOUND = 1.0
EXIT_WAIT = 30
SETTLE_WAIT = 15
SPOOLED = 4000


def exchange(connection, path, close=False):
    """One request on an open connection; the answer's status line and body."""
    closing = "Connection: close\r\n" if close else ""
    connection.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n{closing}\r\n".encode())
    return read_answer(connection)


def read_answer(connection):
    """The status line and body of one answer, by its Content-Length."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = connection.recv(4096)
        if not chunk:
            break
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    wanted = int(length[1]) if length else len(body)
    while len(body) < wanted:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b"\r\n", 1)[0], body


class StopTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="tolvexap-stop-")

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self, *options):
        server = TolvexapServer(ARGS.server, self.data, ["--metrics-listen", "127.0.0.1:0", *options])
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        return server

    def open_idle_connections(self, server):
        kept = []
        for _ in range(4):
            c = socket.create_connection(server.address, timeout=30)
            self.assertEqual(exchange(c, "/text?1")[0], b"HTTP/1.1 200 OK")
            kept.append(c)
        kept += [socket.create_connection(server.address, timeout=30) for _ in range(4)]
        kept.append(socket.create_connection(server.metrics, timeout=30))
        for c in kept:
            self.addCleanup(c.close)
        # Past the first second of the spool's replay thread, and the pool's.
        time.sleep(1.2)

    def stop_time(self, server):
        begun = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(timeout=EXIT_WAIT)
        took = time.monotonic() - begun
        print(f"{self.id()}: stopped in {took * 1000:.0f} ms", flush=True)
        self.assertEqual(status, 0, server.errors())
        return took

    def test_idle_on_the_file_store(self):
        server = self.start()
        self.open_idle_connections(server)
        self.assertLess(self.stop_time(server), STOP_BOUND)

    def test_idle_on_a_redis_store_with_its_spool(self):
        redis = RedisServer(ARGS.redis_server)
        self.addCleanup(redis.remove)
        self.addCleanup(redis.kill)
        server = self.start("--store", redis.url(prefix="stop"))
        self.open_idle_connections(server)
        # Hits spooled while the store is away, then replayed once it is back.
        redis.kill()
        for _ in range(20):
            with socket.create_connection(server.address, timeout=30) as c:
                exchange(c, "/png?2", close=True)
        redis.restart()
        time.sleep(1.2)
        self.assertLess(self.stop_time(server), STOP_BOUND)

    def test_during_a_replay_of_a_long_spool(self):
        redis = RedisServer(ARGS.redis_server)
        self.addCleanup(redis.remove)
        self.addCleanup(redis.kill)
        server = self.start("--store", redis.url(prefix="replay"))
        redis.kill()
        # Thousands of spooled hits: more than one round of the replay.
        def spool(hits):
            with socket.create_connection(server.address, timeout=30) as c:
                for _ in range(hits):
                    self.assertEqual(exchange(c, "/png?3")[0], b"HTTP/1.1 200 OK")
        threads = [threading.Thread(target=spool, args=(SPOOLED // 4,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        spool_file = os.path.join(self.data, "spool")

        def spool_size():
            # Gone: replayed to its end already (a batched replay is quick).
            try:
                return os.path.getsize(spool_file)
            except FileNotFoundError:
                return 0

        largest = spool_size()
        self.assertGreater(largest, 0, "nothing was spooled")
        redis.restart()
        # A hit that the store takes starts the replay; hits before that are
        # spooled too.
        deadline = time.monotonic() + SETTLE_WAIT
        while time.monotonic() < deadline:
            with socket.create_connection(server.address, timeout=30) as c:
                exchange(c, "/text?4", close=True)
            size = spool_size()
            if size < largest:
                break
            largest = size
            time.sleep(0.1)
        self.assertLess(spool_size(), largest, "the replay did not begin")
        self.assertLess(self.stop_time(server), STOP_BOUND)

    def test_a_request_in_flight_is_answered(self):
        redis = RedisServer(ARGS.redis_server)
        self.addCleanup(redis.remove)
        self.addCleanup(redis.kill)
        server = self.start("--store", redis.url(prefix="flight", options="timeout=700"))
        c = socket.create_connection(server.address, timeout=30)
        self.addCleanup(c.close)
        self.assertEqual(exchange(c, "/text?1")[0], b"HTTP/1.1 200 OK")
        # A stalled store holds the next hit for its time-out.
        os.killpg(redis.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: redis.process and os.killpg(redis.process.pid, signal.SIGCONT))
        c.sendall(b"GET /text?1 HTTP/1.1\r\nHost: t\r\n\r\n")
        time.sleep(0.2)
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(read_answer(c), (b"HTTP/1.1 200 OK", b"000000000"))
        self.assertEqual(server.process.wait(timeout=EXIT_WAIT), 0, server.errors())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--redis-server", required=True)
    ARGS, rest = parser.parse_known_args()
    if not shutil.which(ARGS.redis_server):
        print("skipped: redis-server not found")
        return SKIP
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
