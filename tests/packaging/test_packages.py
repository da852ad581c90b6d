#!/usr/bin/env python3
"""The Debian packages on this machine, from install to purge.

Installs tolvexap-common, libapache2-mod-tolvexap and tolvexap-server with
apt-get (services are not started: policy-rc.d says no), counts through a
private httpd that includes the installed mods-enabled files, runs the
installed server the way its unit does with a notify socket of its own,
then removes and purges the packages and checks what each step leaves.
Needs root; skipped (77) without it, without dpkg-buildpackage, or when the
machine already has any of it installed. Takes the packages from
--packages, building them there with scripts/package.sh when they are
missing or older than the sources.

    test_packages.py --source DIR --packages DIR [--httpd /usr/sbin/apache2]
"""

import argparse
import fcntl
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SKIP = 77
PACKAGES = ("tolvexap-common", "libapache2-mod-tolvexap", "tolvexap-server")
DATA_DIR = "/var/lib/tolvexap"
UNIT = "/lib/systemd/system/tolvexap-server.service"
POLICY = "/usr/sbin/policy-rc.d"
BEACON = "/usr/share/tolvexap/dummy.png"
# What the README says purging keeps in the data directory.
KEPT_BY_PURGE = re.compile(r"cntfile|a_\d{6}\.log")
# Where the packages put files; compared before and after, to leave the
# machine as it was.
WATCHED = ("/etc", "/lib/systemd", "/usr/bin", "/usr/lib/apache2", "/usr/lib/tmpfiles.d", "/usr/share/man/man1",
           "/usr/share/doc", "/usr/share/tolvexap", "/var/lib/apache2", "/var/lib/dpkg/info", "/var/lib/systemd")


def run(*command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Other builds on the machine may be installing too: wait for the lock.
    return run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *args, env=env)


def installed(package):
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package, check=False)
    return result.returncode == 0 and result.stdout.startswith("ii")


def package_state(package):
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package, check=False)
    return result.stdout.strip() if result.returncode == 0 else "unknown"


def files_named_like_us():
    found = set()
    for top in WATCHED:
        for directory, _, names in os.walk(top):
            found.update(os.path.join(directory, n) for n in names if "tolvexap" in n)
            if "tolvexap" in os.path.basename(directory):
                found.add(directory)
    return found


def newest_source_mtime(source):
    newest = 0.0
    for top in ("CMakeLists.txt", "cmake", "data", "debian", "packaging", "scripts/package.sh", "src"):
        path = os.path.join(source, top)
        if os.path.isfile(path):
            newest = max(newest, os.path.getmtime(path))
        for directory, _, names in os.walk(path):
            for name in names:
                newest = max(newest, os.path.getmtime(os.path.join(directory, name)))
    return newest


def package_files(folder):
    """The three .deb files in folder, or None when one is missing."""
    found = {}
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            match = re.fullmatch(r"([a-z0-9-]+)_[^_]+_(amd64|all|[a-z0-9]+)\.deb", name)
            if match and match.group(1) in PACKAGES:
                found[match.group(1)] = os.path.join(folder, name)
    return [found[p] for p in PACKAGES] if len(found) == len(PACKAGES) else None


def why_not_here():
    if os.geteuid() != 0:
        return "needs root (it installs packages)"
    for tool in ("dpkg-buildpackage", "apt-get", "a2query", "systemd-analyze", "lintian"):
        if shutil.which(tool) is None:
            return f"{tool} not found (scripts/setup.sh installs it)"
    if os.path.exists(POLICY) and run(POLICY, "apache2", "restart", check=False).returncode != 101:
        return f"{POLICY} lets services start; installing would start Apache and the server"
    if not os.path.exists(ARGS.httpd):
        return f"{ARGS.httpd} not found"
    for package in PACKAGES:
        if package_state(package) not in ("unknown", "un"):
            return f"{package} is on this machine ({package_state(package)}); the test would disturb it"
    for path in (DATA_DIR, "/etc/tolvexap"):
        if os.path.lexists(path):
            return f"{path} exists; the test would disturb it"
    if run("dpkg-statoverride", "--list", DATA_DIR, check=False).returncode == 0:
        return f"dpkg-statoverride has an entry for {DATA_DIR}"
    return None


def slot(number):
    with open(os.path.join(DATA_DIR, "cntfile"), "rb") as f:
        image = f.read()
    digits = re.match(rb"\d*", image[number * 16:number * 16 + 16]).group()
    return int(digits) if digits else 0


def log_records():
    records = []
    for name in sorted(os.listdir(DATA_DIR)):
        if re.fullmatch(r"a_\d{6}\.log", name):
            with open(os.path.join(DATA_DIR, name), "rb") as f:
                text = f.read()
            records += [r for r in text.split(b"\n\n") if r]
    return records


class PackagedHttpd:
    """A private httpd on loopback whose configuration includes the
    installed mods-enabled/tolvexap.load and .conf, counting in the
    packages' data directory (no TOLVEXAP_DATA_DIR)."""

    def __init__(self, fixture):
        class Packaged(fixture.Httpd):
            def install_module(self, source):
                return None

            def choose_ports(self):
                self.port = fixture.free_port()

            def listen_ports(self):
                return (self.port,)

            def env(self):
                env = super().env()
                del env["TOLVEXAP_DATA_DIR"]
                return env

            def write_conf(self):
                mods = self.modules_dir
                with open(self.conf, "w") as f:
                    f.write(f"""
ServerRoot "{self.root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile "{self.root}/run/httpd.pid"
DefaultRuntimeDir "{self.root}/run"
ErrorLog "{self.error_log}"
LogLevel notice
User www-data
Group www-data
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authz_core_module {mods}/mod_authz_core.so
Include /etc/apache2/mods-enabled/tolvexap.load
Include /etc/apache2/mods-enabled/tolvexap.conf
""")

        self.httpd = Packaged("event", ARGS.httpd, "/usr/lib/apache2/modules", None)

    def __enter__(self):
        self.httpd.start()
        return self.httpd

    def __exit__(self, kind, value, trace):
        self.httpd.stop()
        if kind is not None:
            print(self.httpd.log_tail())
        self.httpd.remove()


class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket at a
    path the unit's user may send to."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="tolvexap-notify-")
        os.chmod(self.directory, 0o755)
        self.path = os.path.join(self.directory, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o777)

    def receive(self, timeout=20):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.socket.close()
        shutil.rmtree(self.directory, ignore_errors=True)


class PackagesTest(unittest.TestCase):
    def setUp(self):
        self.before = files_named_like_us()
        self.debs = self.packages()
        if not os.path.exists(POLICY):
            # As scripts/setup.sh does: installing must start no service.
            with open(POLICY, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(POLICY, 0o755)
            self.addCleanup(os.remove, POLICY)
        self.addCleanup(self.leave_machine_as_found)

    def packages(self):
        debs = package_files(ARGS.packages)
        if debs is None or min(os.path.getmtime(d) for d in debs) < newest_source_mtime(ARGS.source):
            print(f"building the packages into {ARGS.packages}", flush=True)
            run(os.path.join(ARGS.source, "scripts", "package.sh"), ARGS.packages)
            debs = package_files(ARGS.packages)
        self.assertIsNotNone(debs, f"scripts/package.sh left no packages in {ARGS.packages}")
        return debs

    def leave_machine_as_found(self):
        present = [p for p in PACKAGES if package_state(p) not in ("unknown", "un")]
        if present:
            apt_get("purge", *present)
        run("dpkg-statoverride", "--remove", DATA_DIR, check=False)
        # Purging keeps the counters and logs; these are the test's own.
        shutil.rmtree(DATA_DIR, ignore_errors=True)

    def test_install_count_remove_purge(self):
        self.install()
        self.check_data_directory_ownership()
        self.check_apache_counts()
        self.check_server_as_the_unit_runs_it()
        self.check_tool()
        self.check_unit()
        self.remove_and_check()
        self.purge_and_check()

    # -- the steps --

    def install(self):
        apt_get("install", *[os.path.abspath(d) for d in self.debs])
        for package in PACKAGES:
            self.assertTrue(installed(package), package)
        query = run("a2query", "-m", "tolvexap", check=False)
        self.assertEqual(query.returncode, 0, query.stdout + query.stderr)
        self.assertIn("enabled", query.stdout)
        with open("/etc/apache2/mods-enabled/tolvexap.load") as f:
            self.assertIn("/usr/lib/apache2/modules/mod_tolvexap.so", f.read())
        # Configured again, as on an upgrade, it leaves a module the
        # administrator disabled disabled.
        run("a2dismod", "-q", "tolvexap")
        run("dpkg-reconfigure", "-fnoninteractive", "libapache2-mod-tolvexap")
        self.assertEqual(run("a2query", "-m", "tolvexap", check=False).returncode, 32)
        run("a2enmod", "-q", "tolvexap")

    def check_data_directory_ownership(self):
        www = pwd.getpwnam("www-data")

        def owner_and_mode(path):
            info = os.lstat(path)
            return info.st_uid, info.st_gid, info.st_mode & 0o7777

        self.assertEqual(owner_and_mode(DATA_DIR), (www.pw_uid, www.pw_gid, 0o750))
        beacon = os.path.join(DATA_DIR, "dummy.png")
        self.assertEqual(owner_and_mode(beacon)[:2], (www.pw_uid, www.pw_gid))
        with open(beacon, "rb") as copy, open(BEACON, "rb") as packaged:
            self.assertEqual(copy.read(), packaged.read())

        # An owner and mode the administrator chose stay when the package
        # is configured again, as on an upgrade; without them, its own.
        run("dpkg-statoverride", "--add", "--update", "www-data", "www-data", "0770", DATA_DIR)
        run("dpkg-reconfigure", "-fnoninteractive", "tolvexap-common")
        self.assertEqual(owner_and_mode(DATA_DIR), (www.pw_uid, www.pw_gid, 0o770))
        run("dpkg-statoverride", "--remove", DATA_DIR)
        run("dpkg-reconfigure", "-fnoninteractive", "tolvexap-common")
        self.assertEqual(owner_and_mode(DATA_DIR), (www.pw_uid, www.pw_gid, 0o750))

    def check_apache_counts(self):
        with PackagedHttpd(ARGS.fixture) as httpd:
            self.assertEqual(httpd.request("/counter/text?7")[2], b"000000000")  # makes the file
            self.assertEqual(httpd.request("/counter/text?7")[2], b"000000001")
            status, headers, _ = httpd.request("/counter/png?7")
            self.assertEqual((status, headers.get("content-type")), (200, "image/png"))
            status, _, body = httpd.request("/counter/dmy?7")
            with open(BEACON, "rb") as f:
                self.assertEqual((status, body), (200, f.read()))
        self.assertEqual(slot(7), 3)
        self.assertEqual(len(log_records()), 2)

    def check_server_as_the_unit_runs_it(self):
        unit = self.unit_settings()
        command = shlex.split(unit["ExecStart"])
        user = pwd.getpwnam(unit["User"])
        notify = NotifySocket()
        self.addCleanup(notify.close)
        # The unit's command, on a free port: the command line wins over
        # the configuration file's listen.
        process = subprocess.Popen(
            command + ["--listen", "127.0.0.1:0"], user=user.pw_uid, group=user.pw_gid, extra_groups=[],
            env={"PATH": "/usr/bin:/bin", "LANG": "C", "NOTIFY_SOCKET": notify.path},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            ready = notify.receive()
            self.assertIsNotNone(ready, "no datagram on NOTIFY_SOCKET")
            match = re.fullmatch(r"READY=1\nSTATUS=listening on http://127\.0\.0\.1:(\d+)", ready)
            self.assertIsNotNone(match, ready)
            port = int(match.group(1))
            # server.conf mounts it at /counter and names the data directory
            status, _, body = ARGS.fixture.request(port, "/counter/text?7")
            self.assertEqual((status, body), (200, b"000000004"))
            process.send_signal(signal.SIGTERM)
            self.assertEqual(notify.receive(), "STOPPING=1")
            _, errors = process.communicate(timeout=20)
            self.assertEqual(process.returncode, 0, errors)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(slot(7), 4)

    def check_tool(self):
        usage = run("tolvexapctl", "--help").stdout
        commands = usage[usage.find("Subcommands:"):] if "Subcommands:" in usage else ""
        if not re.search(r"^\s+get(\s|$)", commands, re.M):
            print("tolvexapctl has no get command in this build: not run", flush=True)
        else:
            result = run("tolvexapctl", "get", "7")
            self.assertRegex(result.stdout, r"(^|\D)0*4(\D|$)")
        # Run as root or not, every file stays the directory owner's
        www = pwd.getpwnam("www-data").pw_uid
        for name in os.listdir(DATA_DIR):
            self.assertEqual(os.lstat(os.path.join(DATA_DIR, name)).st_uid, www, name)

    def check_unit(self):
        verify = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        security = run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
        match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
        self.assertIsNotNone(match, security.stdout + security.stderr)
        self.assertLessEqual(float(match.group(1)), 2.0, security.stdout)

    def remove_and_check(self):
        kept = self.data_files()
        apt_get("remove", *PACKAGES)
        for package in PACKAGES:
            self.assertEqual(package_state(package), "rc", package)
        # The counters and logs are untouched, the module disabled.
        self.assertEqual(self.data_files(), kept)
        self.assertNotEqual(run("a2query", "-m", "tolvexap", check=False).returncode, 0)
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/tolvexap.load"))
        self.assertFalse(os.path.exists("/usr/bin/tolvexap-server"))

    def purge_and_check(self):
        counters = self.data_files()["cntfile"]
        apt_get("purge", *PACKAGES)
        for package in PACKAGES:
            self.assertIn(package_state(package), ("unknown", "un"), package)
        left = self.data_files()
        self.assertTrue(all(KEPT_BY_PURGE.fullmatch(name) for name in left), sorted(left))
        self.assertTrue(any(name.startswith("a_") for name in left), sorted(left))
        self.assertEqual(left["cntfile"], counters)
        self.assertEqual(files_named_like_us() - {DATA_DIR}, self.before - {DATA_DIR})

    # -- helpers --

    def unit_settings(self):
        settings = {}
        with open(UNIT) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if value and key in ("ExecStart", "User", "Type"):
                    settings[key] = value
        self.assertEqual(settings.get("Type"), "notify")
        return settings

    def data_files(self):
        contents = {}
        for name in os.listdir(DATA_DIR):
            with open(os.path.join(DATA_DIR, name), "rb") as f:
                contents[name] = f.read()
        return contents


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the checkout the packages come from")
    parser.add_argument("--packages", required=True, help="where scripts/package.sh puts them")
    parser.add_argument("--httpd", default="/usr/sbin/apache2")
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.join(ARGS.source, "tests", "support"))
    import apache_fixture
    ARGS.fixture = apache_fixture
    # Two runs at once would install and purge under each other: the
    # second waits, then finds the machine as the first left it.
    if os.geteuid() == 0:
        guard = open("/run/lock/tolvexap-packaging-test", "w")
        fcntl.flock(guard, fcntl.LOCK_EX)
    missing = why_not_here()
    if missing:
        print(f"skipped: {missing}")
        return SKIP
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
