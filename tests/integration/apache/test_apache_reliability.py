#!/usr/bin/env python3
"""Reliability of mod_tolvexap.so inside a real httpd: no count lost, nothing crashes.

Two runs, each on a private httpd over loopback:

  KillDuringBurstTest   prefork children SIGKILLed while a burst counts
  TwoHostsOneDataDirTest  httpd (event) and tolvexap-server on one data
                          directory, under mixed load at once

    test_apache_reliability.py --httpd /usr/sbin/apache2 --modules-dir DIR \\
        --module path/to/mod_tolvexap.so --server path/to/tolvexap-server [TestClass]

Each burst lasts a few seconds; TOLVEXAP_SOAK_SECONDS makes it longer.
"""

import argparse
import bisect
import concurrent.futures
import http.client
import multiprocessing
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import (BEACON, FILE_SIZE, SKIP, SLOT_COUNT, SLOT_SIZE, TIME_LINE, Httpd, stop_process_group,  # noqa: E402
                            missing_prerequisite, request, run_tests, wait_until)

ARGS = None
LOG_TAIL = ""  # the hosts' last words, shown when a test failed
SECONDS = 3.0  # burst length; TOLVEXAP_SOAK_SECONDS overrides
COUNTING = ("text", "bmp", "png", "dmy")
LOGGED = ("png", "dmy")
TORN = "torn"  # a record that does not parse as time, IP, AGENT


def burst_seconds():
    try:
        return max(1.0, float(os.environ.get("TOLVEXAP_SOAK_SECONDS", SECONDS)))
    except ValueError:
        return SECONDS


class Answer:
    """One request as the client saw it; value is set for /text and logged answers."""

    def __init__(self, host, action, number, agent):
        self.host, self.action, self.number, self.agent = host, action, number, agent
        self.status = None  # None: no answer (connection reset, timeout)
        self.error = None
        self.body = b""
        self.value = None
        self.started = self.ended = 0.0


def send(port, answer, timeout=20):
    answer.started = time.monotonic()
    try:
        answer.status, _, answer.body = request(port, f"/counter/{answer.action}?{answer.number}",
                                                headers={"User-Agent": answer.agent}, timeout=timeout)
    except (OSError, http.client.HTTPException) as error:
        answer.error = f"{type(error).__name__}: {error}"
    answer.ended = time.monotonic()
    if answer.status == 200 and answer.action == "text" and re.fullmatch(rb"\d{9}", answer.body):
        answer.value = int(answer.body)
    return answer


def parse_log(data_dir):
    """(number, value, agent) per record over every month's log; TORN where a record is not whole."""
    records = []
    for name in sorted(os.listdir(data_dir)):
        if not re.fullmatch(r"a_\d{6}\.log", name):
            continue
        with open(os.path.join(data_dir, name), "rb") as f:
            text = f.read()
        whole, _, tail = text.rpartition(b"\n\n")
        if tail:
            records.append(TORN)  # the file ends inside a record
        for record in whole.split(b"\n\n") if whole else []:
            lines = record.split(b"\n")
            match = TIME_LINE.match(lines[0])
            if (len(lines) != 3 or not match or lines[1] != b"IP = 127.0.0.1"
                    or not lines[2].startswith(b"AGENT = ")):
                records.append(TORN)
                continue
            records.append((int(match[3]), int(match[4]), lines[2][len(b"AGENT = "):].decode()))
    return records


def counter_file_faults(image):
    """Why the image is not in standard form: every slot all zero or nine digits and NUL."""
    if len(image) != FILE_SIZE:
        return [f"size {len(image)}"]
    faults = []
    for n in range(SLOT_COUNT):
        slot = image[n * SLOT_SIZE:(n + 1) * SLOT_SIZE]
        if slot != bytes(SLOT_SIZE) and not re.fullmatch(rb"\d{9}\0{7}", slot):
            faults.append(f"slot {n}: {slot!r}")
    return faults


def process_state(pid):
    """(state letter, kernel wait channel) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/wchan") as f:
            return state, f.read().strip()
    except (OSError, IndexError):
        return None


def kill_rank(state):
    """0: a child on the CPU or waiting for the lock, so in the middle of counting;
    1: one reading a request or closing a connection; 2: an idle one."""
    letter, wchan = state
    if letter == "R" or wchan in ("0", "") or "mutex" in wchan or "futex" in wchan:
        return 0
    return 2 if wchan == "do_epoll_wait" else 1


def slot_value(image, number):
    digits = image[number * SLOT_SIZE:number * SLOT_SIZE + 9]
    return int(digits) if digits.isdigit() else 0


def went_backwards(answers):
    """Pairs (earlier, later) of one counter where a request that began after another had
    ended saw a value no higher: counting is not monotonic as seen by clients."""
    faults = []
    for number in {a.number for a in answers}:
        seen = [a for a in answers if a.number == number and a.value is not None]
        by_end = sorted(seen, key=lambda a: a.ended)
        ends = [a.ended for a in by_end]
        # highest[i]: the answer with the highest value among the first i+1 to end
        highest, best = [], None
        for a in by_end:
            if best is None or a.value > best.value:
                best = a
            highest.append(best)
        for a in seen:
            i = bisect.bisect_left(ends, a.started) - 1
            if i >= 0 and highest[i].value >= a.value:
                faults.append((highest[i].value, a.value))
    return faults


def duplicate_values(answers):
    values = {}
    for a in answers:
        if a.value is not None:
            values.setdefault((a.number, a.value), []).append(a.agent)
    return {k: v for k, v in values.items() if len(v) > 1}


def attach_log_values(answers, records, test):
    """Gives each logged answer the value its record shows; checks one record per answer."""
    by_agent = {}
    for record in records:
        if record is not TORN:
            by_agent.setdefault(record[2], []).append(record)
    for a in answers:
        found = by_agent.pop(a.agent, [])
        if a.action not in LOGGED:
            test.assertEqual(found, [], a.agent)
            continue
        if a.status == 200:
            test.assertEqual(len(found), 1, f"{a.agent}: {len(found)} records for one answer")
        else:
            test.assertLessEqual(len(found), 1, f"{a.agent}: {len(found)} records for one request")
        if found:
            test.assertEqual(found[0][0], a.number, a.agent)
            a.value = found[0][1]
    test.assertEqual(by_agent, {}, "records of no request")


class Server:
    """A tolvexap-server on a free loopback port, as the user httpd's children run as."""

    def __init__(self, binary, data_dir, logs_dir, user):
        self.stderr_path = os.path.join(logs_dir, "server.err")
        command = [binary, "--listen", "127.0.0.1:0", "--data-dir", data_dir,
                   "--location", "/counter", "--threads", "4"]
        if user is not None:
            # The lock is per effective user: both hosts must be the same one.
            command = [shutil.which("setpriv"), f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                       "--init-groups", *command]
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err,
                                            start_new_session=True)
        self.port = None
        try:
            line = self.read_line(20)
            match = re.search(rb"http://127\.0\.0\.1:(\d+)\s*$", line)
            if not match:
                raise RuntimeError(f"tolvexap-server printed {line!r}:\n{self.log_tail()}")
            self.port = int(match[1])
        except BaseException:
            self.stop()
            raise

    def read_line(self, timeout):
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        return line

    def stop(self):
        """The exit status: 0 when SIGTERM ended it cleanly."""
        status = stop_process_group(self.process)
        self.process.stdout.close()
        return status

    def log_tail(self, lines=40):
        with open(self.stderr_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])


class HttpdTestCase(unittest.TestCase):
    mpm = None

    def setUp(self):
        self.httpd = Httpd(self.mpm, ARGS.httpd, ARGS.modules_dir, ARGS.module)
        self.httpd.reset_data()
        self.httpd.start()

    def tearDown(self):
        self.httpd.stop()
        global LOG_TAIL
        LOG_TAIL += self.httpd.log_tail()
        if not ARGS.keep:
            self.httpd.remove()

    def prime(self):
        """Creates the counter file, so that later hits count."""
        status, _, body = self.httpd.request("/counter/text?255")
        self.assertEqual((status, body), (200, b"000000000"))

    def assert_counter_file(self, expected):
        """Standard form, and every slot holding exactly what was counted."""
        image = self.httpd.counter_file()
        self.assertEqual(counter_file_faults(image), [])
        counted = {n: slot_value(image, n) for n in range(SLOT_COUNT) if slot_value(image, n)}
        self.assertEqual(counted, expected)


class KillDuringBurstTest(HttpdTestCase):
    mpm = "prefork"
    NUMBER = 7
    CLIENTS = 8

    def killer(self, moments, pipe):
        """SIGKILLs a child at each moment, the busiest kind there is; runs in a
        process of its own, so that the clients' threads cannot delay it."""
        start, killed = time.monotonic(), []
        for moment in moments:
            # The pipe says stop, or the next moment has come.
            if pipe.poll(max(0.0, start + moment - time.monotonic())):
                break
            living = {}
            for pid in self.httpd.pids()[1:]:
                state = process_state(pid)
                if state and state[0] != "Z":
                    living[pid] = state
            if not living:
                continue
            best = min(kill_rank(state) for state in living.values())
            pid = random.choice([pid for pid, state in living.items() if kill_rank(state) == best])
            try:
                os.kill(pid, signal.SIGKILL)
                killed.append((pid, living[pid]))
            except ProcessLookupError:
                pass
        pipe.send(killed)

    def test_children_killed_mid_burst_lose_no_count(self):
        self.prime()
        seconds = burst_seconds()
        kills = min(100, max(3, round(2 * seconds)))
        cap = int(500 * seconds)  # requests per client, whatever the speed
        deadline = time.monotonic() + seconds
        moments = sorted(random.uniform(0.1, 0.9) * seconds for _ in range(kills))

        def client(t):
            answers = []
            for i in range(cap):
                if time.monotonic() >= deadline:
                    break
                action = "png" if i % 5 == 4 else "text"
                answers.append(send(self.httpd.port, Answer("httpd", action, self.NUMBER, f"kill/{t}/{i}")))
            return answers

        # Forked before the clients' threads exist.
        ours, theirs = multiprocessing.Pipe()
        killer = multiprocessing.get_context("fork").Process(target=self.killer, args=(moments, theirs))
        killer.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(self.CLIENTS) as pool:
                answers = [a for result in pool.map(client, range(self.CLIENTS)) for a in result]
        finally:
            ours.send("stop")
            killed = ours.recv() if ours.poll(30) else []
            killer.join(30)
            if killer.is_alive():
                killer.kill()
                killer.join()
        self.assertGreater(len(killed), 0, "no child was killed")

        # After the last kill: the parent still runs and the lock answers at once.
        self.assertIsNone(self.httpd.process.poll(), "httpd's parent died")
        for i in range(10):
            after = send(self.httpd.port, Answer("httpd", "text", self.NUMBER, f"after/{i}"), timeout=10)
            self.assertEqual((after.status, after.error), (200, None), "a lock stayed wedged")
            answers.append(after)

        failed = [a for a in answers if a.status is None]
        self.assertEqual([(a.agent, a.status) for a in answers if a.status not in (None, 200)], [])
        self.assertLessEqual(len(failed), len(killed),
                             "more requests failed than children were killed: "
                             + "; ".join(f"{a.agent} {a.error}" for a in failed[:5]))

        records = parse_log(self.httpd.data)
        self.assertEqual(records.count(TORN), 0, "torn log records")
        attach_log_values(answers, records, self)
        self.assertEqual(duplicate_values(answers), {})
        self.assertEqual(went_backwards(answers), [])

        # Every count is an answer, or one killed request's that never came back.
        image = self.httpd.counter_file()
        self.assertEqual(counter_file_faults(image), [])
        total = slot_value(image, self.NUMBER)
        answered = sum(1 for a in answers if a.status == 200)
        in_doubt = total - answered
        self.assertGreaterEqual(in_doubt, 0, "more answers than counts: a count was lost")
        self.assertLessEqual(in_doubt, len(failed), "counts that no request made")
        self.assertTrue(all(a.value <= total for a in answers if a.value is not None))
        self.assert_counter_file({self.NUMBER: total})

        log = self.httpd.read_error_log()
        taken_over = log.count("taken over from a holder that died")
        counting = sum(1 for _, state in killed if kill_rank(state) == 0)
        logged = sum(1 for a in answers if a.action == "png" and a.status == 200)
        print(f"\nkill burst: {seconds:g} s, {len(killed)} kills ({counting} while running or waiting for the lock), "
              f"{len(answers)} requests, {answered} answered 200, {len(failed)} failed, "
              f"count {total}, {in_doubt} in doubt, 0 lost, {len(records)} records "
              f"({logged} of answered /png), {taken_over} lock take-overs", file=sys.stderr)


class TwoHostsOneDataDirTest(HttpdTestCase):
    mpm = "event"
    CLIENTS = 16  # at most 32 at once: no busy answers are allowed
    ACTIONS = ("info", "text", "bmp", "png", "dmy")
    NUMBERS = (10, 11, 12, 13)

    def setUp(self):
        super().setUp()
        try:
            self.server = Server(ARGS.server, self.httpd.data, os.path.join(self.httpd.root, "logs"),
                                 self.httpd.user)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        server = getattr(self, "server", None)
        if server is not None:
            self.server_exit = server.stop()
            global LOG_TAIL
            LOG_TAIL += "--- tolvexap-server ---\n" + server.log_tail()
            self.server = None
        super().tearDown()

    def assert_body(self, a):
        body = a.body
        if a.action == "info":
            self.assertTrue(body.startswith(b"<html>"), a.agent)
        elif a.action == "text":
            self.assertIsNotNone(a.value, (a.agent, body))
        elif a.action == "bmp":
            self.assertEqual((body[:2], int.from_bytes(body[2:6], "little")), (b"BM", len(body)), a.agent)
        elif a.action == "png":
            self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n", a.agent)
        else:
            self.assertEqual(body, BEACON, a.agent)

    def test_both_hosts_share_counts_and_log(self):
        self.prime()
        seconds = burst_seconds()
        cap = int(300 * seconds)
        deadline = time.monotonic() + seconds
        ports = {"httpd": self.httpd.port, "server": self.server.port}

        def client(t):
            answers = []
            for i in range(cap):
                if time.monotonic() >= deadline:
                    break
                host = ("httpd", "server")[(t + i) % 2]
                action = self.ACTIONS[(t + 3 * i) % len(self.ACTIONS)]
                number = self.NUMBERS[(t // 2 + i) % len(self.NUMBERS)]
                answers.append(send(ports[host], Answer(host, action, number, f"{host}/{t}/{i}")))
            return answers

        with concurrent.futures.ThreadPoolExecutor(self.CLIENTS) as pool:
            answers = [a for result in pool.map(client, range(self.CLIENTS)) for a in result]

        self.assertEqual([(a.agent, a.status, a.error) for a in answers if a.status != 200], [])
        for a in answers:
            self.assert_body(a)
        records = parse_log(self.httpd.data)
        self.assertEqual(records.count(TORN), 0, "torn log records")
        attach_log_values(answers, records, self)
        self.assertEqual(duplicate_values(answers), {}, "two hosts handed out one count twice")
        self.assertEqual(went_backwards(answers), [])

        expected = {}
        for a in answers:
            if a.action in COUNTING:
                expected[a.number] = expected.get(a.number, 0) + 1
        self.assert_counter_file(expected)
        served = {host: sum(1 for a in answers if a.host == host and a.action in COUNTING) for host in ports}
        self.assertTrue(all(served.values()), served)

        # Both hosts end cleanly, and neither reported a failure.
        self.assertEqual(self.server.stop(), 0, self.server.log_tail())
        with open(self.server.stderr_path, errors="replace") as f:
            self.assertEqual(f.read(), "", "tolvexap-server's standard error")
        self.assertNotRegex(self.httpd.read_error_log(), r"\[_tolvexap:|AddressSanitizer|runtime error")
        print(f"\ntwo hosts: {seconds:g} s, {len(answers)} requests all 200 "
              f"(counting: httpd {served['httpd']}, server {served['server']}), "
              f"counts {dict(sorted(expected.items()))}, {len(records)} records", file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--httpd", required=True)
    parser.add_argument("--modules-dir", required=True, help="httpd's own modules (mpm, authz_core)")
    parser.add_argument("--module", required=True, help="the built mod_tolvexap.so")
    parser.add_argument("--server", required=True, help="the built tolvexap-server")
    parser.add_argument("--keep", action="store_true", help="keep the temp directories")
    ARGS, rest = parser.parse_known_args()
    missing = missing_prerequisite(
        (ARGS.httpd, ARGS.module, ARGS.server,
         *(os.path.join(ARGS.modules_dir, f"mod_mpm_{mpm}.so") for mpm in ("event", "prefork"))))
    if not missing and os.geteuid() == 0 and shutil.which("setpriv") is None:
        missing = "setpriv not found: tolvexap-server cannot run as httpd's user"
    return run_tests(missing, rest, lambda: "--- the hosts' logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
