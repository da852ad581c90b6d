#!/usr/bin/env python3
"""A server farm on one Redis store: two tolvexap-servers and a private
httpd with mod_tolvexap.so, each with a data directory of its own, all counting
in one real redis-server.

  FarmTest     every counting path from many threads on all three hosts:
               each count answered once, one stream record per logged
               answer, nothing written to the data directories
  ReplayTest   one request sequence against a file store and against the
               Redis store: the same counters, the same log but for the
               times, and tolvexapctl's export of the stream is its records

    test_farm.py --server BIN --ctl BIN --httpd BIN --modules-dir DIR \\
        --module mod_tolvexap.so --redis-server BIN [TestClass]

The burst lasts a few seconds; TOLVEXAP_SOAK_SECONDS makes it longer.
"""

import argparse
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from apache_fixture import BEACON, Httpd, missing_prerequisite, request, run_tests  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from store_keys import counter_fields, stream_records  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

ARGS = None
LOG_TAIL = ""  # the hosts' last words, shown when a test failed
SECONDS = 3.0
PREFIX = "farm"
CLIENTS = 24  # 8 at a time per host at most: no host answers busy
ACTIONS = ("text", "bmp", "png", "dmy", "svg")
LOGGED = ("png", "dmy", "svg")
# As requested; 999 and -4 count counter 0, and their records say 999 and -4.
NUMBERS = (0, 7, 255, 999, -4)
TIME_LINE = re.compile(rb"^(\d{4})/(\d{2})/\d{2} \d{2}:\d{2}:\d{2} (-?\d+)/(\d{9})$")
FIELD_ORDER = ("IP", "HOST", "AGENT", "FROM", "REFERE")
SIGNATURES = {"bmp": b"BM", "png": b"\x89PNG\r\n\x1a\n", "svg": b"<svg"}


def burst_seconds():
    try:
        return max(1.0, float(os.environ.get("TOLVEXAP_SOAK_SECONDS", SECONDS)))
    except ValueError:
        return SECONDS


def slot_of(number):
    return number if 0 <= number <= 255 else 0


def parse_record(record):
    """(number as requested, count, {label: value}) of one record in the
    file log's shape; raises ValueError saying what differs."""
    lines = record.split(b"\n")
    if len(lines) < 4 or lines[-2:] != [b"", b""] or b"" in lines[:-2]:
        raise ValueError("not one record closed by an empty line: %r" % record)
    match = TIME_LINE.match(lines[0])
    if not match:
        raise ValueError("time line %r" % lines[0])
    fields, last = {}, -1
    for line in lines[1:-2]:
        label, sep, value = line.decode().partition(" = ")
        if not sep or label not in FIELD_ORDER or FIELD_ORDER.index(label) <= last:
            raise ValueError("field line %r out of place in %r" % (line, record))
        last = FIELD_ORDER.index(label)
        fields[label] = value
    return int(match[3]), int(match[4]), fields


def masked(record):
    """A record with its time stamp blanked: two runs differ only there."""
    return b"T" * 19 + record[19:]


class FarmHttpd(Httpd):
    """The tests' private httpd (event MPM), counting in the Redis store
    its environment names."""

    def __init__(self, store, password_file):
        super().__init__("event", ARGS.httpd, ARGS.modules_dir, ARGS.module)
        self.store, self.password_file = store, password_file

    def env(self):
        env = super().env()
        env["TOLVEXAP_STORE"] = self.store
        env["TOLVEXAP_STORE_PASSWORD_FILE"] = self.password_file
        return env


class Answer:
    def __init__(self, host, action, number, agent, referer):
        self.host, self.action, self.number, self.agent, self.referer = host, action, number, agent, referer
        self.status = self.error = None
        self.body = b""


class FarmCase(unittest.TestCase):
    """A Redis with a password for the default user and an ACL user, and
    the password files the hosts read."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvexap-farm-")
        os.chmod(self.root, 0o755)  # httpd's children read the password file
        self.redis = RedisServer(ARGS.redis_server, fsync="everysec", password="farm-default-secret",
                                 users={"counter": "farm-user-secret"}, unix_socket=True, parent=self.root)
        self.addCleanup(self.cleanup)
        self.default_password = self.secret("default.pw", "farm-default-secret\n")
        self.user_password = self.secret("user.pw", "farm-user-secret")
        self.servers = []

    def secret(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def data_dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        with open(os.path.join(path, "dummy.png"), "wb") as f:
            f.write(BEACON)
        return path

    def start_server(self, data, options=(), env=None):
        server = TolvexapServer(ARGS.server, data, options, env)
        self.servers.append(server)
        return server

    def stop_servers(self):
        """Each ends cleanly and said nothing on its error log."""
        global LOG_TAIL
        for server in self.servers:
            status = server.stop()
            errors = server.errors()
            LOG_TAIL += "--- tolvexap-server ---\n" + errors[-3000:]
            self.assertEqual(status, 0, errors)
            self.assertEqual(errors, "", "tolvexap-server's error log")
            server.close()
        self.servers = []

    def cleanup(self):
        global LOG_TAIL
        for server in self.servers:
            server.stop()
            LOG_TAIL += "--- tolvexap-server ---\n" + server.errors()[-3000:]
            server.close()
        LOG_TAIL += "--- redis-server ---\n" + self.redis.log_tail()
        self.redis.remove()
        shutil.rmtree(self.root, ignore_errors=True)

    def ctl_export(self, store, month):
        env = dict(os.environ, TOLVEXAP_STORE_PASSWORD_FILE=self.default_password)
        env.pop("TOLVEXAP_STORE", None)
        done = subprocess.run([ARGS.ctl, "--store", store, "log", "export", "--month", month],
                              capture_output=True, env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout


class FarmTest(FarmCase):
    def setUp(self):
        super().setUp()
        # One host per way of naming the store: --store with an ACL user over
        # TCP, the environment with a Unix socket, httpd's environment over TCP.
        self.hosts = {}
        a = self.start_server(self.data_dir("a"),
                              ["--store", self.redis.url(PREFIX, user="counter", options="timeout=2000"),
                               "--store-password-file", self.user_password])
        env = dict(os.environ, TOLVEXAP_STORE=self.redis.url(PREFIX, unix=True),
                   TOLVEXAP_STORE_PASSWORD_FILE=self.default_password)
        b = self.start_server(self.data_dir("b"), env=env)
        self.hosts["a"] = (a.address[1], "")
        self.hosts["b"] = (b.address[1], "")
        self.httpd = FarmHttpd(self.redis.url(PREFIX, options="timeout=2000"), self.default_password)
        self.addCleanup(self.stop_httpd)
        self.httpd.reset_data()
        self.httpd.start()
        self.hosts["httpd"] = (self.httpd.port, "/counter")

    def stop_httpd(self):
        global LOG_TAIL
        self.httpd.stop()
        LOG_TAIL += "--- httpd ---\n" + self.httpd.log_tail()
        self.httpd.remove()

    def send(self, answer):
        port, base = self.hosts[answer.host]
        try:
            answer.status, _, answer.body = request(
                port, "%s/%s?%d" % (base, answer.action, answer.number),
                headers={"User-Agent": answer.agent, "Referer": answer.referer}, timeout=30)
        except (OSError, http.client.HTTPException) as error:
            answer.error = "%s: %s" % (type(error).__name__, error)
        return answer

    def test_every_host_counts_each_hit_once_and_logs_it_once(self):
        with self.redis.client() as redis:
            # The fresh store's first hit makes it and counts nothing.
            first = self.send(Answer("b", "text", 7, "farm/first", "http://pages.test/first"))
            self.assertEqual((first.status, first.body), (200, b"000000000"))
            self.assertEqual(counter_fields(redis, PREFIX), {str(n): "000000000" for n in range(256)})

            hosts = sorted(self.hosts)
            cap = int(80 * burst_seconds())  # per client, whatever the speed
            deadline = time.monotonic() + burst_seconds()

            def client(t):
                answers = []
                for i in range(cap):
                    if time.monotonic() >= deadline:
                        break
                    answers.append(self.send(Answer(hosts[(t + i) % 3], ACTIONS[(t + 2 * i) % len(ACTIONS)],
                                                    NUMBERS[(t // 3 + i) % len(NUMBERS)], "farm/%d/%d" % (t, i),
                                                    "http://pages.test/%d/%d?x=1" % (t, i))))
                return answers

            with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
                answers = [a for result in pool.map(client, range(CLIENTS)) for a in result]

            self.assertEqual([(a.host, a.agent, a.status, a.error) for a in answers if a.status != 200], [])
            for a in answers:
                if a.action == "text":
                    self.assertRegex(a.body, rb"^\d{9}$", a.agent)
                    self.assertNotEqual(a.body, b"000000000", a.agent + ": a store failure")
                elif a.action == "dmy":
                    self.assertEqual(a.body, BEACON, a.agent)
                else:
                    self.assertTrue(a.body.startswith(SIGNATURES[a.action]), (a.agent, a.body[:16]))

            # One record per logged answer, as the file log writes it.
            months = stream_records(redis, PREFIX)
            by_agent = {}
            for month, records in months.items():
                for record in records:
                    number, value, fields = parse_record(record)
                    self.assertEqual(record[:4] + record[5:7], month.encode(), "a record in another month's stream")
                    by_agent.setdefault(fields.get("AGENT"), []).append((number, value, fields))
            values = {}  # slot -> every count an answer carried
            for a in answers:
                if a.action == "text":
                    values.setdefault(slot_of(a.number), []).append(int(a.body))
                found = by_agent.pop(a.agent, [])
                if a.action not in LOGGED:
                    self.assertEqual(found, [], a.agent)
                    continue
                self.assertEqual(len(found), 1, "%s: %d records for one answer" % (a.agent, len(found)))
                number, value, fields = found[0]
                self.assertEqual(number, a.number, a.agent)
                self.assertEqual({k: fields.get(k) for k in ("IP", "AGENT", "REFERE")},
                                 {"IP": "127.0.0.1", "AGENT": a.agent, "REFERE": a.referer})
                self.assertNotEqual(value, 0, a.agent + ": a store failure")
                values.setdefault(slot_of(a.number), []).append(value)
            self.assertEqual(by_agent, {}, "records of no request")
            logged = sum(1 for a in answers if a.action in LOGGED)
            self.assertEqual(sum(len(r) for r in months.values()), logged)

            # Each counter holds exactly its answers; every count it handed out is one of them.
            expected = {n: 0 for n in range(256)}
            for a in answers:
                expected[slot_of(a.number)] += 1
            fields = counter_fields(redis, PREFIX)
            self.assertEqual(fields, {str(n): "%09d" % v for n, v in expected.items()})
            for slot, seen in values.items():
                self.assertEqual(len(seen), len(set(seen)), "slot %d: one count answered twice" % slot)
                self.assertTrue(all(1 <= v <= expected[slot] for v in seen), slot)

            # Only the prefix's keys, and no counter file or log in any host's data directory.
            keys = [k.decode() for k in redis.command("KEYS", "*")]
            self.assertEqual([k for k in keys if not k.startswith("{%s}:" % PREFIX)], [])
            for data in (os.path.join(self.root, "a"), os.path.join(self.root, "b"), self.httpd.data):
                self.assertEqual([n for n in os.listdir(data) if n == "cntfile" or n.startswith("a_")], [], data)

            # The operator's export of a month is its stream's records.
            for month, records in months.items():
                self.assertEqual(self.ctl_export(self.redis.url(PREFIX), month), b"".join(records))

        self.stop_servers()
        self.assertNotRegex(self.httpd.read_error_log(), r"\[_tolvexap:|AddressSanitizer|runtime error")
        served = {h: sum(1 for a in answers if a.host == h) for h in hosts}
        print("\nfarm: %g s, %d answers (%s), counters %s, %d records" % (
            burst_seconds(), len(answers), ", ".join("%s %d" % kv for kv in served.items()),
            {n: v for n, v in expected.items() if v}, logged), file=sys.stderr)


class ReplayTest(FarmCase):
    REQUESTS = [(action, number, "replay/%d" % i, "http://pages.test/r%d" % i if i % 3 else "")
                for i, (action, number) in enumerate(
                    [(a, n) for n in (3, 300, 3, -1, 255) for a in ("text", "png", "dmy", "svg", "bmp")])]

    def replay(self, server):
        for action, number, agent, referer in self.REQUESTS:
            headers = {"User-Agent": agent}
            if referer:
                headers["Referer"] = referer
            status, _, _ = request(server.address[1], "/%s?%d" % (action, number), headers=headers)
            self.assertEqual(status, 200, (action, number))

    def test_the_same_requests_leave_the_same_counters_and_log_in_both_stores(self):
        file_data = self.data_dir("file")
        on_file = self.start_server(file_data)
        on_redis = self.start_server(self.data_dir("redis"), ["--store", self.redis.url("replay"),
                                                              "--store-password-file", self.default_password])
        for server in (on_file, on_redis):
            self.assertEqual(request(server.address[1], "/text?3")[2], b"000000000")
            self.replay(server)
        self.stop_servers()

        with open(os.path.join(file_data, "cntfile"), "rb") as f:
            image = f.read()
        # A slot never counted may still be all NUL: it reads as zero.
        in_file = {str(n): "%09d" % int(image[16 * n:16 * n + 9].decode().strip("\0") or 0) for n in range(256)}
        with self.redis.client() as redis:
            self.assertEqual(counter_fields(redis, "replay"), in_file)
            self.assertEqual((in_file["3"], in_file["0"], in_file["255"]), ("%09d" % 10, "%09d" % 10, "%09d" % 5))
            months = stream_records(redis, "replay")
        file_months = {}
        for name in sorted(os.listdir(file_data)):
            found = re.fullmatch(r"a_(\d{6})\.log", name)
            if found:
                with open(os.path.join(file_data, name), "rb") as f:
                    file_months[found[1]] = f.read()

        self.assertEqual(sorted(months), sorted(file_months))
        exported = {m: self.ctl_export(self.redis.url("replay"), m) for m in months}
        for month, records in months.items():
            self.assertEqual(exported[month], b"".join(records), month)
        # Split at each record's end: a record holds no empty line before its last.
        from_file = [r + b"\n\n" for m in sorted(file_months) for r in file_months[m][:-2].split(b"\n\n")]
        from_redis = [r for m in sorted(months) for r in months[m]]
        self.assertEqual(len(from_redis), 15)
        self.assertEqual([masked(r) for r in from_redis], [masked(r) for r in from_file])
        for record in from_redis:
            parse_record(record)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--server", "--ctl", "--httpd", "--modules-dir", "--module", "--redis-server"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    # Every host here is told its store; none inherits the caller's.
    for name in ("TOLVEXAP_STORE", "TOLVEXAP_STORE_PASSWORD_FILE"):
        os.environ.pop(name, None)
    missing = missing_prerequisite((ARGS.server, ARGS.ctl, ARGS.httpd, ARGS.module, ARGS.redis_server,
                                    os.path.join(ARGS.modules_dir, "mod_mpm_event.so")))
    return run_tests(missing, rest, lambda: "--- the hosts' logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
