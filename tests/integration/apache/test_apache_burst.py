#!/usr/bin/env python3
"""A burst larger than a child's 32 web module instances, inside a real httpd.

One event child of 64 threads; a helper holds the data directory's counting
lock so that 32 workers wait inside their handlers. The others wait for an
instance: all are counted once the lock is free, and only a wait past its
bound (TOLVEXAP_ADMISSION_WAIT_MS) gets the 503 page.

    test_apache_burst.py --httpd H --modules-dir DIR --module mod_tolvexap.so --hold-lock BIN
"""

import concurrent.futures
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import parse_httpd_args, Httpd, missing_prerequisite, run_tests  # noqa: E402

ARGS = None
LOG_TAIL = ""
INSTANCES = 32


class WideChild(Httpd):
    """One event child of 64 threads, so one child meets more requests than
    it has instances."""

    def __init__(self, admission_wait_ms):
        super().__init__("event", ARGS.httpd, ARGS.modules_dir, ARGS.module)
        self.admission_wait_ms = admission_wait_ms

    def write_conf(self):
        super().write_conf()
        with open(self.conf) as f:
            text = f.read()
        text = text.replace("StartServers 2\nThreadsPerChild 16\nMaxRequestWorkers 64\n"
                            "MinSpareThreads 16\nMaxSpareThreads 64\n",
                            "StartServers 1\nServerLimit 1\nThreadsPerChild 64\nMaxRequestWorkers 64\n"
                            "MinSpareThreads 1\nMaxSpareThreads 64\n")
        assert "ThreadsPerChild 64" in text, "the fixture's MPM block changed"
        with open(self.conf, "w") as f:
            f.write(text)

    def env(self):
        env = super().env()
        env["TOLVEXAP_ADMISSION_WAIT_MS"] = str(self.admission_wait_ms)
        return env


class HeldLock:
    """The data directory's counting lock, held by a helper process as
    httpd's user until release()."""

    def __init__(self, httpd):
        user = httpd.user

        def as_httpd_user():
            if user is not None:
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)

        self.process = subprocess.Popen([ARGS.hold_lock, httpd.data], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, preexec_fn=as_httpd_user)
        line = self.process.stdout.readline()
        if line.strip() != b"held":
            self.process.kill()
            raise RuntimeError("the lock helper could not take the lock")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)


class BurstTest(unittest.TestCase):
    def start(self, admission_wait_ms):
        httpd = WideChild(admission_wait_ms)
        httpd.start()
        self.addCleanup(self.finish, httpd)
        httpd.reset_data()
        self.assertEqual(httpd.request("/counter/text?3")[2], b"000000000")  # creates the file
        return httpd

    def finish(self, httpd):
        httpd.stop()
        global LOG_TAIL
        LOG_TAIL += httpd.log_tail()
        httpd.remove()

    def burst(self, httpd, requests, hold_for):
        """requests /text?3 at once while the lock is held for hold_for seconds;
        the (status, body) of each, and how many had answered before the release."""
        lock = HeldLock(httpd)
        try:
            with concurrent.futures.ThreadPoolExecutor(requests) as pool:
                futures = [pool.submit(httpd.request, "/counter/text?3") for _ in range(requests)]
                time.sleep(hold_for)
                early = sum(1 for f in futures if f.done())
                lock.release()
                answers = [f.result(timeout=60) for f in futures]
        finally:
            lock.release()
        return [(status, body) for status, _, body in answers], early

    def test_requests_beyond_the_instances_wait_and_are_all_counted(self):
        httpd = self.start(admission_wait_ms=20000)
        requests = INSTANCES + 16
        answers, early = self.burst(httpd, requests, hold_for=1.0)
        self.assertEqual(early, 0, "a request was answered while every instance was in use")
        self.assertEqual([status for status, _ in answers], [200] * requests)
        self.assertEqual(sorted(body for _, body in answers),
                         [b"%09d" % n for n in range(1, requests + 1)])
        self.assertEqual(httpd.counter(3), requests)

    def test_a_wait_past_its_bound_gets_503_and_counts_nothing(self):
        httpd = self.start(admission_wait_ms=300)
        requests = INSTANCES + 8
        answers, early = self.burst(httpd, requests, hold_for=2.0)
        refused = [a for a in answers if a[0] == 503]
        served = [a for a in answers if a[0] == 200]
        self.assertEqual(early, len(refused), "a refusal came only after the lock was released")
        self.assertEqual(len(refused), requests - INSTANCES)
        self.assertEqual(len(served), INSTANCES)
        self.assertEqual(sorted(body for _, body in served), [b"%09d" % n for n in range(1, INSTANCES + 1)])
        self.assertEqual(httpd.counter(3), INSTANCES)


def main():
    global ARGS
    ARGS, rest = parse_httpd_args(__doc__, ["--hold-lock"])
    missing = missing_prerequisite((ARGS.httpd, ARGS.module, ARGS.hold_lock,
                                    os.path.join(ARGS.modules_dir, "mod_mpm_event.so")))
    return run_tests(missing, rest, lambda: "--- httpd's logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
