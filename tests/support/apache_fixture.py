"""A private Apache httpd with mod_tolvexap.so, for the black-box tests.

Writes its own configuration on free loopback ports, copies the module,
makes a data directory the children can write, and reads back what the
counter wrote. The tests that start one must always stop it.
"""

import argparse
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE

SLOT_SIZE = 16
SLOT_COUNT = 256
FILE_SIZE = SLOT_SIZE * SLOT_COUNT
TIME_LINE = re.compile(rb"^(\d{4})/(\d{2})/\d{2} \d{2}:\d{2}:\d{2} (-?\d+)/(\d{9})$")
AGENT = "tolvexap-apache-test/1.0"
BEACON = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3  # any bytes: sent unchanged


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, path, method="GET", headers=None, body=None, timeout=30):
    """One request on a connection of its own: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        sent = {"User-Agent": AGENT}
        sent.update(headers or {})
        conn.request(method, path, body=body, headers=sent)
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def wait_until(predicate, timeout=15.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def stop_process_group(process, timeout=20):
    """SIGTERM, a bounded wait, then SIGKILL for whatever is left of the
    process's own group; returns its exit status (0 after a clean stop)."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)  # stragglers of its group only
    except ProcessLookupError:
        pass
    return process.wait()


class Httpd:
    """One private httpd: config, data directory, module copy, logs.

    Subclasses with a configuration of their own override write_conf, and
    choose_ports and listen_ports when they listen on other ports."""

    def __init__(self, mpm, httpd, modules_dir, module, parent=None):
        self.mpm = mpm
        self.httpd = httpd
        self.modules_dir = modules_dir
        self.root = tempfile.mkdtemp(prefix="tolvexap-apache-", dir=parent)
        # httpd's children run as www-data and must reach the data directory.
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.module = os.path.join(self.root, "modules", "mod_tolvexap.so")
        self.conf = os.path.join(self.root, "httpd.conf")
        self.error_log = os.path.join(self.root, "logs", "error.log")
        self.access_log = os.path.join(self.root, "logs", "access.log")
        for sub in ("data", "modules", "logs", "run", "htdocs/counter"):
            os.makedirs(os.path.join(self.root, sub), mode=0o755)
        self.user = None
        if os.geteuid() == 0:
            # httpd refuses to run its children as root.
            self.user = pwd.getpwnam("www-data")
            os.chown(self.data, self.user.pw_uid, self.user.pw_gid)
        self.install_module(module)
        self.process = None

    def install_module(self, source):
        """Puts a copy at the configured path as a new file, as an install would."""
        staging = self.module + ".new"
        shutil.copyfile(source, staging)
        os.chmod(staging, 0o755)
        os.replace(staging, self.module)
        return os.stat(self.module).st_ino

    def write_conf(self):
        mods = self.modules_dir
        user = f"User {self.user.pw_name}\nGroup #{self.user.pw_gid}\n" if self.user else ""
        if self.mpm == "prefork":
            mpm = ("LoadModule mpm_prefork_module {m}/mod_mpm_prefork.so\n"
                   "StartServers 4\nMinSpareServers 4\nMaxSpareServers 8\n"
                   "MaxRequestWorkers 32\nMaxConnectionsPerChild 0\n").format(m=mods)
        else:
            mpm = ("LoadModule mpm_event_module {m}/mod_mpm_event.so\n"
                   "StartServers 2\nThreadsPerChild 16\nMaxRequestWorkers 64\n"
                   "MinSpareThreads 16\nMaxSpareThreads 64\n").format(m=mods)
        info = ""
        self.has_info = os.path.exists(os.path.join(mods, "mod_info.so"))
        if self.has_info:
            info = (f"LoadModule info_module {mods}/mod_info.so\n"
                    "<Location /server-info>\n    SetHandler server-info\n</Location>\n")
        text = f"""
ServerRoot "{self.root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
Listen 127.0.0.1:{self.vhost_port}
PidFile "{self.root}/run/httpd.pid"
DefaultRuntimeDir "{self.root}/run"
ErrorLog "{self.error_log}"
LogLevel notice
{user}{mpm}
<IfModule !log_config_module>
    LoadModule log_config_module {mods}/mod_log_config.so
</IfModule>
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule _tolvexap_module "{self.module}"
{info}
# The child's pid shows which process served a request.
LogFormat "%P %U" served
CustomLog "{self.access_log}" served

# A real directory named like the location: httpd leaves path_info empty.
DocumentRoot "{self.root}/htdocs"
<Location /counter>
    SetHandler tolvexap-handler
</Location>

# The handler at a virtual host's root, with host names looked up.
<VirtualHost 127.0.0.1:{self.vhost_port}>
    HostnameLookups On
    <Location />
        SetHandler tolvexap-handler
    </Location>
</VirtualHost>

# Seen only if the record's name field reads tolvexapache_module.
<IfModule tolvexapache_module>
    Define TOLVEXAP_NAME_FIELD
</IfModule>
"""
        with open(self.conf, "w") as f:
            f.write(text)

    def env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "LANG": "C"}
        env["TOLVEXAP_DATA_DIR"] = self.data
        return env

    def run_httpd(self, *args):
        return subprocess.run([self.httpd, "-f", self.conf, *args], env=self.env(),
                              capture_output=True, text=True, timeout=60)

    def choose_ports(self):
        self.port, self.vhost_port = free_port(), free_port()

    def listen_ports(self):
        return (self.port, self.vhost_port)

    def start(self, prefix=()):
        """Starts httpd in a process group of its own; prefix runs it (taskset)."""
        for _ in range(3):
            self.choose_ports()
            self.write_conf()
            out = open(os.path.join(self.root, "logs", "stdout.log"), "wb")
            self.process = subprocess.Popen([*prefix, self.httpd, "-f", self.conf, "-DFOREGROUND"],
                                            env=self.env(), stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)
            out.close()
            if wait_until(lambda: self.process.poll() is not None or self.ready(), 20):
                if self.process.poll() is None:
                    return
            self.stop()  # a port taken meanwhile: try two fresh ones
        raise RuntimeError("httpd did not start:\n" + self.log_tail())

    def ready(self):
        for port in self.listen_ports():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    pass
            except OSError:
                return False
        return True

    def stop(self):
        if self.process is None:
            return
        stop_process_group(self.process)
        self.process = None

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def log_tail(self, lines=40):
        text = ""
        for path in (os.path.join(self.root, "logs", "stdout.log"), self.error_log):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += "".join(f.readlines()[-lines:])
        return text

    def read_error_log(self):
        with open(self.error_log, errors="replace") as f:
            return f.read()

    # -- processes of this httpd --

    def pids(self):
        """The parent and its children."""
        parent = self.process.pid
        found = [parent]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                found.append(int(entry))
        return found

    def mapped_inodes(self):
        """Inodes of mod_tolvexap.so mapped in any of our processes."""
        inodes = set()
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/maps") as f:
                    for line in f:
                        parts = line.split()
                        if len(parts) >= 6 and parts[5].endswith("/mod_tolvexap.so"):
                            inodes.add(int(parts[4]))
            except OSError:
                pass
        return inodes

    # -- HTTP --

    def request(self, path, method="GET", headers=None, body=None, port=None):
        return request(port or self.port, path, method, headers, body)

    # -- data directory --

    def reset_data(self, beacon=True):
        for name in os.listdir(self.data):
            os.remove(os.path.join(self.data, name))
        if beacon:
            path = os.path.join(self.data, "dummy.png")
            with open(path, "wb") as f:
                f.write(BEACON)
            os.chmod(path, 0o644)

    def counter_file(self):
        with open(os.path.join(self.data, "cntfile"), "rb") as f:
            return f.read()

    def counter(self, number):
        """A slot read like atol: leading digits, 0 when none."""
        try:
            image = self.counter_file()
        except FileNotFoundError:
            return None
        digits = re.match(rb"\d*", image[number * SLOT_SIZE:number * SLOT_SIZE + SLOT_SIZE]).group()
        return int(digits) if digits else 0

    def log_records(self):
        """(file name, [lines]) per record, over every month's log."""
        records = []
        for name in sorted(os.listdir(self.data)):
            if not re.fullmatch(r"a_\d{6}\.log", name):
                continue
            with open(os.path.join(self.data, name), "rb") as f:
                text = f.read()
            assert text.endswith(b"\n\n"), f"{name} ends inside a record"
            for record in text[:-2].split(b"\n\n"):
                records.append((name, record.split(b"\n")))
        return records


def missing_prerequisite(paths):
    """Why the tests cannot run here, or None."""
    for path in paths:
        if not os.path.exists(path):
            return f"{path} not found"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("www-data")
        except KeyError:
            return "running as root without a www-data user"
    return None


def parse_httpd_args(doc, extra=()):
    """The options of a script that runs a private httpd (--httpd,
    --modules-dir, --module, and the extra ones, all required): (args, the
    rest for unittest)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    for name in ("--httpd", "--modules-dir", "--module", *extra):
        parser.add_argument(name, required=True)
    return parser.parse_known_args()


def run_tests(missing, argv_rest, logs):
    """Runs the calling script's unittest cases: SKIP when a prerequisite is
    missing, 1 after printing logs() when a test failed, else 0."""
    if missing:
        print(f"skipped: {missing}")
        return SKIP
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *argv_rest], exit=False)
    if program.result.wasSuccessful():
        return 0
    print(logs())
    return 1
