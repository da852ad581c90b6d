#!/usr/bin/env python3
"""The Redis store away in the middle of the traffic, seen from the hosts:
a hit the store does not take answers 000000000 and is spooled in the data
directory; once the store answers the spool is replayed and every answer
is counted exactly once, its record written once.

  StallEmbeddedTest  redis-server SIGSTOPped for 5 s in a burst on
                     tolvexap-server: exact totals, and no answer waits
                     much past the store's time-out
  StallHttpdTest     the same on a private httpd with mod_tolvexap.so
  CrashTest          redis-server SIGKILLed in a burst and started again on
                     its append-only file (appendfsync always)
  ReplayKillTest     tolvexap-server SIGKILLed in the middle of a replay,
                     then started again on the same data directory
  TwoReplayersTest   two tolvexap-servers on one data directory, both
                     replaying at once after an outage
  SpoolLimitTest     a small --spool-limit reached: the hits past it are
                     lost, counted in the figures and told in the log, and
                     no others
  InfoStallTest      redis-server SIGSTOPped for 2 s: /info and the figures
                     answer throughout, the hits go to the spool after
                     their deadline
  HangingStoreHttpdTest  the same on httpd: no child wedged or killed
  HangingStoreTest   a store that takes connections and never answers,
                     under more clients than the server has handlers: /info
                     and the figures answer, SIGTERM ends the server within
                     a second, and every hit answered is in the spool

    test_redis_outage.py --server BIN --redis-server BIN --httpd BIN \\
        --modules-dir DIR --module mod_tolvexap.so [TestClass]

Each prints its figures on standard error.
"""

import argparse
import collections
import concurrent.futures
import http.client
import math
import os
import random
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from apache_fixture import (BEACON, Httpd, missing_prerequisite, request, run_tests, stop_process_group,  # noqa: E402
                            wait_until)
from metrics_text import samples  # noqa: E402
from redis_server import RedisServer  # noqa: E402
import store_keys  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

ARGS = None
LOG_TAIL = ""  # the hosts' last words, shown when a test failed
PREFIX = "outage"
TIMEOUT_MS = 200  # the store's command time-out
MARGIN = 0.3  # seconds past the time-out an answer may take: a bound, not a benchmark
STALL = 5.0  # seconds redis-server stays stopped
FAILED = b"000000000"  # what a hit the store did not take answers
NUMBERS = (1, 2, 3, 4)  # never 0: the first hit of the fresh store primes it on 0
MIXED = ("text", "text", "png", "dmy")
LOGGED = ("png", "dmy")
CLIENTS = 8
CAP = 4000  # requests per client, whatever the speed
BURST_LIMIT = 60  # seconds a burst may last, whatever happens
SPOOL_WAIT = 60  # seconds the spool may take to be replayed
PNG = b"\x89PNG\r\n\x1a\n"
TIME_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (-?\d+)/(\d{9})$")
SPOOLED = 'tolvexap_store_failures_total{outcome="spooled"}'
LOST = 'tolvexap_store_failures_total{outcome="lost"}'
REPLAYED = "tolvexap_spool_replayed_total"
SPOOL_BYTES = "tolvexap_spool_bytes"


def store_url(redis):
    return redis.url(PREFIX, options="timeout=%d&connect_timeout=%d" % (TIMEOUT_MS, TIMEOUT_MS))


class Answer:
    def __init__(self, host, action, number, agent):
        self.host, self.action, self.number, self.agent = host, action, number, agent
        self.status = self.error = None
        self.body = b""
        self.started = self.ended = 0.0

    @property
    def latency(self):
        return self.ended - self.started


def send(host, action, number, agent):
    answer = Answer(host, action, number, agent)
    answer.started = time.monotonic()
    try:
        answer.status, _, answer.body = request(host.port, "%s/%s?%d" % (host.base, action, number),
                                                headers={"User-Agent": agent}, timeout=30)
    except (OSError, http.client.HTTPException) as error:
        answer.error = "%s: %s" % (type(error).__name__, error)
    answer.ended = time.monotonic()
    return answer


class EmbeddedHost:
    """tolvexap-server on the store, its figures on a port of their own."""

    base = ""

    def __init__(self, data, store, options=()):
        self.data = data
        self.server = TolvexapServer(ARGS.server, data, ["--store", store, "--metrics-listen", "127.0.0.1:0",
                                                         *options])
        self.port = self.server.address[1]

    def metrics(self):
        status, _, body = request(self.server.metrics[1], "/metrics")
        assert status == 200, (status, body)
        return samples(body.decode())

    def errors(self):
        return self.server.errors()

    def kill(self):
        os.killpg(self.server.process.pid, signal.SIGKILL)
        self.server.process.wait()

    def stop(self):
        return self.server.stop()

    def close(self):
        global LOG_TAIL
        self.server.stop()
        LOG_TAIL += "--- tolvexap-server ---\n" + self.errors()[-3000:]
        self.server.close()


class HttpdHost(Httpd):
    """The fixture's httpd (event MPM) on the store its environment names,
    with the figures mounted as the README does."""

    base = "/counter"

    def __init__(self, store, parent):
        super().__init__("event", ARGS.httpd, ARGS.modules_dir, ARGS.module, parent=parent)
        self.store = store
        self.reset_data()
        self.start()

    def env(self):
        env = super().env()
        env["TOLVEXAP_STORE"] = self.store
        return env

    def write_conf(self):
        super().write_conf()
        with open(self.conf, "a") as f:
            f.write("<IfModule !authz_host_module>\n"
                    f"    LoadModule authz_host_module {self.modules_dir}/mod_authz_host.so\n"
                    "</IfModule>\n"
                    "<Location /counter-metrics>\n    SetHandler tolvexap-metrics\n    Require local\n"
                    "</Location>\n")

    def metrics(self):
        status, _, body = self.request("/counter-metrics")
        assert status == 200, (status, body)
        return samples(body.decode())

    def errors(self):
        return self.read_error_log()

    def close(self):
        global LOG_TAIL
        self.stop()
        LOG_TAIL += "--- httpd ---\n" + self.log_tail()
        self.remove()


class Burst:
    """CLIENTS threads hitting the hosts in turn, each request with an
    agent of its own, until finish(), CAP requests each or BURST_LIMIT."""

    def __init__(self, hosts, tag, actions=MIXED, clients=CLIENTS, cap=CAP):
        self.stop = threading.Event()
        self.pool = concurrent.futures.ThreadPoolExecutor(clients)
        self.live = collections.Counter()  # answers carrying a count, by host
        deadline = time.monotonic() + BURST_LIMIT

        def client(t):
            rng = random.Random(t)
            answers = []
            for i in range(cap):
                if self.stop.is_set() or time.monotonic() > deadline:
                    break
                host = hosts[(t + i) % len(hosts)]
                answer = send(host, rng.choice(actions), rng.choice(NUMBERS), "%s/%d/%d" % (tag, t, i))
                if answer.body not in (FAILED, b"") and answer.action == "text":
                    self.live[id(host)] += 1
                answers.append(answer)
            return answers

        self.futures = [self.pool.submit(client, t) for t in range(clients)]

    def wait_for_live(self, host, least, timeout=30):
        """Until `least` more answers from `host` carried a count."""
        target = self.live[id(host)] + least
        wait_until(lambda: self.live[id(host)] >= target or self.stop.is_set(), timeout, 0.01)

    def join(self):
        """The answers, once each client has sent its cap or BURST_LIMIT passed."""
        try:
            return [a for f in self.futures for a in f.result()]
        finally:
            self.pool.shutdown()

    def finish(self):
        self.stop.set()
        return self.join()


def counter_fields(client):
    return store_keys.counter_fields(client, PREFIX)


def stream_records(client):
    """(number as requested, count, agent) of every record of the log streams."""
    records = []
    months = store_keys.stream_records(client, PREFIX)
    for month in sorted(months):
        for record in months[month]:
            lines = record.split(b"\n")
            match = TIME_LINE.match(lines[0])
            assert match and lines[-2:] == [b"", b""], record
            agents = [line[len(b"AGENT = "):].decode() for line in lines if line.startswith(b"AGENT = ")]
            records.append((int(match[1]), int(match[2]), agents[0] if agents else None))
    return records


def told_in_log(errors):
    """(hits told as spooled, hits told as lost, the store's lines) of an
    error log. A line tells its own hit, and its "N more hits" those since
    the line before, which shared that line's fate: a change of fate is
    told at once."""
    lines = [line for line in errors.splitlines()
             if " store redis://" in line and "spool replay stopped" not in line and "trimming" not in line]
    told = {"spooled": 0, "lost": 0}
    fate = None
    for line in lines:
        more = re.search(r"; (\d+) more hits", line)
        if more:
            assert fate is not None, "more hits before any was told: " + line
            told[fate] += int(more[1])
        if "; hit kept in the spool" in line:
            fate = "spooled"
            told[fate] += 1
        elif "; hit LOST" in line:
            fate = "lost"
            told[fate] += 1
    return told["spooled"], told["lost"], lines


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


class OutageCase(unittest.TestCase):
    """A redis-server with appendfsync always, and the hosts on it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvexap-outage-")
        os.chmod(self.root, 0o755)  # httpd's children reach their data directory below it
        self.redis = RedisServer(ARGS.redis_server, fsync="always", parent=self.root)
        self.hosts = []
        self.addCleanup(self.cleanup)

    def cleanup(self):
        global LOG_TAIL
        if self.redis.process is not None:
            try:
                os.kill(self.redis.process.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        for host in self.hosts:
            host.close()
        LOG_TAIL += "--- redis-server ---\n" + self.redis.log_tail()
        self.redis.remove()
        shutil.rmtree(self.root, ignore_errors=True)

    def data_dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        with open(os.path.join(path, "dummy.png"), "wb") as f:
            f.write(BEACON)
        return path

    def embedded(self, data, options=()):
        host = EmbeddedHost(data, store_url(self.redis), options)
        self.hosts.append(host)
        return host

    def prime(self, host):
        """The fresh store's first hit makes it and counts nothing."""
        answer = send(host, "text", 0, "prime")
        self.assertEqual((answer.status, answer.body), (200, FAILED), answer.error)
        with self.redis.client() as c:
            self.assertEqual(counter_fields(c), {str(n): "000000000" for n in range(256)})

    def wait_for_spool_gone(self, data):
        path = os.path.join(data, "spool")
        self.assertTrue(wait_until(lambda: not os.path.exists(path), SPOOL_WAIT, 0.05),
                        "the spool is still there after %d s" % SPOOL_WAIT)

    def check_answers(self, answers):
        self.assertEqual([(a.agent, a.status, a.error) for a in answers if a.status != 200], [])
        for a in answers:
            if a.action == "text":
                self.assertRegex(a.body, rb"^\d{9}$", a.agent)
            elif a.action == "png":
                self.assertTrue(a.body.startswith(PNG), (a.agent, a.body[:16]))
            else:
                self.assertEqual(a.body, BEACON, a.agent)

    def check_store(self, answers, lost=()):
        """The counters hold every answer but the lost ones, each once; one
        record per logged answer that was not lost; no count handed out
        twice. The counters, by number."""
        lost = set(id(a) for a in lost)
        counted = [a for a in answers if id(a) not in lost]
        expected = collections.Counter(a.number for a in counted)
        with self.redis.client() as c:
            self.assertEqual(counter_fields(c), {str(n): "%09d" % expected[n] for n in range(256)})
            records = stream_records(c)
        logged = sorted(a.agent for a in counted if a.action in LOGGED)
        self.assertEqual(len(records), len(logged), "records against logged answers")
        self.assertEqual(sorted(r[2] for r in records), logged, "one record per logged answer")
        by_agent = {a.agent: a for a in counted}
        seen = collections.defaultdict(list)  # number -> every count handed out
        for number, value, agent in records:
            self.assertEqual(number, by_agent[agent].number, agent)
            seen[number].append(value)
        for a in counted:
            if a.action == "text" and a.body != FAILED:
                seen[a.number].append(int(a.body))
        for number, values in seen.items():
            self.assertEqual(len(values), len(set(values)), "counter %d: a count handed out twice" % number)
            self.assertTrue(all(1 <= v <= expected[number] for v in values), (number, min(values), max(values)))
        return {n: expected[n] for n in NUMBERS}

    def check_quiet(self, host):
        """Nothing the outage must not cause: damage, crashes, sanitizer reports."""
        self.assertNotRegex(host.errors(), r"cut short or damaged|AddressSanitizer|runtime error|Segmentation")


class BurstOutage(OutageCase):
    """A burst of /text, /png and /dmy on one host across an outage of
    the store; every answer counted once, none much slower than the
    time-out."""

    name = None

    def make_host(self):
        return self.embedded(self.data_dir("data"))

    def outage(self):
        """Takes the store away and brings it back; (away, back) instants."""
        raise NotImplementedError

    def run_outage(self):
        host = self.make_host()
        self.prime(host)
        before = host.metrics()
        burst = Burst([host], "burst")
        try:
            time.sleep(1.0)
            burst.wait_for_live(host, 100)
            away, back = self.outage()
            time.sleep(1.5)
            burst.wait_for_live(host, 100)
        finally:
            answers = burst.finish()
        self.wait_for_spool_gone(host.data)
        after = host.metrics()

        self.check_answers(answers)
        final = self.check_store(answers)
        self.check_quiet(host)
        delta = {k: after[k] - before[k] for k in (SPOOLED, LOST, REPLAYED)}
        failed = sum(1 for a in answers if a.action == "text" and a.body == FAILED)
        during = sum(1 for a in answers if away <= a.ended <= back)
        latencies = [a.latency for a in answers]
        p99 = percentile(latencies, 0.99)
        print("\n%s: %d answers, %d during the outage (%.1f s); %d /text answered %s; spooled %d, replayed %d "
              "(%d already counted when replayed), lost %d; final %s, answers %s; latency p50 %.0f ms, "
              "p99 %.0f ms, max %.0f ms (bound %.0f ms)"
              % (self.name, len(answers), during, back - away, failed, FAILED.decode(), delta[SPOOLED],
                 delta[REPLAYED], delta[SPOOLED] - delta[REPLAYED], delta[LOST], final,
                 dict(collections.Counter(a.number for a in answers)), 1000 * percentile(latencies, 0.5),
                 1000 * p99, 1000 * max(latencies), 1000 * (TIMEOUT_MS / 1000 + MARGIN)), file=sys.stderr)
        self.assertGreater(failed, 0, "the outage met no hit")
        self.assertEqual(delta[LOST], 0)
        self.assertGreaterEqual(delta[SPOOLED], failed)
        self.assertLessEqual(delta[REPLAYED], delta[SPOOLED])
        self.assertEqual(after[SPOOL_BYTES], 0)
        self.assertLess(p99, TIMEOUT_MS / 1000 + MARGIN, "p99 of the answers' latency")


class StallEmbeddedTest(BurstOutage):
    name = "stall, tolvexap-server"

    def outage(self):
        os.kill(self.redis.process.pid, signal.SIGSTOP)
        away = time.monotonic()
        try:
            time.sleep(STALL)
        finally:
            os.kill(self.redis.process.pid, signal.SIGCONT)
        return away, time.monotonic()

    def test_a_stalled_store_costs_no_hit_and_no_answer_its_wait(self):
        self.run_outage()


class StallHttpdTest(StallEmbeddedTest):
    name = "stall, httpd"

    def make_host(self):
        host = HttpdHost(store_url(self.redis), self.root)
        self.hosts.append(host)
        return host

    def test_a_stalled_store_costs_no_hit_and_no_answer_its_wait(self):
        missing = missing_prerequisite((ARGS.httpd, ARGS.module, os.path.join(ARGS.modules_dir, "mod_mpm_event.so")))
        if missing:
            self.skipTest(missing)
        self.run_outage()


class CrashTest(BurstOutage):
    name = "crash, tolvexap-server"

    def outage(self):
        self.redis.kill()
        away = time.monotonic()
        time.sleep(0.3)  # the burst meets a dead store for a moment
        self.redis.restart()  # on its append-only file, once it has loaded it
        return away, time.monotonic()

    def test_a_store_crash_costs_no_hit(self):
        self.run_outage()


KILL_AT = 1500  # hits replayed, of the 4000 spooled


class ReplayKillTest(OutageCase):
    def test_a_server_killed_mid_replay_leaves_each_hit_counted_once(self):
        data = self.data_dir("data")
        first = self.embedded(data)
        self.prime(first)
        self.redis.kill()
        # A spool of a few thousand hits: a replay of it takes a while.
        answers = Burst([first], "down", cap=500).join()
        self.check_answers(answers)
        self.assertEqual([a.agent for a in answers if a.action == "text" and a.body != FAILED], [])
        spool = os.path.join(data, "spool")
        spool_bytes = os.path.getsize(spool)
        spooled = first.metrics()[SPOOLED]

        self.redis.restart()
        counted = 0

        def replay_under_way():
            nonlocal counted
            with self.redis.client() as c:
                counted = sum(int(v) for v in counter_fields(c).values())
            return counted >= KILL_AT

        # Past the first round of the replay: a part of the spool already
        # taken out, a part counted but still in it.
        self.assertTrue(wait_until(replay_under_way, 30, 0.002), "no replay within 30 s")
        first.kill()
        with self.redis.client() as c:
            at_kill = sum(int(v) for v in counter_fields(c).values())
        self.assertTrue(os.path.exists(spool), "the replay was over before the kill")
        left = os.path.getsize(spool)
        self.assertLess(at_kill, len(answers), "the replay was over before the kill")

        # No hit comes: the second server replays what the first left.
        second = self.embedded(data)
        self.wait_for_spool_gone(data)
        after = second.metrics()
        final = self.check_store(answers)
        self.check_quiet(second)
        print("\nreplay killed: %d hits spooled (%d bytes) with the store down; the server killed once %d were "
              "counted (%d when seen), the spool then %d bytes; replayed %d by the figures, so %d counted but "
              "still in the spool were found counted by the second server; final %s, answers %s"
              % (spooled, spool_bytes, at_kill, counted, left, after[REPLAYED], len(answers) - after[REPLAYED],
                 final, dict(collections.Counter(a.number for a in answers))), file=sys.stderr)
        self.assertEqual(spooled, len(answers))
        self.assertEqual(after[LOST], 0)
        self.assertLessEqual(after[REPLAYED], spooled)


class TwoReplayersTest(OutageCase):
    def test_two_servers_replaying_one_spool_count_each_hit_once(self):
        data = self.data_dir("data")
        hosts = [self.embedded(data), self.embedded(data)]
        self.prime(hosts[0])
        before = hosts[0].metrics()
        # Both count, both spool while the store is down, both replay once
        # it is back and meanwhile spool the hits of their back-off.
        burst = Burst(hosts, "two")
        try:
            time.sleep(0.5)
            for host in hosts:
                burst.wait_for_live(host, 50)
            self.redis.kill()
            time.sleep(3.0)
            self.redis.restart()
            time.sleep(2.0)
            for host in hosts:
                burst.wait_for_live(host, 50)
        finally:
            answers = burst.finish()
        self.wait_for_spool_gone(data)
        after = hosts[1].metrics()
        self.check_answers(answers)
        final = self.check_store(answers)
        for host in hosts:
            self.check_quiet(host)
        delta = {k: after[k] - before[k] for k in (SPOOLED, LOST, REPLAYED)}
        failed = [sum(1 for a in answers if a.host is h and a.action == "text" and a.body == FAILED) for h in hosts]
        print("\ntwo replayers: %d answers (%d and %d by each server), /text answered %s %d and %d times; "
              "spooled %d, replayed %d, lost %d; final %s, answers %s"
              % (len(answers), *[sum(1 for a in answers if a.host is h) for h in hosts], FAILED.decode(), *failed,
                 delta[SPOOLED], delta[REPLAYED], delta[LOST], final,
                 dict(collections.Counter(a.number for a in answers))), file=sys.stderr)
        self.assertTrue(all(failed), "the outage met no hit of one of the servers")
        self.assertEqual(delta[LOST], 0)
        self.assertEqual(after[SPOOL_BYTES], 0)


class SpoolLimitTest(OutageCase):
    LIMIT = 4096  # some forty hits
    DOWN_HITS = 150

    def test_past_the_limit_hits_are_lost_counted_and_told_and_no_others(self):
        data = self.data_dir("data")
        host = self.embedded(data, ["--spool-limit", str(self.LIMIT)])
        self.prime(host)
        before = host.metrics()
        # One client: the server meets the hits in the order sent and tells
        # each change of their fate at once. The hits of the outage on one
        # counter: which of them were lost does not matter to its total.
        up = [send(host, "text", NUMBERS[i % 3], "up/%d" % i) for i in range(30)]
        self.redis.kill()
        down = [send(host, "text", NUMBERS[3], "down/%d" % i) for i in range(self.DOWN_HITS)]
        full = host.metrics()
        spool_size = os.path.getsize(os.path.join(data, "spool"))
        self.redis.restart()
        self.wait_for_spool_gone(data)
        after_replay = host.metrics()
        later = [send(host, "text", NUMBERS[i % 3], "later/%d" % i) for i in range(30)]
        answers = up + down + later
        self.check_answers(answers)
        self.assertEqual([a.agent for a in up + later if a.body == FAILED], [], "the store answering")
        self.assertEqual([a.agent for a in down if a.body != FAILED], [], "the store down")

        spooled = int(full[SPOOLED] - before[SPOOLED])
        lost_count = int(full[LOST] - before[LOST])
        told_spooled, told_lost, lines = told_in_log(host.errors())
        lost = down[spooled:]
        final = self.check_store(answers, lost)
        self.check_quiet(host)
        print("\nspool limit %d: %d answers, %d with the store down; spooled %d, lost %d (figures), told in %d "
              "log lines as %d spooled and %d lost; the spool at %d bytes when full; final %s = answers %s minus "
              "lost %s"
              % (self.LIMIT, len(answers), len(down), spooled, lost_count, len(lines), told_spooled, told_lost,
                 spool_size, final, dict(collections.Counter(a.number for a in answers)),
                 dict(collections.Counter(a.number for a in lost))), file=sys.stderr)
        self.assertEqual(spooled + lost_count, len(down))
        self.assertGreater(spooled, 0)
        self.assertGreater(lost_count, 0)
        self.assertLessEqual(spool_size, self.LIMIT)
        self.assertEqual(full[SPOOL_BYTES], spool_size)
        self.assertEqual(after_replay[SPOOL_BYTES], 0)
        self.assertEqual(int(after_replay[REPLAYED] - before[REPLAYED]), spooled)
        self.assertEqual((after_replay[SPOOLED], after_replay[LOST]), (full[SPOOLED], full[LOST]))
        self.assertEqual((told_spooled, told_lost), (spooled, lost_count), "\n".join(lines))
        self.assertTrue(any("LOST: the spool is full" in line for line in lines), "\n".join(lines))
        self.assertLess(len(lines), len(down) / 5, "not rate-limited")


def info_pages(host):
    """(port, path) of a host's /info and of its figures."""
    if isinstance(host, HttpdHost):
        return ((host.port, host.base + "/info"), (host.port, "/counter-metrics"))
    return ((host.port, "/info"), (host.server.metrics[1], "/metrics"))


class InfoWatch:
    """/info and the figures of a host asked in turn from a thread of their
    own until stop(): the slowest answer and any that was not 200."""

    def __init__(self, host, step=0.05):
        self.slowest = 0.0
        self.asked = 0
        self.failed = []
        self.done = threading.Event()

        def watch():
            while not self.done.is_set():
                for port, path in info_pages(host):
                    started = time.monotonic()
                    try:
                        status, _, _ = request(port, path, timeout=10)
                    except (OSError, http.client.HTTPException) as error:
                        status = "%s: %s" % (type(error).__name__, error)
                    self.slowest = max(self.slowest, time.monotonic() - started)
                    self.asked += 1
                    if status != 200:
                        self.failed.append((path, status))
                time.sleep(step)

        self.thread = threading.Thread(target=watch)
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()


class InfoStallTest(BurstOutage):
    """Hits go to the spool after their deadline while the store is
    stopped; /info and the figures answer throughout."""

    name = "2 s stall, tolvexap-server, /info watched"

    def outage(self):
        watch = InfoWatch(self.hosts[0])
        try:
            os.kill(self.redis.process.pid, signal.SIGSTOP)
            away = time.monotonic()
            try:
                time.sleep(2.0)
            finally:
                os.kill(self.redis.process.pid, signal.SIGCONT)
        finally:
            watch.stop()
        print("\n/info and /metrics asked %d times in the stall, slowest %.0f ms"
              % (watch.asked, 1000 * watch.slowest), file=sys.stderr)
        self.assertEqual(watch.failed, [])
        self.assertGreater(watch.asked, 10)
        self.assertLess(watch.slowest, 1.0)
        return away, time.monotonic()

    def test_a_long_stall_spools_after_the_deadline_and_info_answers(self):
        self.run_outage()


class SilentStore:
    """Takes connections on a loopback port and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            try:
                self.held.append(self.listener.accept()[0])
            except socket.timeout:
                pass

    def close(self):
        self.done.set()
        self.thread.join()
        for held in self.held:
            held.close()
        self.listener.close()


class HangingStoreTest(OutageCase):
    CLIENTS = 48  # more than the server's 32 handlers
    LOAD = 1.5  # seconds of hits before SIGTERM

    def test_a_hanging_store_wedges_nothing_and_loses_no_hit(self):
        silent = SilentStore()
        self.addCleanup(silent.close)
        data = self.data_dir("data")
        host = EmbeddedHost(data, "redis://127.0.0.1:%d/0?prefix=%s&timeout=%d&connect_timeout=%d"
                            % (silent.port, PREFIX, TIMEOUT_MS, TIMEOUT_MS))
        self.hosts.append(host)
        burst = Burst([host], "hang", actions=("text",), clients=self.CLIENTS)
        watch = InfoWatch(host)
        try:
            time.sleep(self.LOAD)
        finally:
            watch.stop()
        host.server.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        try:
            status = host.server.process.wait(timeout=20)
        finally:
            stopped = time.monotonic() - signalled
            answers = burst.finish()
        answered = [a for a in answers if a.status == 200]
        print("\nhanging store: %d hits answered, %d unanswered (sent as the server stopped); /info and "
              "/metrics asked %d times, slowest %.0f ms; stopped %.0f ms after SIGTERM"
              % (len(answered), len(answers) - len(answered), watch.asked, 1000 * watch.slowest, 1000 * stopped),
              file=sys.stderr)
        self.assertEqual(status, 0, host.errors())
        self.assertLess(stopped, 1.0, "from SIGTERM to the end of the server")
        self.assertEqual(watch.failed, [])
        self.assertGreater(watch.asked, 4)
        self.assertLess(watch.slowest, 1.0)
        self.assertGreater(len(answered), self.CLIENTS)
        self.assertEqual([a.agent for a in answered if a.body != FAILED], [])
        self.check_quiet(host)

        # Every hit answered was kept: a server on a store that answers
        # replays them all, on a store that is made already.
        with self.redis.client() as c:
            c.command("HSET", "{%s}:counters" % PREFIX, "0", "000000000")
        replaying = self.embedded(data)
        self.wait_for_spool_gone(data)
        with self.redis.client() as c:
            fields = counter_fields(c)
        expected = collections.Counter(a.number for a in answered)
        self.assertEqual({n: fields.get(str(n)) for n in NUMBERS}, {n: "%09d" % expected[n] for n in NUMBERS})
        self.check_quiet(replaying)


class HangingStoreHttpdTest(OutageCase):
    """The same on httpd: /info and the figures answer, and httpd stops
    without having to kill a child."""

    CLIENTS = 48  # more than a child's 16 threads

    def test_a_hanging_store_wedges_no_child(self):
        missing = missing_prerequisite((ARGS.httpd, ARGS.module, os.path.join(ARGS.modules_dir, "mod_mpm_event.so")))
        if missing:
            self.skipTest(missing)
        silent = SilentStore()
        self.addCleanup(silent.close)
        host = HttpdHost("redis://127.0.0.1:%d/0?prefix=%s&timeout=%d&connect_timeout=%d"
                         % (silent.port, PREFIX, TIMEOUT_MS, TIMEOUT_MS), self.root)
        self.hosts.append(host)
        burst = Burst([host], "hang", actions=("text",), clients=self.CLIENTS)
        watch = InfoWatch(host)
        try:
            time.sleep(HangingStoreTest.LOAD)
        finally:
            watch.stop()
        signalled = time.monotonic()
        try:
            status = stop_process_group(host.process)
            host.process = None
        finally:
            stopped = time.monotonic() - signalled
            answers = burst.finish()
        answered = [a for a in answers if a.status == 200]
        errors = host.errors()
        print("\nhanging store, httpd: %d hits answered; /info and the figures asked %d times, slowest %.0f ms; "
              "stopped %.0f ms after SIGTERM" % (len(answered), watch.asked, 1000 * watch.slowest, 1000 * stopped),
              file=sys.stderr)
        self.assertEqual(status, 0, errors)
        # httpd looks for its children's end at growing intervals (16, 81,
        # 343, 1391 ms): a child whose hits take their deadline, or two, to
        # finish is seen gone at the fourth look.
        self.assertLess(stopped, 3.0, "from SIGTERM to the end of httpd")
        self.assertNotIn("did not exit", errors)
        self.assertEqual(watch.failed, [])
        self.assertGreater(watch.asked, 4)
        self.assertLess(watch.slowest, 1.0)
        self.assertGreater(len(answered), self.CLIENTS)
        self.assertEqual([a.agent for a in answered if a.body != FAILED], [])
        self.check_quiet(host)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--server", "--redis-server", "--httpd", "--modules-dir", "--module"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    # Every host here is told its store; none inherits the caller's.
    for name in ("TOLVEXAP_STORE", "TOLVEXAP_STORE_PASSWORD_FILE", "TOLVEXAP_SPOOL_LIMIT"):
        os.environ.pop(name, None)
    needed = [ARGS.server, ARGS.redis_server]
    cases = [arg for arg in rest if not arg.startswith("-")]
    if cases and all(case.startswith(("StallHttpdTest", "HangingStoreHttpdTest")) for case in cases):
        needed += [ARGS.httpd, ARGS.module, os.path.join(ARGS.modules_dir, "mod_mpm_event.so")]
    return run_tests(missing_prerequisite(needed), rest, lambda: "--- the hosts' logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
