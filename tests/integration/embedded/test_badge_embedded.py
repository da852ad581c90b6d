#!/usr/bin/env python3
"""/badge, /value and the log's address forms on tolvexap-server, over
loopback HTTP: the badge counted and logged, its SVG well formed for every
hostile label; /value leaving every byte of the data directory as it was,
answering CORS as /text does and counted in the figures; the log with
--log-ip and TOLVEXAP_LOG_IP checked line by line, read by tolvexapctl log
check and log summary; a bad form refused at start.

    test_badge_embedded.py --server BIN --ctl BIN --beacon dummy.png
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from badge_checks import (HOSTILE_LABELS, check_records, expected_lines, log_records, parse_badge,  # noqa: E402
                          parse_value, SVG)
from metrics_text import samples  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from tolvexap_server import TolvexapServer  # noqa: E402

ARGS = None
AGENT = "badge-test/1.0"
FILE_SIZE = 4096
SLOT = 16


def get(address, path, method="GET", headers=None):
    connection = http.client.HTTPConnection(*address, timeout=30)
    try:
        sent = {"User-Agent": AGENT, "Connection": "close"}
        sent.update(headers or {})
        connection.request(method, path, headers=sent)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class DataDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tolvexap-badge-")
        shutil.copyfile(ARGS.beacon, os.path.join(self.path, "dummy.png"))
        # An existing all-zero counter file: every hit counts.
        with open(os.path.join(self.path, "cntfile"), "wb") as f:
            f.write(bytes(FILE_SIZE))

    def slot(self, number):
        with open(os.path.join(self.path, "cntfile"), "rb") as f:
            return f.read()[number * SLOT:number * SLOT + 9].decode()

    def logs(self):
        names = sorted(n for n in os.listdir(self.path) if re.fullmatch(r"a_\d{6}\.log", n))
        texts = []
        for name in names:
            with open(os.path.join(self.path, name), "rb") as f:
                texts.append(f.read())
        return names, texts

    def snapshot(self):
        """Every file's bytes but the lock file's, where the figures live."""
        found = {}
        for name in os.listdir(self.path):
            if name != "TExclusiveLockMutex":
                with open(os.path.join(self.path, name), "rb") as f:
                    found[name] = f.read()
        return found

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class ServerCase(unittest.TestCase):
    def start(self, options=(), env=None):
        self.data = DataDir()
        self.addCleanup(self.data.remove)
        server = TolvexapServer(ARGS.server, self.data.path, options, env)
        self.addCleanup(self.stop, server)
        return server

    def stop(self, server):
        server.stop()
        problem = server.problem()
        server.close()
        self.assertIsNone(problem)


class BadgeTest(ServerCase):
    def test_counts_logs_and_shows_the_count(self):
        server = self.start()
        for hit in range(1, 4):
            status, headers, body = get(server.address, "/badge?5&label=views&color=0077CC")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "image/svg+xml")
            self.assertEqual(headers["cache-control"], "no-cache")
            root, label, count = parse_badge(self, body)
            self.assertEqual((label, count), ("views", str(hit)))
            fills = [r.get("fill") for r in root.iter(SVG + "rect")]
            self.assertIn("#0077cc", fills)
        self.assertEqual(self.data.slot(5), "000000003")
        _, texts = self.data.logs()
        check_records(self, log_records(texts),
                      [(5, "00000000%d" % n, expected_lines("127.0.0.1", AGENT)) for n in (1, 2, 3)])

    def test_every_hostile_label_gives_well_formed_svg(self):
        server = self.start()
        for hit, (sent, shown) in enumerate(HOSTILE_LABELS, start=1):
            with self.subTest(label=sent[:40]):
                status, _, body = get(server.address, "/badge?6&label=" + sent)
                self.assertEqual(status, 200)
                _, label, count = parse_badge(self, body)
                self.assertEqual(label, shown)
                self.assertEqual(count, str(hit))

    def test_a_colour_not_of_six_hex_digits_is_the_default(self):
        server = self.start()
        for sent in ("abc", "12345g", "%23aabbcc", "aabbccdd", "", "red"):
            with self.subTest(color=sent):
                _, _, body = get(server.address, "/badge?7&color=" + sent)
                root, _, _ = parse_badge(self, body)
                fills = [r.get("fill") for r in root.iter(SVG + "rect")]
                self.assertIn("#44cc11", fills)


class ValueTest(ServerCase):
    def test_leaves_the_counter_file_and_the_log_as_they_were(self):
        server = self.start()
        for path in ("/png?1", "/badge?1", "/svg?2"):
            self.assertEqual(get(server.address, path)[0], 200)
        # A slot in no standard form would be rewritten by a counting read.
        with open(os.path.join(self.data.path, "cntfile"), "r+b") as f:
            f.seek(3 * SLOT)
            f.write(b"42 and more")
        before = self.data.snapshot()
        cases = [("1", {"counter": 1, "value": 2}), ("2", {"counter": 2, "value": 1}),
                 ("3", {"counter": 3, "value": 42}), ("9", {"counter": 9, "value": 0}),
                 ("300", {"counter": 0, "value": 0}), ("", {"counter": 0, "value": 0})]
        for query, answer in cases:
            for method in ("GET", "POST", "HEAD"):
                with self.subTest(query=query, method=method):
                    status, headers, body = get(server.address, "/value?" + query, method)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertEqual(headers["cache-control"], "no-store")
                    if method != "HEAD":
                        self.assertEqual(parse_value(self, body), answer)
                        self.assertEqual(body, b'{"counter":%d,"value":%d}' % (answer["counter"], answer["value"]))
        self.assertEqual(self.data.snapshot(), before)

    def test_reads_a_redis_store_and_changes_nothing_there(self):
        if not ARGS.redis_server or not os.access(ARGS.redis_server, os.X_OK):
            self.skipTest("no redis-server")
        redis = RedisServer(ARGS.redis_server)
        self.addCleanup(redis.remove)
        server = self.start(["--store", redis.url(prefix="v")])
        for path in ("/badge?4", "/badge?4", "/text?5"):
            self.assertEqual(get(server.address, path)[0], 200)
        with redis.client() as c:
            keys = sorted(c.command("KEYS", "*"))
            before = [c.command("DUMP", key) for key in keys]
        # The first hit of a fresh store makes it and does not count.
        for query, answer in (("4", 1), ("5", 1), ("6", 0)):
            _, _, body = get(server.address, "/value?" + query)
            self.assertEqual(parse_value(self, body), {"counter": int(query), "value": answer})
        with redis.client() as c:
            self.assertEqual(sorted(c.command("KEYS", "*")), keys)
            self.assertEqual([c.command("DUMP", key) for key in keys], before)

    def test_answers_cors_as_text_does(self):
        server = self.start(["--cors-origin", "http://pages.test"])
        for path in ("/value?1", "/text?1"):
            with self.subTest(path=path):
                _, headers, _ = get(server.address, path, headers={"Origin": "http://pages.test"})
                self.assertEqual(headers.get("access-control-allow-origin"), "http://pages.test")
                self.assertEqual(headers.get("vary"), "Origin")
                _, headers, _ = get(server.address, path, headers={"Origin": "http://other.test"})
                self.assertNotIn("access-control-allow-origin", headers)

    def test_the_figures_count_both_actions(self):
        server = self.start(["--metrics-listen", "127.0.0.1:0"])
        for path, times in (("/badge?1", 2), ("/value?1", 3), ("/svg?1", 1)):
            for _ in range(times):
                self.assertEqual(get(server.address, path)[0], 200)
        _, _, body = get(server.metrics, "/metrics")
        found = samples(body.decode())
        for action, times in (("badge", 2), ("value", 3), ("svg", 1), ("png", 0)):
            self.assertEqual(found['tolvexap_requests_total{action="%s"}' % action], times, action)


class LogIpTest(ServerCase):
    def hits_and_records(self, options=(), env_form=None):
        env = dict(os.environ)
        env.pop("TOLVEXAP_LOG_IP", None)
        if env_form is not None:
            env["TOLVEXAP_LOG_IP"] = env_form
        server = self.start(options, env)
        for path in ("/png?1", "/badge?2", "/dmy?3", "/text?4", "/svg?1"):
            self.assertEqual(get(server.address, path)[0], 200, path)
        names, texts = self.data.logs()
        self.assertEqual(len(names), 1)
        return names[0], log_records(texts)

    def check_form(self, ip, **start):
        name, records = self.hits_and_records(**start)
        lines = expected_lines(ip, AGENT)
        check_records(self, records, [(1, "000000001", lines), (2, "000000001", lines), (3, "000000001", lines),
                                      (1, "000000002", lines)])
        # The tool reads every form as a well-formed record.
        month = name[2:8]
        for command in ("check", "summary"):
            run = subprocess.run([ARGS.ctl, "--data-dir", self.data.path, "log", command, "--month", month],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, command + ": " + run.stdout + run.stderr)
            if command == "summary":
                self.assertIn("%s: 4 records" % name, run.stdout)

    def test_full_is_the_default(self):
        self.check_form("127.0.0.1")

    def test_truncated_keeps_the_network(self):
        self.check_form("127.0.0.0", options=["--log-ip", "truncated"])

    def test_none_keeps_nothing(self):
        self.check_form("-", options=["--log-ip", "none"])

    def test_the_environment_sets_it_and_the_option_wins(self):
        self.check_form("127.0.0.0", env_form="truncated")
        self.check_form("127.0.0.1", options=["--log-ip", "full"], env_form="none")

    def test_a_bad_form_is_refused_at_start(self):
        data = DataDir()
        self.addCleanup(data.remove)
        env = dict(os.environ)
        for options, env_form, said in (
                (["--log-ip", "partial"], None, "--log-ip: expected full, truncated or none"),
                (["--log-ip", ""], None, "--log-ip: expected full, truncated or none"),
                ([], "partial", 'TOLVEXAP_LOG_IP "partial": expected full, truncated or none; not starting')):
            with self.subTest(options=options, env=env_form):
                env.pop("TOLVEXAP_LOG_IP", None)
                if env_form:
                    env["TOLVEXAP_LOG_IP"] = env_form
                run = subprocess.run([ARGS.server, "--listen", "127.0.0.1:0", "--data-dir", data.path, *options],
                                     capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, "")
                lines = run.stderr.splitlines()
                self.assertTrue(lines and lines[0].endswith(" error tolvexap: " + said), run.stderr)
        self.assertEqual(sorted(os.listdir(data.path)), ["cntfile", "dummy.png"])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--server", "--ctl", "--beacon"):
        parser.add_argument(name, required=True)
    parser.add_argument("--redis-server", default=shutil.which("redis-server") or "")
    ARGS, rest = parser.parse_known_args()
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
