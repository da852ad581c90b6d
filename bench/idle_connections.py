#!/usr/bin/env python3
"""Opens N keep-alive connections to a loopback server, makes one request on
each so the server has really served it, then holds them idle.

Prints "ready N" once all are open and answered, and on SIGTERM (or after
--hold seconds) prints "alive M": how many the server still kept open.
Standard library only; loopback only; every wait is bounded.
"""
import argparse
import resource
import signal
import socket
import sys
import time


def read_response(sock, deadline):
    """Reads one response with a Content-Length body; False on failure."""
    data = b""
    while b"\r\n\r\n" not in data:
        if time.monotonic() > deadline:
            return False
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        if time.monotonic() > deadline:
            return False
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return True


def still_open(sock):
    sock.setblocking(False)  # a socket with a timeout would wait in recv
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--path", default="/info")
    parser.add_argument("--hold", type=float, default=30.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n" % args.path).encode()
    deadline = time.monotonic() + 60.0
    conns = []
    for _ in range(args.count):
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=10.0)
        sock.sendall(request)
        if not read_response(sock, deadline):
            print("failed after %d connections" % len(conns), flush=True)
            return 1
        conns.append(sock)
    print("ready %d" % len(conns), flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    end = time.monotonic() + args.hold
    while not stop and time.monotonic() < end:
        time.sleep(0.1)
    print("alive %d" % sum(1 for sock in conns if still_open(sock)), flush=True)
    for sock in conns:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
