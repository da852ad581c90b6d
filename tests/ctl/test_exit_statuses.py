#!/usr/bin/env python3
"""The exit statuses of tolvexap-server and tolvexapctl, one table for both:
each status the README's table lists, brought about for real in a temp data
directory and checked on the program that gives it. Cases that need another
user run only as root.

    test_exit_statuses.py --server BIN --ctl BIN
"""

import argparse
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tolvexap_server import TolvexapServer  # noqa: E402

ARGS = None
RUN_WAIT = 60


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_nobody():
    nobody = pwd.getpwnam("nobody")
    os.setgid(nobody.pw_gid)
    os.setgroups([])
    os.setuid(nobody.pw_uid)


class ExitStatusTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolvexap-exit-")
        # nobody must reach the cases' files.
        os.chmod(self.top, 0o755)
        self.data = os.path.join(self.top, "data")
        os.mkdir(self.data, 0o700)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.top, name)

    def write(self, name, text, mode=0o600):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)
        return self.path(name)

    def run_program(self, argv, stdout=subprocess.PIPE, user=None):
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=RUN_WAIT, preexec_fn=as_nobody if user == "nobody" else None)

    def ctl(self, *args, data=None, **kw):
        return self.run_program([ARGS.ctl, "--data-dir", data or self.data, *args], **kw)

    def server(self, *args, data=None, **kw):
        return self.run_program([ARGS.server, "--listen", "127.0.0.1:0", "--data-dir", data or self.data, *args],
                                **kw)

    def expect(self, status, done, what):
        self.assertEqual(done.returncode, status,
                         f"{what}: {done.returncode}\n{(done.stderr or b'').decode(errors='replace')}")

    def test_the_tool(self):
        export = self.ctl("export").stdout.decode()
        good = self.write("good.csv", export)
        bad = self.write("bad.csv", export.replace("\n7,0\n", "\n7,x\n"))
        closed = f"redis://127.0.0.1:{closed_port()}/0"
        empty = self.write("empty-pass", "")
        two = self.write("two-pass", "one\ntwo\n")
        self.ctl("set", "3", "1")
        with open(os.path.join(self.data, "a_202611.log"), "wb") as log:
            log.write(b"2026/11/02 10:00:00 3/000000001\nIP = 192.0.2.1\n\n")
        os.chmod(os.path.join(self.data, "a_202611.log"), 0o600)
        exists = self.write("exists.log", "x")
        not_a_dir = self.write("not-a-dir", "x")
        redis_args = ("--store", f"redis://127.0.0.1:{closed_port()}/0")
        # status, what, the run
        cases = [
            (0, "list", lambda: self.ctl("list")),
            (0, "--help", lambda: self.ctl("--help")),
            (0, "import of an export", lambda: self.ctl("import", good)),
            (1, "check of a counter file others may read", lambda: (
                os.chmod(os.path.join(self.data, "cntfile"), 0o644), self.ctl("check"))[1]),
            (1, "repair without a terminal", lambda: (self.plant_odd_slot(), self.ctl("repair"))[1]),
            (1, "spool drop without --yes", lambda: (self.plant_spool(), self.ctl("spool", "drop"))[1]),
            (2, "an unknown option", lambda: self.ctl("--frobnicate", "list")),
            (2, "a bad counter number", lambda: self.ctl("get", "256")),
            (2, "a malformed store address", lambda: self.ctl("--store", "gopher://x", "list")),
            (2, "an empty password file", lambda: self.ctl(*redis_args, "--store-password-file", empty, "list")),
            (2, "a password file of two lines",
             lambda: self.ctl(*redis_args, "--store-password-file", two, "list")),
            (65, "a malformed import", lambda: self.ctl("import", bad)),
            (66, "a missing import file", lambda: self.ctl("import", self.path("absent.csv"))),
            (66, "a missing data directory", lambda: self.ctl("list", data=self.path("absent"))),
            (66, "a file for the data directory", lambda: self.ctl("list", data=not_a_dir)),
            (66, "a missing password file",
             lambda: self.ctl(*redis_args, "--store-password-file", self.path("absent-pass"), "list")),
            (66, "a month without a log", lambda: self.ctl("log", "export", "--month", "203001")),
            (69, "a Redis store away", lambda: self.ctl("--store", closed, "--wait", "0.2", "list")),
            (73, "an export onto a file there",
             lambda: self.ctl("log", "export", "--month", "202611", "-o", exists)),
            (75, "a replay lock held past --wait", self.drop_while_replay_lock_held),
        ]
        full = open("/dev/full", "w")
        self.addCleanup(full.close)
        cases.append((74, "standard output full", lambda: self.ctl("list", "--all", stdout=full)))
        if os.geteuid() == 0:
            cases.append((77, "a user who does not own the data directory",
                          lambda: self.ctl("list", user="nobody")))
        for status, what, run in cases:
            with self.subTest(what):
                self.expect(status, run(), what)

    def plant_odd_slot(self):
        path = os.path.join(self.data, "cntfile")
        with open(path, "r+b") as f:
            f.seek(5 * 16)
            f.write(b"  12abc\0")
        os.chmod(path, 0o600)

    def plant_spool(self):
        with open(os.path.join(self.data, "spool"), "wb") as f:
            f.write(b"not an entry")

    def drop_while_replay_lock_held(self):
        self.plant_spool()
        with open(os.path.join(self.data, "spool.replay"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            return self.ctl("--wait", "0.2", "spool", "drop", "--yes")

    def test_the_server(self):
        shutil.copyfile(os.devnull, os.path.join(self.data, "dummy.png"))
        empty = self.write("empty-pass", "")
        absent = self.path("absent-pass")
        redis = ("--store", f"redis://127.0.0.1:{closed_port()}/0")
        not_a_dir = self.write("not-a-dir", "x")
        lock_dir = self.path("lock-dir")
        os.mkdir(lock_dir, 0o700)
        os.mkdir(os.path.join(lock_dir, "TExclusiveLockMutex"))
        cases = [
            (0, "stopped by SIGTERM", self.stopped_by_sigterm),
            (0, "--help", lambda: self.server("--help")),
            (2, "an unknown option", lambda: self.server("--frobnicate")),
            (2, "a malformed store address", lambda: self.server("--store", "gopher://x")),
            (2, "an empty password file", lambda: self.server(*redis, "--store-password-file", empty)),
            (66, "a missing data directory", lambda: self.server(data=self.path("absent"))),
            (66, "a file for the data directory", lambda: self.server(data=not_a_dir)),
            (66, "a missing password file", lambda: self.server(*redis, "--store-password-file", absent)),
            (69, "an address in use", self.listen_on_a_busy_port),
            (73, "a lock file that cannot be used", lambda: self.server(data=lock_dir)),
        ]
        if os.geteuid() == 0:
            # root's 0755 directory: nobody may not write it.
            shared = self.path("shared")
            os.mkdir(shared, 0o755)
            cases.append((77, "a data directory the user may not write",
                          lambda: self.server(data=shared, user="nobody")))
        for status, what, run in cases:
            with self.subTest(what):
                self.expect(status, run(), what)

    def stopped_by_sigterm(self):
        server = TolvexapServer(ARGS.server, self.data)
        server.process.send_signal(signal.SIGTERM)
        server.process.wait(timeout=RUN_WAIT)
        done = subprocess.CompletedProcess(server.process.args, server.process.returncode, b"",
                                           server.errors().encode())
        server.close()
        return done

    def listen_on_a_busy_port(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            return self.run_program([ARGS.server, "--listen", f"127.0.0.1:{port}", "--data-dir", self.data])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--ctl", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
