"""A real redis-server for the Python tests: on a free loopback port (and,
if asked, a Unix socket), with its own temporary directory and append-only
file, never the machine's own. It can be SIGKILLed and started again on the
same directory and port, and is stopped with a bounded wait. RedisClient
speaks RESP over a socket: enough for the tests' own commands."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

READY_WAIT = 30
STOP_WAIT = 20


class RedisError(Exception):
    """An error reply: the server's own text."""


class RedisClient:
    """One connection; command(...) sends one command and returns its reply:
    bytes, int, None, a list, or "OK"-like status text as str. An error
    reply raises RedisError."""

    def __init__(self, port=None, unix_socket=None, user=None, password=None, timeout=10):
        if unix_socket:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            try:
                self.sock.connect(unix_socket)
            except BaseException:
                self.sock.close()
                raise
        else:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.reader = self.sock.makefile("rb")
        try:
            if password is not None:
                self.command("AUTH", *([user] if user else []), password)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.reader.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def encode(args):
        parts = [b"*%d\r\n" % len(args)]
        for arg in args:
            if isinstance(arg, str):
                arg = arg.encode()
            elif isinstance(arg, int):
                arg = str(arg).encode()
            parts.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
        return b"".join(parts)

    def command(self, *args):
        self.sock.sendall(self.encode(args))
        return self.reply()

    def reply(self):
        line = self.reader.readline()
        if not line.endswith(b"\r\n"):
            raise ConnectionError("the connection closed inside a reply")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RedisError(rest.decode(errors="replace"))
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            if size < 0:
                return None
            data = self.reader.read(size + 2)
            if len(data) != size + 2:
                raise ConnectionError("the connection closed inside a reply")
            return data[:-2]
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self.reply() for _ in range(size)]
        raise ConnectionError("not a RESP reply: %r" % line)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """redis-server with --appendonly yes, the given appendfsync (always or
    everysec), no snapshots. password: the default user's; users: extra
    ACL users as {name: password}, allowed everything. unix_socket: also
    listen on a socket in the temp directory, open to every local user
    (httpd's children run as another one). prefix: what runs it (taskset)."""

    def __init__(self, binary="redis-server", fsync="always", password=None, users=None, unix_socket=False,
                 parent=None, prefix=()):
        if fsync not in ("always", "everysec"):
            raise ValueError("appendfsync: always or everysec")
        self.binary = binary
        self.prefix = list(prefix)
        self.fsync = fsync
        self.password = password
        self.users = dict(users or {})
        self.dir = tempfile.mkdtemp(prefix="tolvexap-redis-", dir=parent)
        os.chmod(self.dir, 0o755)
        self.unix_socket = os.path.join(self.dir, "redis.sock") if unix_socket else None
        self.log = os.path.join(self.dir, "redis.log")
        self.conf = os.path.join(self.dir, "redis.conf")
        self.port = None
        self.process = None
        try:
            for _ in range(3):
                self.port = free_port()
                if self.start():
                    return
            raise RuntimeError("redis-server did not start:\n" + self.log_tail())
        except BaseException:
            self.remove()
            raise

    def write_conf(self):
        lines = ["bind 127.0.0.1", "port %d" % self.port, 'dir "%s"' % self.dir, 'logfile "%s"' % self.log,
                 "daemonize no", "appendonly yes", "appendfsync " + self.fsync, 'save ""',
                 "protected-mode no"]
        if self.unix_socket:
            lines += ['unixsocket "%s"' % self.unix_socket, "unixsocketperm 777"]
        if self.password is not None:
            lines.append("requirepass " + self.password)
        for name, password in self.users.items():
            lines.append("user %s on >%s ~* &* +@all" % (name, password))
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        """Starts it on self.port and the directory's append-only file; True
        once it answers PING (the file loaded), False when it exited."""
        self.write_conf()
        self.process = subprocess.Popen([*self.prefix, self.binary, self.conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        deadline = time.monotonic() + READY_WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                return False
            try:
                with self.client(timeout=2) as c:
                    if c.command("PING") == "PONG":
                        return True
            except (OSError, RedisError):
                pass  # not listening yet, or still loading its file
            time.sleep(0.02)
        self.kill()
        raise RuntimeError("redis-server did not answer PING:\n" + self.log_tail())

    def client(self, timeout=10, unix=False):
        return RedisClient(None if unix else self.port, self.unix_socket if unix else None,
                           password=self.password, timeout=timeout)

    def url(self, prefix=None, user=None, unix=False, options=""):
        """The store address of this server for the hosts."""
        query = [f"prefix={prefix}"] if prefix else []
        if options:
            query.append(options)
        tail = ("?" + "&".join(query)) if query else ""
        if unix:
            return f"redis+unix://{self.unix_socket}{tail}"
        return f"redis://{user + '@' if user else ''}127.0.0.1:{self.port}{tail}"

    def kill(self):
        """SIGKILL, as a crash: nothing is flushed that was not already."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.process = None

    def restart(self):
        """Killed if still running, then started on the same directory and
        port; the port may take a moment to come free."""
        self.kill()
        deadline = time.monotonic() + READY_WAIT
        while not self.start():
            if time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start again:\n" + self.log_tail())
            time.sleep(0.1)

    def stop(self):
        """SIGTERM and a bounded wait, SIGKILL after it; the exit status (None
        when it had to be killed)."""
        if self.process is None:
            return 0
        process, status = self.process, None
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            pass
        self.process = process
        self.kill()
        return status

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def log_tail(self, lines=30):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""
