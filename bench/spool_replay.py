#!/usr/bin/env python3
"""The spool replayed by the operator's tool into a local redis-server
(appendonly, appendfsync everysec), beside redis-benchmark calling the
store's counting script on the same server: entries per second, and their
ratio. Also status and drop over the same spool, and the tool's peak memory
(max RSS) for each, against a run over a spool of a few entries.

  bench/spool_replay.py --ctl build/release/src/hosts/ctl/tolvexapctl [--entries 400000]

Reports figures only; asserts nothing."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import redis_server  # noqa: E402

SCRIPT_FILE = os.path.join(REPO, "src", "store", "redisscripts.h")
PREFIX = "bench"


def header():
    return b"TVXSPOOL1 " + os.urandom(16).hex().encode() + b" " + b"%020d" % int(time.time()) + b"\n"


def entry(producer, sequence, number, logged):
    month, head, tail = (b"", b"", b"")
    if logged:
        month = time.strftime("%Y%m").encode()
        head = time.strftime("%Y/%m/%d %H:%M:%S ").encode() + b"%d/" % number
        tail = b"\nIP = 127.0.0.1\nAGENT = Mozilla/5.0 (X11; Linux x86_64)\n\n"
    payload = struct.pack("<BIQQ", 1, number, sequence, int(time.time()))
    for part in (producer, month, head, tail):
        payload += struct.pack("<I", len(part)) + part
    return b"TVXE" + struct.pack("<II", len(payload), zlib.crc32(payload)) + payload


def write_spool(path, entries, logged_every, producer=b"bench"):
    """Entries of 64 producers in turn, each its sequence in order."""
    with open(path, "wb") as f:
        f.write(header())
        chunk = []
        for i in range(entries):
            chunk.append(entry(b"%s-%d" % (producer, i % 64), i // 64 + 1, i % 256, logged_every and i % logged_every == 0))
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


def peak_kib(pid):
    """VmHWM of a running process, KiB; 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_tool(argv):
    """(seconds, exit status, stdout+stderr, peak memory in KiB) of one run,
    the peak read from /proc while it runs (its own, not its parent's)."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
        peak = 0
        while process.poll() is None:
            peak = max(peak, peak_kib(process.pid))
            time.sleep(0.005)
        seconds = time.monotonic() - start
        out.seek(0)
        output = out.read().decode(errors="replace")
    return seconds, process.returncode, output, peak


def count_script():
    with open(SCRIPT_FILE) as f:
        return re.search(r'kCountScript = R"lua\((.*?)\)lua"', f.read(), re.S).group(1)


def redis_benchmark(binary, port, sha, requests, pipeline, clients):
    tag = "{%s}:" % PREFIX
    argv = [binary, "-h", "127.0.0.1", "-p", str(port), "-c", str(clients), "-P", str(pipeline), "-n",
            str(requests), "-r", "1000000000", "--csv", "EVALSHA", sha, "2", tag + "counters", tag + "producers",
            "__rand_int__", "__rand_int__", str(int(time.time())), "1", "2"]
    text = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    found = re.search(r'"([\d.]+)"' + r',"([\d.]+)"' * 6 + r"\s*$", text)
    return float(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ctl", required=True, help="the tolvexapctl to measure (an optimised build)")
    parser.add_argument("--entries", type=int, default=400000)
    parser.add_argument("--logged-every", type=int, default=2, help="one entry in N a logged hit (0: none)")
    parser.add_argument("--redis-server", default=shutil.which("redis-server") or "redis-server")
    parser.add_argument("--redis-benchmark", default=shutil.which("redis-benchmark") or "redis-benchmark")
    parser.add_argument("--root", default=os.path.join(REPO, "build"), help="where the spools are written")
    args = parser.parse_args()

    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    work = tempfile.mkdtemp(prefix="tolvexap-spool-bench-", dir=args.root)
    redis = redis_server.RedisServer(args.redis_server, fsync="everysec", parent=work)
    try:
        data = os.path.join(work, "data")
        small = os.path.join(work, "small")
        os.makedirs(data)
        os.makedirs(small)
        spool = os.path.join(data, "spool")
        write_spool(spool, args.entries, args.logged_every)
        write_spool(os.path.join(small, "spool"), 10, args.logged_every, b"small")
        size = os.path.getsize(spool)
        print("spool: %d entries, %.1f MiB" % (args.entries, size / 1048576.0))
        store = redis.url(prefix=PREFIX)

        def tool(directory, *words):
            return run_tool([args.ctl, "--data-dir", directory, "--store", store, *words])

        rows = []
        for name, words in (("status", ["spool", "status"]), ("replay", ["spool", "replay"])):
            _, _, _, small_rss = tool(small, *words)
            seconds, status, output, rss = tool(data, *words)
            if status != 0:
                print("%s failed (%d):\n%s" % (name, status, output))
                return 1
            rows.append((name, seconds, args.entries / seconds, rss, small_rss))
            if name == "replay":
                print(output.strip())
        # Drop, over spools written again.
        write_spool(spool, args.entries, args.logged_every, b"again")
        write_spool(os.path.join(small, "spool"), 10, args.logged_every, b"small-again")
        _, _, _, small_rss = tool(small, "spool", "drop", "--yes")
        seconds, status, output, rss = tool(data, "spool", "drop", "--yes")
        rows.append(("drop", seconds, args.entries / seconds, rss, small_rss))

        with redis.client() as client:
            counted = sum(int(client.command("HGET", "{%s}:counters" % PREFIX, str(n)) or 0) for n in range(256))
            sha = client.command("SCRIPT", "LOAD", count_script())
        print("counted in the store: %d of %d" % (counted, args.entries))
        reference = {}
        for label, pipeline, clients in (("redis-benchmark -c 1 -P 500", 500, 1),
                                         ("redis-benchmark -c 50", 1, 50)):
            reference[label] = redis_benchmark(args.redis_benchmark, redis.port, sha, max(args.entries, 200000),
                                               pipeline, clients)
        print()
        print("%-10s %9s %14s %12s %16s" % ("command", "seconds", "entries/s", "peak KiB", "10-entry peak KiB"))
        for name, seconds, rate, rss, small_rss in rows:
            print("%-10s %9.2f %14.0f %12d %16d" % (name, seconds, rate, rss, small_rss))
        replay_rate = rows[1][2]
        for label, rate in reference.items():
            if rate:
                print("%-30s %10.0f calls/s   replay / it: %.2f" % (label, rate, replay_rate / rate))
    finally:
        redis.remove()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
