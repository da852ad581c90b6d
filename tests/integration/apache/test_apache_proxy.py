#!/usr/bin/env python3
"""Pages of other origins and a proxy in front, inside a real httpd.

The configuration lines the README gives for mod_headers (the CORS field,
for one origin and for a list of them) and for mod_remoteip (the client
named by X-Forwarded-For) are appended to the private httpd's own, and
each is checked to be in the README word for word.

    test_apache_proxy.py --httpd H --modules-dir DIR --module mod_tolvexap.so --readme README.md
"""

import http.client
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from apache_fixture import parse_httpd_args, AGENT, Httpd, missing_prerequisite, run_tests  # noqa: E402

ARGS = None
LOG_TAIL = ""

ORIGIN = "https://www.example.org"
# As the README gives them: one origin for /counter; a list, echoed with
# Vary, tried here under /listed.
ONE_ORIGIN = ['Header always set Access-Control-Allow-Origin "https://www.example.org"']
ORIGIN_LIST = [
    r'SetEnvIf Origin "^https://(www\.example\.org|blog\.example\.org)$" TOLVEXAP_ORIGIN=$0',
    'Header always set Access-Control-Allow-Origin "%{TOLVEXAP_ORIGIN}e" env=TOLVEXAP_ORIGIN',
    "Header always merge Vary Origin",
]
REMOTE_IP = ["RemoteIPHeader X-Forwarded-For", "RemoteIPTrustedProxy 127.0.0.1"]
MODULES = ("mod_headers.so", "mod_remoteip.so", "mod_setenvif.so")


class ProxiedHttpd(Httpd):
    """The fixture's httpd with the README's lines for CORS and mod_remoteip."""

    def __init__(self):
        super().__init__("event", ARGS.httpd, ARGS.modules_dir, ARGS.module)

    def write_conf(self):
        super().write_conf()
        mods = self.modules_dir
        lines = [
            f"LoadModule headers_module {mods}/mod_headers.so",
            f"LoadModule remoteip_module {mods}/mod_remoteip.so",
            "<IfModule !setenvif_module>",
            f"    LoadModule setenvif_module {mods}/mod_setenvif.so",
            "</IfModule>",
            *REMOTE_IP,
            "<Location /counter>",
            *("    " + line for line in ONE_ORIGIN),
            "</Location>",
            "<Location /listed>",
            "    SetHandler tolvexap-handler",
            *("    " + line for line in ORIGIN_LIST),
            "</Location>",
        ]
        with open(self.conf, "a") as f:
            f.write("\n".join(lines) + "\n")


def request_from(source, port, path, headers):
    """One GET from the loopback address source: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"User-Agent": AGENT, **headers})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


class ApacheProxyTest(unittest.TestCase):
    httpd = None

    @classmethod
    def setUpClass(cls):
        cls.httpd = ProxiedHttpd()
        cls.httpd.start()

    @classmethod
    def tearDownClass(cls):
        cls.httpd.stop()
        global LOG_TAIL
        LOG_TAIL = cls.httpd.log_tail()
        cls.httpd.remove()

    def setUp(self):
        self.httpd.reset_data()

    def test_the_readme_gives_these_lines(self):
        with open(ARGS.readme) as f:
            readme = [line.strip() for line in f]
        for line in ONE_ORIGIN + ORIGIN_LIST + REMOTE_IP:
            self.assertTrue(line in readme, f"the README lacks the line: {line}")

    def test_one_origin_may_read_every_answer(self):
        for path in ("/counter/text?1", "/counter/png?1", "/counter/dmy?1", "/counter/info"):
            for origin in ({"Origin": ORIGIN}, {"Origin": "https://evil.example"}, {}):
                with self.subTest(path=path, origin=origin):
                    status, headers, _ = self.httpd.request(path, headers=origin)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get("access-control-allow-origin"), ORIGIN)
        self.assertEqual(self.httpd.counter(1), 8)  # the first hit made the file

    def test_a_listed_origin_is_echoed_and_answers_vary(self):
        cases = [
            ({"Origin": ORIGIN}, ORIGIN),
            ({"Origin": "https://blog.example.org"}, "https://blog.example.org"),
            ({"Origin": "https://evil.example"}, None),
            ({"Origin": "https://www.example.org.evil.example"}, None),
            ({}, None),
        ]
        for headers, allowed in cases:
            with self.subTest(headers=headers):
                status, answer, body = self.httpd.request("/listed/text?2", headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(len(body), 9)
                self.assertEqual(answer.get("access-control-allow-origin"), allowed)
                self.assertEqual(answer.get("vary"), "Origin")

    def test_the_trusted_proxy_names_the_client_in_the_log(self):
        cases = [
            ("127.0.0.1", {}, "127.0.0.1"),
            ("127.0.0.1", {"X-Forwarded-For": "203.0.113.7"}, "203.0.113.7"),
            ("127.0.0.1", {"X-Forwarded-For": "198.51.100.1, 203.0.113.7"}, "203.0.113.7"),
            ("127.0.0.1", {"X-Forwarded-For": "2001:db8::7"}, "2001:db8::7"),
            # As the README warns: a trusted proxy's private addresses are not taken
            ("127.0.0.1", {"X-Forwarded-For": "10.0.0.5"}, "127.0.0.1"),
            # A peer that is no trusted proxy is its own client
            ("127.0.0.2", {"X-Forwarded-For": "203.0.113.7"}, "127.0.0.2"),
        ]
        for number, (source, headers, _) in enumerate(cases):
            status, _, _ = request_from(source, self.httpd.port, f"/counter/png?{number}", headers)
            self.assertEqual(status, 200)
        records = self.httpd.log_records()
        self.assertEqual(len(records), len(cases))
        for (_, lines), (source, headers, client) in zip(records, cases):
            with self.subTest(source=source, headers=headers):
                self.assertEqual(lines[1:], [f"IP = {client}".encode(), b"AGENT = " + AGENT.encode()])


def main():
    global ARGS
    ARGS, rest = parse_httpd_args(__doc__, ["--readme"])
    missing = missing_prerequisite((ARGS.httpd, ARGS.module, ARGS.readme,
                                    os.path.join(ARGS.modules_dir, "mod_mpm_event.so"),
                                    *(os.path.join(ARGS.modules_dir, m) for m in MODULES)))
    return run_tests(missing, rest, lambda: "--- httpd's logs ---\n" + LOG_TAIL)


if __name__ == "__main__":
    sys.exit(main())
