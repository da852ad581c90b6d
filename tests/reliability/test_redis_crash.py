#!/usr/bin/env python3
"""tolvexap-server on a Redis store whose redis-server is SIGKILLed in the
middle of a burst of /text hits and started again on its append-only file
and port while the burst goes on.

  AlwaysTest    appendfsync always: no answered count is lost
  EverysecTest  appendfsync everysec: prints how many answered counts were
                lost, asserts nothing of that (redis-server writes the file
                before it replies unless a slow fsync holds the writes back;
                the second everysec risks is lost to a crash of the machine,
                which this is not)

    test_redis_crash.py --server BIN --redis-server BIN [TestClass]

TOLVEXAP_SOAK_SECONDS lengthens the burst around the crash.
"""

import argparse
import collections
import concurrent.futures
import http.client
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from redis_server import RedisServer  # noqa: E402
from store_keys import counter_fields  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

SKIP = 77
ARGS = None
LOG_TAIL = ""
SECONDS = 1.0  # of burst before the kill and after the restart each
CLIENTS = 8
CAP = 3000  # requests per client, whatever the speed
NUMBERS = (1, 2, 3)
PREFIX = "crash"
FAILED = b"000000000"  # what a store failure answers


def burst_seconds():
    try:
        return max(0.5, float(os.environ.get("TOLVEXAP_SOAK_SECONDS", SECONDS)))
    except ValueError:
        return SECONDS


def get(port, path, timeout=20):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class CrashCase(unittest.TestCase):
    fsync = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvexap-redis-crash-")
        self.redis = RedisServer(ARGS.redis_server, fsync=self.fsync, parent=self.root)
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.data)
        # A short command time-out: a client waits for no reply from a dead server.
        self.server = TolvexapServer(ARGS.server, self.data, [
            "--store", self.redis.url(PREFIX, options="timeout=500&connect_timeout=200")])

    def tearDown(self):
        global LOG_TAIL
        self.server.stop()
        LOG_TAIL += "--- tolvexap-server (%s) ---\n%s" % (self.fsync, self.server.errors()[-3000:])
        self.server.close()
        LOG_TAIL += "--- redis-server (%s) ---\n%s" % (self.fsync, self.redis.log_tail())
        self.redis.remove()
        shutil.rmtree(self.root, ignore_errors=True)

    def final_values(self):
        with self.redis.client() as c:
            fields = counter_fields(c, PREFIX)
        return {n: int(fields[str(n)]) for n in NUMBERS}

    def crash_mid_burst(self):
        """Runs the burst and the crash; returns (answers, final values):
        answers as (phase, number, status, body), phase when the answer
        came: 0 before the kill, 1 until the restart had loaded the file, 2
        after it."""
        port = self.server.address[1]
        self.assertEqual(get(port, "/text?1"), (200, FAILED))  # the fresh store's first hit
        phase = [0]
        stop = threading.Event()
        counted = collections.Counter()  # answers carrying a count, by phase

        def client(t):
            answers = []
            for i in range(CAP):
                if stop.is_set():
                    break
                number = NUMBERS[(t + i) % len(NUMBERS)]
                try:
                    status, body = get(port, "/text?%d" % number)
                except (OSError, http.client.HTTPException) as error:
                    status, body = None, repr(error).encode()
                seen = phase[0]  # when the answer came
                if status == 200 and body != FAILED:
                    counted[seen] += 1
                answers.append((seen, number, status, body))
            return answers

        def wait_for(phase_number, least):
            deadline = time.monotonic() + 30
            while counted[phase_number] < least and time.monotonic() < deadline and not stop.is_set():
                time.sleep(0.01)

        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            futures = [pool.submit(client, t) for t in range(CLIENTS)]
            try:
                time.sleep(burst_seconds())
                wait_for(0, 50)
                phase[0] = 1
                self.redis.kill()
                time.sleep(0.1)  # the burst meets a dead store for a moment
                self.redis.restart()
                phase[0] = 2
                time.sleep(burst_seconds())
                wait_for(2, 50)
            finally:
                stop.set()
            answers = [a for f in futures for a in f.result()]
        return answers, self.final_values()

    def check_burst(self, answers):
        """What holds under either policy; the counts answered, by number."""
        self.assertEqual([a for a in answers if a[2] != 200], [], "answers other than 200")
        self.assertEqual([a for a in answers if len(a[3]) != 9 or not a[3].isdigit()], [])
        by_phase = collections.Counter(a[0] for a in answers if a[3] != FAILED)
        self.assertGreater(by_phase[0], 0, "no count answered before the kill")
        self.assertGreater(by_phase[2], 0, "no count answered after the restart")
        carried = {n: [int(a[3]) for a in answers if a[1] == n and a[3] != FAILED] for n in NUMBERS}
        # The hits it did not take are replayed from the spool; then the next
        # hit goes on from what it holds.
        spool = os.path.join(self.data, "spool")
        deadline = time.monotonic() + 60
        while os.path.exists(spool) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(spool), "the spool is still there after 60 s")
        final = self.final_values()
        for n in NUMBERS:
            self.assertEqual(get(self.server.address[1], "/text?%d" % n), (200, b"%09d" % (final[n] + 1)))
        return carried

    def report(self, answers, final, carried):
        failed = sum(1 for a in answers if a[3] == FAILED)
        lost = {}
        for n in NUMBERS:
            repeats = len(carried[n]) - len(set(carried[n]))
            above = sum(1 for v in set(carried[n]) if v > final[n])
            lost[n] = repeats + above
        # The failed hits are told a few lines at a time: each line its own
        # hit and the "N more" since the line before. A hit that fails as
        # another thread finds the store back may go untold, one per client.
        errors = self.server.errors()
        store_lines = [line for line in errors.splitlines()
                       if " store redis://" in line and "trimming" not in line and "spool replay" not in line]
        told = sum(("; hit " in line) + sum(int(n) for n in re.findall(r"; (\d+) more hits", line))
                   for line in store_lines)
        print("\nredis crash, appendfsync %s: %d answers (%s), %d answered %s (store failed, %d told in %d "
              "lines), final %s, answered counts lost %s (%d in all)"
              % (self.fsync, len(answers),
                 ", ".join("%s %d" % (name, sum(1 for a in answers if a[0] == p))
                           for p, name in enumerate(("before", "during", "after"))),
                 failed, FAILED.decode(), told, len(store_lines), final, lost, sum(lost.values())),
              file=sys.stderr)
        self.assertLessEqual(told, failed, "\n".join(store_lines))
        self.assertGreaterEqual(told, failed - CLIENTS, "\n".join(store_lines))
        return lost


class AlwaysTest(CrashCase):
    fsync = "always"

    def test_no_answered_count_is_lost(self):
        answers, final = self.crash_mid_burst()
        carried = self.check_burst(answers)
        for n in NUMBERS:
            self.assertEqual(len(carried[n]), len(set(carried[n])), "counter %d: one count answered twice" % n)
            self.assertGreaterEqual(final[n], len(carried[n]), "counter %d: fewer counts than answers" % n)
            self.assertLessEqual(max(carried[n]), final[n], "counter %d: an answered count is gone" % n)
        self.assertEqual(sum(self.report(answers, final, carried).values()), 0)


class EverysecTest(CrashCase):
    fsync = "everysec"

    def test_answered_counts_lost_are_reported(self):
        answers, final = self.crash_mid_burst()
        carried = self.check_burst(answers)
        self.report(answers, final, carried)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--redis-server", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("TOLVEXAP_STORE", "TOLVEXAP_STORE_PASSWORD_FILE"):
        os.environ.pop(name, None)
    for path in (ARGS.server, ARGS.redis_server):
        if not os.path.exists(path):
            print("skipped: %s not found" % path)
            return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    if program.result.wasSuccessful():
        return 0
    print(LOG_TAIL)
    return 1


if __name__ == "__main__":
    sys.exit(main())
