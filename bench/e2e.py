#!/usr/bin/env python3
"""End-to-end benchmark: the counting ceiling in-process, then the embedded
server, private httpds with our module and a reference nginx, all on
127.0.0.1, driven by wrk over keep-alive. Builds nothing.

    bench/e2e.py [--build DIR] [options]        run; writes the raw results as JSON, prints the report
    bench/e2e.py --report RUN.json              prints a run's report again
    bench/e2e.py --compare OLD.json NEW.json    both tables and new/old per row

The programs it starts come from DIR/bench/e2e_paths.json, which CMake
writes when it configures DIR. Run as root (httpd's children switch to
www-data) and only while no test suite runs: the servers use the real lock
name. Standard library only.
"""

import argparse
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import string
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import apache_fixture as fixture  # noqa: E402  (the tests' private httpd)
import redis_server  # noqa: E402  (the tests' private redis-server)

FORMAT = 1
ACTIONS = ("text", "png", "svg", "bmp", "dmy", "info")
APACHE_WORKERS = 256  # every worker exists from the start, whatever the split into children
PATH_KEYS = ("tolvexap_bench", "tolvexap_server", "apache_module", "httpd", "httpd_modules_dir",
             "wrk", "nginx", "taskset", "redis_server", "redis_benchmark")
REDIS_ACTIONS = ("text", "png")  # a count, and a count with its record
REDIS_PREFIX = "bench"
SCRIPT_FILE = os.path.join(REPO, "src", "counter", "redisscripts.h")


def note(text):
    print("e2e: " + text, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


def fill(template, **values):
    with open(os.path.join(HERE, "templates", template)) as f:
        return string.Template(f.read()).substitute(values)


def cpu_list(cpus):
    """[0, 1, 2, 5] as taskset's "0-2,5"."""
    spans = []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in spans)


def vm_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read()


def duration_ms(text):
    """wrk's 812.00us, 1.20ms, 2.00s, 1.00m as milliseconds."""
    for unit, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3), ("m", 6e4), ("h", 3.6e6)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return float(text)


def parse_wrk(text):
    def number(pattern):
        found = re.search(pattern, text, re.M)
        return found.group(1) if found else None

    row = {"requests": None, "rps": None, "ok_rps": None, "p50_ms": None, "p99_ms": None}
    requests, rps = number(r"^\s*(\d+) requests in"), number(r"^Requests/sec:\s+([\d.]+)")
    non2xx = number(r"Non-2xx or 3xx responses:\s*(\d+)")
    row["non2xx"] = int(non2xx) if non2xx else 0
    found = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    counts = [int(v) for v in found.groups()] if found else [0, 0, 0, 0]
    row["socket_errors"] = dict(zip(("connect", "read", "write", "timeout"), counts))
    row["errors"] = sum(counts)
    if requests is not None and rps is not None:
        row["requests"], row["rps"] = int(requests), float(rps)
        # A refusal costs less than an answer: the ratios use the 2xx share.
        row["ok_rps"] = row["rps"] * (row["requests"] - row["non2xx"]) / row["requests"] if row["requests"] else 0.0
    for percent in ("50", "99"):
        value = number(r"^\s*%s%%\s+(\S+)" % percent)
        row["p%s_ms" % percent] = duration_ms(value) if value else None
    return row


def parse_redis_benchmark(text):
    """redis-benchmark --csv: the figures that end its one line of results
    (the command's own text before them may hold line breaks)."""
    row = {"requests": None, "rps": None, "ok_rps": None, "p50_ms": None, "p99_ms": None, "non2xx": 0,
           "errors": 0}
    # rps, avg, min, p50, p95, p99, max, as its header names them
    found = re.search(r'"([\d.]+)"' + r',"([\d.]+)"' * 6 + r"\s*$", text)
    if found:
        row["rps"] = row["ok_rps"] = float(found.group(1))
        row["p50_ms"], row["p99_ms"] = float(found.group(4)), float(found.group(6))
    return row


def count_script():
    """The Lua text of the store's counting script, as the hosts load it."""
    with open(SCRIPT_FILE) as f:
        found = re.search(r'kCountScript = R"lua\((.*?)\)lua"', f.read(), re.S)
    if not found:
        raise Failure("no kCountScript in " + SCRIPT_FILE)
    return found.group(1)


class BenchHttpd(fixture.Httpd):
    """The tests' private httpd with the benchmark's configuration: one port,
    the event MPM split into children of threads_per_child, a static /text."""

    def __init__(self, label, threads_per_child, paths, parent, beacon, store=None):
        super().__init__("event", paths["httpd"], paths["httpd_modules_dir"], paths["apache_module"], parent)
        self.label = label
        self.store = store  # TOLVEXAP_STORE of its environment; None: the file store
        self.threads_per_child = threads_per_child
        self.children = max(1, APACHE_WORKERS // threads_per_child)
        # No directory named like the location: httpd maps /counter/... as on a plain host.
        os.rmdir(os.path.join(self.root, "htdocs", "counter"))
        # The same 9 bytes as nginx's: what httpd itself serves at most.
        static = os.path.join(self.root, "htdocs", "text")
        with open(static, "w") as f:
            f.write("000000001")
        os.chmod(static, 0o644)
        shutil.copyfile(beacon, os.path.join(self.data, "dummy.png"))
        os.chmod(os.path.join(self.data, "dummy.png"), 0o644)

    def choose_ports(self):
        self.port = fixture.free_port()

    def listen_ports(self):
        return (self.port,)

    def env(self):
        env = super().env()
        if self.store:
            env["TOLVEXAP_STORE"] = self.store
        return env

    def write_conf(self):
        user = "User %s\nGroup #%d" % (self.user.pw_name, self.user.pw_gid) if self.user else ""
        with open(self.conf, "w") as f:
            f.write(fill("httpd.conf.in", root=self.root, port=self.port, user=user,
                         modules_dir=self.modules_dir, module=self.module, children=self.children,
                         threads_per_child=self.threads_per_child,
                         workers=self.children * self.threads_per_child))


class Run:
    """One benchmark run: everything it starts is stopped by close()."""

    def __init__(self, args, paths):
        self.args = args
        self.paths = paths
        self.stops = []  # (what, how to stop it), newest last; close() stops them all
        self.notes = []
        cpus = sorted(os.sched_getaffinity(0))
        self.pinned = len(cpus) >= 4 and bool(paths["taskset"])
        if self.pinned:
            half = len(cpus) // 2
            self.server_cpus, self.client_cpus = cpus[:half], cpus[half:]
        else:
            self.server_cpus = self.client_cpus = cpus
        self.cores = len(cpus)
        self.server_threads, self.client_threads = len(self.server_cpus), len(self.client_cpus)
        build = paths["build_dir"] or args.build
        # The checkout's file system, not /tmp (often tmpfs, which flatters file operations).
        self.work = os.path.join(build, "bench-e2e.%s.%d" % (time.strftime("%Y%m%d-%H%M%S"), os.getpid()))
        os.makedirs(self.work)
        os.chmod(self.work, 0o755)
        self.embedded = None
        self.embedded_port = None
        self.httpds = []
        self.nginx_port = None
        self.rss_load_kib = 0
        self.redis_cpus = self.store_host_cpus = []  # set by the Redis rows

    def warn(self, text):
        self.notes.append(text)
        note(text)

    def pin(self, cpus):
        return [self.paths["taskset"], "-c", cpu_list(cpus)] if self.pinned else []

    def spawn(self, argv, stdout, stderr=None, env=None):
        """Starts argv in a process group of its own, stopped by close()."""
        out = open(stdout, "wb")
        err = open(stderr, "wb") if stderr else subprocess.STDOUT
        try:
            process = subprocess.Popen(argv, stdout=out, stderr=err, env=env, start_new_session=True)
        finally:
            out.close()
            if stderr:
                err.close()
        self.stops.append((process, lambda: fixture.stop_process_group(process)))
        return process

    def finish(self, what):
        """Stops one thing started here before the run ends; its status."""
        self.stops = [entry for entry in self.stops if entry[0] is not what]
        return fixture.stop_process_group(what)

    def close(self):
        while self.stops:
            _, stop = self.stops.pop()
            try:
                stop()
            except Exception as error:  # the rest must still be stopped
                note("while stopping: %s" % error)
        if self.args.keep:
            note("kept " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    # -- 1. The counting ceiling, in-process, on the servers' cores --

    def ceiling(self):
        figures = dict.fromkeys(("update_threads", "update_processes", "update_log", "inproc_text",
                                 "inproc_png"))
        if self.args.min_time <= 0:
            return figures, None
        micro = os.path.join(self.work, "micro")
        os.makedirs(micro)
        out = os.path.join(self.work, "ceiling.json")
        argv = self.pin(self.server_cpus) + [
            self.paths["tolvexap_bench"],
            "--benchmark_filter=^(UpdateCounter/(all_cores|processes)|UpdateCounterAndLog/all_cores"
            "|Request/(text|png)/all_cores)",
            "--benchmark_min_time=%g" % self.args.min_time, "--benchmark_out=" + out,
            "--benchmark_out_format=json"]
        # Its own process group too: the forking benchmark's children go with it.
        err_path = os.path.join(self.work, "ceiling.err")
        process = self.spawn(argv, os.devnull, err_path, env=dict(os.environ, TOLVEXAP_BENCH_ROOT=micro))
        fixture.wait_until(lambda: process.poll() is not None, 600, step=0.2)
        if self.finish(process) != 0:
            with open(err_path, errors="replace") as f:
                raise Failure("tolvexap-bench failed:\n" + f.read())
        with open(out) as f:
            report = json.load(f)

        def rate(prefix, key="items_per_second"):
            return next((r[key] for r in report["benchmarks"] if r["name"].startswith(prefix) and key in r), None)

        figures.update(update_threads=rate("UpdateCounter/all_cores"),
                       update_processes=rate("UpdateCounter/processes", "updates_per_second"),
                       # a count with its record as the file store makes it; older builds had only the two calls
                       update_log=rate("UpdateCounterAndLog/all_cores"),
                       inproc_text=rate("Request/text/all_cores"), inproc_png=rate("Request/png/all_cores"))
        return figures, report.get("context", {}).get("data_fs")

    # -- 2. The servers --

    def beacon(self):
        shipped = os.path.join(self.paths["source_dir"] or REPO, "data", "dummy.png")
        if os.path.isfile(shipped):
            return shipped
        self.warn("no %s: /dmy sends a stand-in image" % shipped)
        path = os.path.join(self.work, "dummy.png")
        with open(path, "wb") as f:
            f.write(fixture.BEACON)
        return path

    def launch_embedded(self, name, beacon, cpus, options=()):
        """A tolvexap-server in WORK/name on cpus: (process, port)."""
        root = os.path.join(self.work, name)
        data = os.path.join(root, "data")
        os.makedirs(data)
        shutil.copyfile(beacon, os.path.join(data, "dummy.png"))
        stdout = os.path.join(root, "stdout")
        process = self.spawn(self.pin(cpus) + [
            self.paths["tolvexap_server"], "--listen", "127.0.0.1:0", "--data-dir", data,
            "--threads", str(len(cpus)), *options], stdout, os.path.join(root, "stderr"))
        port = []

        def listening():
            with open(stdout, errors="replace") as f:
                found = re.search(r"http://127\.0\.0\.1:(\d+)", f.read())
            if found:
                port.append(int(found.group(1)))
            return found is not None or process.poll() is not None

        fixture.wait_until(listening, 10)
        if not port:
            with open(os.path.join(root, "stderr"), errors="replace") as f:
                raise Failure("tolvexap-server did not start:\n" + f.read())
        return process, port[0]

    def start_embedded(self, beacon):
        self.embedded, self.embedded_port = self.launch_embedded("embedded", beacon, self.server_cpus)

    def httpd_missing(self):
        httpd, module, modules = (self.paths[k] for k in ("httpd", "apache_module", "httpd_modules_dir"))
        if httpd and module and modules:
            return fixture.missing_prerequisite([httpd, module, os.path.join(modules, "mod_mpm_event.so")])
        return "no httpd, its modules directory or mod_tolvexap.so in the paths file"

    def launch_httpd(self, label, threads, beacon, cpus, store=None):
        """A BenchHttpd started on cpus, None when it did not start."""
        httpd = BenchHttpd(label, threads, self.paths, self.work, beacon, store)
        self.stops.append((httpd, httpd.stop))
        try:
            httpd.start(self.pin(cpus))
        except RuntimeError as error:
            self.warn("%s did not start; skipping it\n%s" % (label, error))
            return None
        return httpd

    def start_httpds(self, beacon):
        missing = self.httpd_missing()
        if missing:
            self.warn("skipping httpd: " + missing)
            return
        for threads in self.args.apache_threads:
            label = "apache" if threads == 16 else "apache-t%d" % threads
            httpd = self.launch_httpd(label, threads, beacon, self.server_cpus)
            if httpd is not None:
                self.httpds.append(httpd)

    def start_nginx(self):
        if not self.paths["nginx"]:
            self.warn("no nginx in the paths file: skipping the reference")
            return
        root = os.path.join(self.work, "nginx")
        for sub in ("htdocs", "tmp"):
            os.makedirs(os.path.join(root, sub))
        with open(os.path.join(root, "htdocs", "text"), "w") as f:
            f.write("000000001")
        # A counter PNG from whichever of our servers runs.
        if self.embedded_port:
            png_url = "http://127.0.0.1:%d/png?255" % self.embedded_port
        elif self.httpds:
            png_url = "http://127.0.0.1:%d/counter/png?255" % self.httpds[0].port
        else:
            png_url = None
        try:
            if png_url:
                with open(os.path.join(root, "htdocs", "png"), "wb") as f:
                    f.write(fetch(png_url))
        except OSError as error:
            self.warn("could not fetch a counter PNG for nginx: %s" % error)
        # Its workers run as nobody.
        for top, dirs, files in os.walk(root):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o755)
            for name in files:
                os.chmod(os.path.join(top, name), 0o644)
        os.chmod(root, 0o755)
        for _ in range(3):
            port = fixture.free_port()
            conf = os.path.join(root, "nginx.conf")
            with open(conf, "w") as f:
                f.write(fill("nginx.conf.in", root=root, port=port, workers=self.server_threads))
            process = self.spawn(self.pin(self.server_cpus) + [
                self.paths["nginx"], "-p", root, "-c", conf, "-e", os.path.join(root, "error.log")],
                os.path.join(root, "stdout"))
            if fixture.wait_until(lambda: process.poll() is not None or port_open(port), 10) \
                    and process.poll() is None:
                self.nginx_port = port
                return
            self.finish(process)  # a port taken meanwhile: try another
        self.warn("nginx did not start; skipping it")

    # -- 3. Load --

    def run_wrk(self, server, path, url, conc, store="file"):
        threads = min(conc, self.client_threads)
        out = os.path.join(self.work, "wrk-%s-%s-%s-%d.txt" % (server, store, re.sub(r"[^a-z]", "", path), conc))
        argv = self.pin(self.client_cpus) + [self.paths["wrk"], "-t%d" % threads, "-c%d" % conc,
                                             "-d%ds" % self.args.duration, "--timeout", "5s", "--latency", url]
        process = self.spawn(argv, out)
        deadline = time.monotonic() + self.args.duration + 30
        while process.poll() is None and time.monotonic() < deadline:
            if server == "embedded" and store == "file":
                self.rss_load_kib = max(self.rss_load_kib, vm_rss_kib(self.embedded.pid))
            time.sleep(0.2)
        status = self.finish(process)
        with open(out, errors="replace") as f:
            text = f.read()
        row = {"server": server, "path": path, "conc": conc, "url": url, "store": store}
        row.update(parse_wrk(text))
        row["wrk_exit"] = status
        row["wrk_output"] = text
        if row["rps"] is None:
            self.warn("wrk gave no figures for %s %s c=%d:\n%s" % (server, path, conc, text.strip()))
        else:
            note("%-10s %-14s c=%-4d %9.0f 2xx/s  p99 %.3f ms  non-2xx %d  errors %d%s"
                 % (server, path, conc, row["ok_rps"], row["p99_ms"] or 0, row["non2xx"], row["errors"],
                    "" if store == "file" else "  (" + store + ")"))
        return row

    # -- 4. Through Redis: the hosts, and redis-benchmark calling the script itself --

    def redis_rows(self, beacon):
        args = self.args
        actions = [a for a in REDIS_ACTIONS if a in args.actions]
        if not args.redis_fsync or not actions:
            return []
        missing = [name for name in ("redis_server", "redis_benchmark") if not os.access(self.paths[name], os.X_OK)]
        if missing:
            self.warn("skipping the Redis rows: no %s in the paths file" % " or ".join(missing))
            return []
        # redis-server runs one command at a time: a core of its own, the
        # hosts on the servers' others; redis-benchmark on wrk's.
        if self.pinned and len(self.server_cpus) > 1:
            self.redis_cpus, self.store_host_cpus = self.server_cpus[-1:], self.server_cpus[:-1]
        else:
            self.redis_cpus = self.store_host_cpus = self.server_cpus
        script = count_script()
        rows = []
        for fsync in args.redis_fsync:
            store = "redis-" + fsync
            redis = redis_server.RedisServer(self.paths["redis_server"], fsync=fsync, parent=self.work,
                                             prefix=self.pin(self.redis_cpus))
            self.stops.append((redis, redis.remove))
            with redis.client() as client:
                # A rewrite forks onto redis-server's one core, halving it
                # for seconds at a time: the rows measure the steady state.
                client.command("CONFIG", "SET", "auto-aof-rewrite-percentage", "0")
                sha = client.command("SCRIPT", "LOAD", script).decode()
            url = redis.url(REDIS_PREFIX)
            hosts, started = [], []
            if "embedded" in args.servers:
                process, port = self.launch_embedded("embedded-" + store, beacon, self.store_host_cpus,
                                                     ["--store", url])
                hosts.append(("embedded", "http://127.0.0.1:%d/" % port))
                started.append(lambda process=process: self.finish(process))
            if "apache" in args.servers and not self.httpd_missing():
                httpd = self.launch_httpd("apache", 16, beacon, self.store_host_cpus, store=url)
                if httpd is not None:
                    hosts.append(("apache", "http://127.0.0.1:%d/counter/" % httpd.port))
                    started.append(httpd.stop)
            for server, base in hosts:
                for action in actions:
                    answer = fetch(base + action + "?1")
                    if action == "text" and answer == b"000000000":
                        answer = fetch(base + action + "?1")  # the fresh store's first hit counts nothing
                    if action == "text" and (not re.fullmatch(rb"\d{9}", answer) or answer == b"000000000"):
                        self.warn("%s /text through %s answered %r" % (server, store, answer[:20]))
            for action in actions:
                for c in args.redis_concurrency:
                    for server, base in hosts:
                        rows.append(self.run_wrk(server, "/" + action, base + action + "?1", c, store))
                    rows.append(self.run_script_benchmark(redis, sha, action, c, store))
            for stop in started:
                stop()
            with redis.client() as client:
                info = client.command("INFO", "persistence").decode()
            size = re.search(r"aof_current_size:(\d+)", info)
            if size:
                note("%s: append-only file of %.0f MiB after its rows" % (store, int(size.group(1)) / 2 ** 20))
            self.stops = [entry for entry in self.stops if entry[0] is not redis]
            redis.remove()
        return rows

    def script_call(self, action):
        """EVALSHA's keys and arguments as a host sends them for /action?2
        from wrk (no agent, no referrer); redis-benchmark gives every call
        a random producer and sequence, so that almost none is skipped as a
        repeat."""
        tag = "{%s}:" % REDIS_PREFIX
        keys = [tag + "counters", tag + "producers"]
        argv = ["__rand_int__", "__rand_int__", str(int(time.time())), "1", "2", "0"]
        if action == "png":
            keys.append(tag + "log:" + time.strftime("%Y%m"))
            argv += [time.strftime("%Y/%m/%d %H:%M:%S 2/"), "\nIP = 127.0.0.1\n\n"]
        return [str(len(keys))] + keys + argv

    def run_script_benchmark(self, redis, sha, action, conc, store):
        """redis-benchmark calling the counting script at conc connections
        for about the run's duration: first a short run for its rate."""
        path = "/%s (script)" % action
        out = os.path.join(self.work, "redis-benchmark-%s-%s-%d.txt" % (store, action, conc))
        threads = min(conc, self.client_threads)
        row = None
        requests = 20000
        for attempt in ("rate", "run"):
            argv = self.pin(self.client_cpus) + [
                self.paths["redis_benchmark"], "-h", "127.0.0.1", "-p", str(redis.port), "-c", str(conc),
                "-n", str(requests), "--threads", str(threads), "-r", "1000000000", "--csv",
                "EVALSHA", sha] + self.script_call(action)
            with redis.client() as client:
                before = int(client.command("HGET", "{%s}:counters" % REDIS_PREFIX, "2") or 0)
            process = self.spawn(argv, out)
            fixture.wait_until(lambda: process.poll() is not None, self.args.duration * 3 + 30, step=0.1)
            status = self.finish(process)
            with open(out, errors="replace") as f:
                text = f.read()
            with redis.client() as client:
                after = int(client.command("HGET", "{%s}:counters" % REDIS_PREFIX, "2") or 0)
                # One producer per call: the hash would only grow.
                client.command("UNLINK", "{%s}:producers" % REDIS_PREFIX)
            row = {"server": "redis-benchmark", "path": path, "conc": conc, "url": "", "store": store}
            row.update(parse_redis_benchmark(text))
            row.update(requests=requests, applied=(after - before) / requests, bench_exit=status, bench_output=text)
            if row["rps"] is None:
                self.warn("redis-benchmark gave no figures for %s c=%d (%s):\n%s" % (path, conc, store, text[-500:]))
                return row
            requests = max(requests, int(row["rps"] * self.args.duration))
        note("%-10s %-14s c=%-4d %9.0f calls/s  p99 %.3f ms  applied %.3f  (%s)"
             % ("redis-bench", path, conc, row["rps"], row["p99_ms"] or 0, row["applied"], store))
        return row

    def hold_idle_connections(self):
        out = os.path.join(self.work, "idle.out")
        process = self.spawn(self.pin(self.client_cpus) + [
            sys.executable, os.path.join(HERE, "idle_connections.py"), "--port", str(self.embedded_port),
            "--count", str(self.args.idle), "--hold", "60"], out)

        def output():
            with open(out, errors="replace") as f:
                return f.read()

        fixture.wait_until(lambda: re.search(r"^(ready|failed)", output(), re.M) or process.poll() is not None, 60)
        if not re.search(r"^ready", output(), re.M):
            self.warn("could not hold %d connections: %s" % (self.args.idle, output().strip()[-200:]))
            self.finish(process)
            return 0, None
        time.sleep(1)
        rss = vm_rss_kib(self.embedded.pid)
        self.finish(process)
        alive = re.search(r"^alive (\d+)", output(), re.M)
        return rss, int(alive.group(1)) if alive else None

    def measure(self):
        args = self.args
        started = datetime.datetime.now().astimezone()
        load_start = os.getloadavg()
        ceiling, data_fs = self.ceiling()

        beacon = self.beacon()
        if "embedded" in args.servers:
            self.start_embedded(beacon)
        if "apache" in args.servers:
            self.start_httpds(beacon)
        if "nginx" in args.servers:
            self.start_nginx()

        # Warm every action once (the idle figure follows); a host that cannot count is reported now.
        counters = []
        if self.embedded_port:
            counters.append(("embedded", "http://127.0.0.1:%d/" % self.embedded_port))
        counters += [(h.label, "http://127.0.0.1:%d/counter/" % h.port) for h in self.httpds]
        for server, base in counters:
            for action in ACTIONS:
                try:
                    fetch(base + action + "?1")
                except OSError as error:
                    self.warn("%s /%s failed on warm-up: %s" % (server, action, error))
        rss_idle = vm_rss_kib(self.embedded.pid) if self.embedded_port else 0

        # Interleaved: at each concurrency, each path on every server, its static reference beside it, so
        # that the rows compared with each other were measured minutes apart at most.
        rows = []
        plan = []
        for c in args.concurrency:
            for action in args.actions:
                plan += [(server, "/" + action, base + action + "?1", c) for server, base in counters]
                if action == "text":
                    plan += [(h.label, "/text (static)", "http://127.0.0.1:%d/text" % h.port, c) for h in self.httpds]
                if self.nginx_port and action in ("text", "png"):
                    plan.append(("nginx", "/%s (static)" % action,
                                 "http://127.0.0.1:%d/%s" % (self.nginx_port, action), c))
        note("%d wrk runs of %d s" % (len(plan), args.duration))
        for server, path, url, c in plan:
            rows.append(self.run_wrk(server, path, url, c))

        rss_conns, alive = 0, None
        if self.embedded_port and args.idle > 0:
            rss_conns, alive = self.hold_idle_connections()
        if self.embedded is not None and self.embedded.poll() is not None:
            self.warn("the embedded server died during the run (status %s)" % self.embedded.returncode)
        rows += self.redis_rows(beacon)

        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")
        return {
            "format": FORMAT,
            "label": args.label or source_label(self.paths["source_dir"]),
            "started": started.isoformat(timespec="seconds"),
            "finished": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "machine": {"cores": self.cores, "cpu_model": model, "data_fs": data_fs,
                        "load_start": list(load_start), "load_end": list(os.getloadavg())},
            "setup": {"server_cpus": cpu_list(self.server_cpus), "client_cpus": cpu_list(self.client_cpus),
                      "pinned": self.pinned, "server_threads": self.server_threads,
                      "client_threads": self.client_threads, "duration_s": args.duration,
                      "concurrency": args.concurrency, "actions": args.actions,
                      "servers": [s for s, _ in counters] + (["nginx"] if self.nginx_port else []),
                      "apache": [{"label": h.label, "children": h.children, "threads_per_child": h.threads_per_child}
                                 for h in self.httpds],
                      "ceiling_min_time_s": args.min_time, "paths": self.paths,
                      "redis": {"fsync": args.redis_fsync, "concurrency": args.redis_concurrency,
                                "redis_cpus": cpu_list(self.redis_cpus), "host_cpus": cpu_list(self.store_host_cpus)}
                      if self.redis_cpus else None},
            "ceiling": ceiling,
            "rows": rows,
            "memory": {"idle_kib": rss_idle, "load_peak_kib": self.rss_load_kib,
                       "idle_conns_kib": rss_conns, "idle_count": args.idle, "idle_alive": alive},
            "notes": self.notes,
        }


def source_label(source_dir):
    """The build's commit, "+" when its tracked files differ from it."""
    if not source_dir:
        return "unknown"
    try:
        commit = subprocess.run(["git", "-C", source_dir, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", source_dir, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return (commit or "unknown") + ("+" if dirty else "")


# -- Reports, from the JSON alone --

def fmt(value, pattern):
    return "n/a" if value is None else pattern % value


def row_store(row):
    return row.get("store", "file")  # runs before the Redis rows have none


def row_key(row):
    """(server, path, conc); a Redis row's path names its store."""
    path = row["path"] if row_store(row) == "file" else "%s [%s]" % (row["path"], row_store(row))
    return (row["server"], path, row["conc"])


TABLE_LINE = "%-10s %-14s %5s %11s %9s %9s %9s %8s %7s"


def print_table(run):
    print(TABLE_LINE % ("server", "path", "conc", "requests/s", "2xx/s", "p50 ms", "p99 ms", "non-2xx", "errors"))
    for row in run["rows"]:
        if row_store(row) != "file":
            continue
        print(TABLE_LINE % (row["server"], row["path"], row["conc"], fmt(row["rps"], "%.0f"),
                            fmt(row["ok_rps"], "%.0f"), fmt(row["p50_ms"], "%.3f"), fmt(row["p99_ms"], "%.3f"),
                            row["non2xx"], row["errors"]))


def ratio_concurrency(run):
    concs = run["setup"]["concurrency"]
    return 64 if 64 in concs else max(concs)


def ratios(run):
    """(label, value, target or None) of the headline ratios and of what bounds them."""
    table = {row_key(row): row for row in run["rows"]}
    top = ratio_concurrency(run)
    ceiling = run["ceiling"]

    def ok(server, path):
        row = table.get((server, path, top))
        return row["ok_rps"] if row else None

    def ratio(a, b):
        return None if not a or not b else a / b

    apaches = [a["label"] for a in run["setup"].get("apache", [])]
    headline = [
        ("embedded /png / embedded /text", ratio(ok("embedded", "/png"), ok("embedded", "/text")), 0.5),
        ("embedded /text / nginx static text", ratio(ok("embedded", "/text"), ok("nginx", "/text (static)")), 0.8),
    ] + [("%s /text / its static text" % a, ratio(ok(a, "/text"), ok(a, "/text (static)")), 0.8) for a in apaches] + [
        ("embedded /text / counting ceiling", ratio(ok("embedded", "/text"), ceiling["update_threads"]), 0.8),
        ("embedded /png / its ceiling (update+log)", ratio(ok("embedded", "/png"), ceiling["update_log"]), 0.8),
        ("embedded /info / nginx static text", ratio(ok("embedded", "/info"), ok("nginx", "/text (static)")), 0.5),
    ] + [("%s /text / embedded /text" % a, ratio(ok(a, "/text"), ok("embedded", "/text")), 0.8) for a in apaches]
    bounds = [
        ("in-process /text / counting ceiling", ratio(ceiling["inproc_text"], ceiling["update_threads"]), None),
        ("embedded /text / in-process /text", ratio(ok("embedded", "/text"), ceiling["inproc_text"]), None),
        ("in-process /png / its ceiling", ratio(ceiling["inproc_png"], ceiling["update_log"]), None),
        ("embedded /png / in-process /png", ratio(ok("embedded", "/png"), ceiling["inproc_png"]), None),
    ]
    for a in apaches:
        bounds += [("%s /png / its /text" % a, ratio(ok(a, "/png"), ok(a, "/text")), None),
                   ("%s static text / embedded /text" % a, ratio(ok(a, "/text (static)"), ok("embedded", "/text")),
                    None)]
    return headline, bounds


REDIS_LINE = "%-15s %-15s %-15s %5s %9s %9s %9s %8s %7s %9s"


def redis_ceilings(run):
    """{(store, action, conc): redis-benchmark's row} of a run."""
    return {(row_store(r), r["path"].split()[0], r["conc"]): r for r in run["rows"]
            if r["server"] == "redis-benchmark"}


def redis_ratio(row, ceilings):
    ceiling = ceilings.get((row_store(row), row["path"].split()[0], row["conc"]))
    if row["server"] == "redis-benchmark" or not ceiling or not ceiling["rps"] or row["ok_rps"] is None:
        return None
    return row["ok_rps"] / ceiling["rps"]


def print_redis(run):
    """The Redis rows: each host's 2xx/s over redis-benchmark's calls of the
    counting script at the same concurrency, in the same redis-server."""
    rows = [r for r in run["rows"] if row_store(r) != "file"]
    if not rows:
        return
    redis = run["setup"].get("redis") or {}
    ceilings = redis_ceilings(run)
    print()
    print("Through Redis (redis-server on CPU %s, the hosts on CPUs %s, redis-benchmark on wrk's; "
          "/x (script): redis-benchmark calling the counting script, the ceiling of /x):"
          % (redis.get("redis_cpus", "?"), redis.get("host_cpus", "?")))
    print(REDIS_LINE % ("store", "server", "path", "conc", "2xx/s", "p50 ms", "p99 ms", "non-2xx", "errors",
                        "/ceiling"))
    for row in rows:
        print(REDIS_LINE % (row_store(row), row["server"], row["path"], row["conc"], fmt(row["ok_rps"], "%.0f"),
                            fmt(row["p50_ms"], "%.3f"), fmt(row["p99_ms"], "%.3f"), row["non2xx"], row["errors"],
                            fmt(redis_ratio(row, ceilings), "%.2f")))
    applied = [r["applied"] for r in rows if r["server"] == "redis-benchmark" and r.get("applied") is not None]
    if applied:
        print("redis-benchmark's calls that counted (the rest skipped as repeats): %.3f-%.3f"
              % (min(applied), max(applied)))
    table = {row_key(r): r for r in rows}
    for fsync in redis.get("fsync", []):
        store = "redis-" + fsync
        row = table.get(("embedded", "/text [%s]" % store, 64))
        value = redis_ratio(row, ceilings) if row else None
        print("  %-52s %8s   target >= 0.6: %s" % ("embedded /text / its ceiling at c=64 (%s)" % store,
                                                    fmt(value, "%.2f"),
                                                    "not measured" if value is None else
                                                    ("met" if value >= 0.6 else "MISSED")))
        for server in ("embedded", "apache"):
            at16 = [r for r in rows if r["server"] == server and row_store(r) == store and r["conc"] == 16
                    and r["p99_ms"] is not None]
            if at16:
                worst = max(at16, key=lambda r: r["p99_ms"])
                print("  %-52s %8.3f   target < 2 ms: %s (%s)"
                      % ("%s worst p99 at c=16 (%s), ms" % (server, store), worst["p99_ms"],
                         "met" if worst["p99_ms"] < 2 else "MISSED", worst["path"]))


def print_header(run):
    machine, setup, ceiling = run["machine"], run["setup"], run["ceiling"]
    print("Run %s, %s to %s" % (run["label"], run["started"], run["finished"]))
    print("Machine: %d cores (%s), data on %s, load average at start: %s, at end: %s"
          % (machine["cores"], machine["cpu_model"], machine["data_fs"] or "unknown",
             " ".join("%.2f" % v for v in machine["load_start"]), " ".join("%.2f" % v for v in machine["load_end"])))
    print("Servers on CPUs %s (%d threads/workers), wrk on CPUs %s%s; %d s per run, concurrency %s"
          % (setup["server_cpus"], setup["server_threads"], setup["client_cpus"],
             "" if setup["pinned"] else " (not pinned)", setup["duration_s"],
             " ".join(str(c) for c in setup["concurrency"])))
    for a in setup.get("apache", []):
        print("%s: event MPM, %d children x %d threads" % (a["label"], a["children"], a["threads_per_child"]))
    print("Counting ceiling, in-process on the servers' %d cores: UpdateCounter %s (threads), %s (processes);"
          " a count with its record %s"
          % (setup["server_threads"], fmt(ceiling["update_threads"], "%.0f/s"),
             fmt(ceiling["update_processes"], "%.0f/s"), fmt(ceiling["update_log"], "%.0f/s")))
    print("The actions themselves, in-process with no network, same cores: /text %s, /png %s"
          % (fmt(ceiling["inproc_text"], "%.0f/s"), fmt(ceiling["inproc_png"], "%.0f/s")))


def print_report(run):
    print_header(run)
    for text in run["notes"]:
        print("note: " + text.splitlines()[0])
    print()
    print_table(run)

    headline, bounds = ratios(run)
    print()
    print("Ratios of 2xx answers per second at concurrency %d:" % ratio_concurrency(run))
    for label, value, target in headline:
        verdict = "not measured" if value is None else ("met" if value >= target else "MISSED")
        print("  %-52s %8s   target >= %.1f: %s" % (label, fmt(value, "%.2f"), target, verdict))
    print("What bounds them (no targets):")
    for label, value, _ in bounds:
        print("  %-52s %8s" % (label, fmt(value, "%.2f")))

    print()
    print("Latency and errors:")
    counters = [s for s in run["setup"]["servers"] if s != "nginx"]
    for server in counters:
        rows = [r for r in run["rows"] if r["server"] == server and not r["path"].endswith("(static)")
                and row_store(r) == "file"]
        at16 = [r for r in rows if r["conc"] == 16 and r["p99_ms"] is not None]
        if at16:
            worst = max(at16, key=lambda r: r["p99_ms"])
            print("  %-10s worst p99 at c=16: %.3f ms (%s)   target < 2 ms: %s"
                  % (server, worst["p99_ms"], worst["path"], "met" if worst["p99_ms"] < 2 else "MISSED"))
        low = ["%s c=%d: %d" % (r["path"], r["conc"], r["non2xx"] + r["errors"])
               for r in rows if r["conc"] <= 32 and r["non2xx"] + r["errors"]]
        every = ["%s c=%d: %d" % (r["path"], r["conc"], r["non2xx"]) for r in rows if r["non2xx"]]
        if rows:
            print("  %-10s non-2xx or socket errors at c <= 32: %s   target none: %s"
                  % (server, ", ".join(low) or "none", "MISSED" if low else "met"))
            print("  %-10s non-2xx at any concurrency: %s   target none: %s"
                  % (server, ", ".join(every) or "none", "MISSED" if every else "met"))

    print_redis(run)

    memory = run["memory"]
    if "embedded" in counters:
        conns = memory["idle_conns_kib"] / 1024
        print()
        print("Embedded server resident memory (VmRSS): idle %.1f MiB, under load (peak) %.1f MiB,"
              % (memory["idle_kib"] / 1024, memory["load_peak_kib"] / 1024))
        print("  holding %d idle keep-alive connections %.1f MiB (%s still open when measured)   target < 32 MiB: %s"
              % (memory["idle_count"], conns, fmt(memory["idle_alive"], "%d"),
                 "not measured" if conns == 0 else ("met" if conns < 32 else "MISSED")))


def print_compare(old, new):
    for name, run in (("OLD", old), ("NEW", new)):
        print("=== %s: " % name, end="")
        print_header(run)
        print()
        print_table(run)
        print()

    print("=== new/old per row (%s / %s)" % (new["label"], old["label"]))
    line = "%-15s %-32s %5s %9s %9s %7s %8s %8s %7s %8s %8s"
    print(line % ("server", "path", "conc", "old 2xx/s", "new 2xx/s", "new/old", "old p99", "new p99", "new/old",
                  "old n2xx", "new n2xx"))
    olds = {row_key(r): r for r in old["rows"]}
    news = {row_key(r): r for r in new["rows"]}
    keys = [row_key(r) for r in new["rows"]] + [row_key(r) for r in old["rows"] if row_key(r) not in news]

    def quotient(a, b):
        return None if a is None or not b else a / b

    for key in keys:
        o, n = olds.get(key, {}), news.get(key, {})
        print(line % (key + (fmt(o.get("ok_rps"), "%.0f"), fmt(n.get("ok_rps"), "%.0f"),
                             fmt(quotient(n.get("ok_rps"), o.get("ok_rps")), "%.2f"),
                             fmt(o.get("p99_ms"), "%.3f"), fmt(n.get("p99_ms"), "%.3f"),
                             fmt(quotient(n.get("p99_ms"), o.get("p99_ms")), "%.2f"),
                             fmt(o.get("non2xx"), "%d"), fmt(n.get("non2xx"), "%d"))))

    print()
    print("Ceilings, in-process (the machine's drift between the runs):")
    for key in ("update_threads", "update_processes", "update_log", "inproc_text", "inproc_png"):
        a, b = old["ceiling"].get(key), new["ceiling"].get(key)
        print("  %-18s %9s %9s %7s" % (key, fmt(a, "%.0f"), fmt(b, "%.0f"), fmt(quotient(b, a), "%.2f")))
    print("Ratios (old at c=%d, new at c=%d):" % (ratio_concurrency(old), ratio_concurrency(new)))
    old_ratios = {label: value for label, value, _ in sum(ratios(old), [])}
    new_ratios = {label: value for label, value, _ in sum(ratios(new), [])}
    for label in list(new_ratios) + [label for label in old_ratios if label not in new_ratios]:
        print("  %-52s %8s %8s" % (label, fmt(old_ratios.get(label), "%.2f"), fmt(new_ratios.get(label), "%.2f")))
    print("Embedded resident memory, MiB (old, new):")
    for key in ("idle_kib", "load_peak_kib", "idle_conns_kib"):
        a, b = old["memory"].get(key), new["memory"].get(key)
        print("  %-18s %8s %8s" % (key[:-4], fmt(a and a / 1024, "%.1f"), fmt(b and b / 1024, "%.1f")))


def load_run(path):
    with open(path) as f:
        run = json.load(f)
    if run.get("format") != FORMAT:
        raise Failure("%s: not a run of this driver (format %r)" % (path, run.get("format")))
    return run


def load_paths(args):
    path = args.paths_file or os.path.join(args.build, "bench", "e2e_paths.json")
    try:
        with open(path) as f:
            paths = json.load(f)
    except FileNotFoundError:
        raise Failure("no %s: configure that build directory with CMake first (cmake --preset release)" % path)
    for item in args.use:
        name, sep, value = item.partition("=")
        if not sep or name not in PATH_KEYS + ("source_dir", "build_dir"):
            raise Failure("--use %s: expected NAME=PATH, NAME one of %s" % (item, ", ".join(PATH_KEYS)))
        paths[name] = os.path.abspath(value) if value else ""
    for name in PATH_KEYS + ("source_dir", "build_dir"):
        paths.setdefault(name, "")
    return paths


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "release"),
                        help="build directory whose bench/e2e_paths.json names the programs (default: build/release)")
    parser.add_argument("--paths-file", help="another paths file instead of BUILD/bench/e2e_paths.json")
    parser.add_argument("--use", action="append", default=[], metavar="NAME=PATH",
                        help="replace one entry of the paths file, e.g. tolvexap_server=old/tolvexap-server "
                             "(names: %s)" % ", ".join(PATH_KEYS))
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run (default 5)")
    parser.add_argument("--concurrency", type=int, nargs="+", default=[1, 16, 64, 128],
                        help="connection counts (default 1 16 64 128)")
    parser.add_argument("--actions", nargs="+", default=list(ACTIONS), choices=ACTIONS,
                        help="paths to drive (default: all)")
    parser.add_argument("--servers", nargs="+", default=["embedded", "apache", "nginx"],
                        choices=["embedded", "apache", "nginx"], help="servers to start (default: all)")
    parser.add_argument("--apache-threads", type=int, nargs="+", default=[16, 64], metavar="N",
                        help="one httpd per N, each as children of ThreadsPerChild N, %d workers in all "
                             "(default 16 64; rows \"apache\" for 16, \"apache-tN\" otherwise)" % APACHE_WORKERS)
    parser.add_argument("--redis-fsync", nargs="*", default=["everysec", "always"], choices=["everysec", "always"],
                        help="one redis-server per appendfsync policy, its rows /text and /png through it for "
                             "the embedded server, httpd and redis-benchmark (default: everysec always; "
                             "none given: no Redis rows)")
    parser.add_argument("--redis-concurrency", type=int, nargs="+", default=[1, 16, 64],
                        help="connection counts of the Redis rows (default 1 16 64)")
    parser.add_argument("--idle", type=int, default=1000,
                        help="idle keep-alive connections for the memory figure (default 1000, 0: skip)")
    parser.add_argument("--min-time", type=float, default=2.0,
                        help="seconds per in-process ceiling benchmark (default 2, 0: skip the ceiling)")
    parser.add_argument("--label", help="name of the run in reports (default: the build's commit)")
    parser.add_argument("--out", help="results file (default: BUILD/bench-e2e-<time>.json)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (configs, logs, wrk output)")
    parser.add_argument("--report", metavar="RUN.json", help="only print the report of an earlier run")
    parser.add_argument("--compare", nargs=2, metavar=("OLD.json", "NEW.json"),
                        help="only print two runs' tables and the per-row ratio new/old")
    args = parser.parse_args()
    if any(c < 1 for c in args.concurrency + args.redis_concurrency) or any(t < 1 for t in args.apache_threads) or args.duration < 1:
        parser.error("durations, concurrencies and thread counts are positive")
    if len(set(args.apache_threads)) != len(args.apache_threads):
        parser.error("--apache-threads: each count once")
    return args


def main():
    args = parse_args()
    try:
        if args.report:
            print_report(load_run(args.report))
            return 0
        if args.compare:
            print_compare(load_run(args.compare[0]), load_run(args.compare[1]))
            return 0
        return run(args)
    except Failure as error:
        note(str(error))
        return 1
    except BrokenPipeError:  # a report piped into head
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        note("interrupted; everything it started is stopped")
        return 130


def run(args):
    paths = load_paths(args)
    if not os.access(paths["wrk"], os.X_OK):
        raise Failure("no wrk in the paths file: install it (scripts/setup.sh --bench) and configure again")
    if args.min_time > 0 and not os.access(paths["tolvexap_bench"], os.X_OK):
        raise Failure("no %s (build target tolvexap-bench)" % (paths["tolvexap_bench"] or "tolvexap-bench"))
    if "embedded" in args.servers and not os.access(paths["tolvexap_server"], os.X_OK):
        raise Failure("no %s (build target tolvexap-server, or leave embedded out of --servers)"
                      % (paths["tolvexap_server"] or "tolvexap-server"))
    out = args.out or os.path.join(paths["build_dir"] or args.build,
                                   "bench-e2e-%s.json" % time.strftime("%Y%m%d-%H%M%S"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except ValueError:
        pass

    def interrupted(signum, _frame):
        note("signal %d: stopping what this run started" % signum)
        raise SystemExit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    bench = Run(args, paths)
    try:
        results = bench.measure()
    finally:
        # A second signal must not cut the stopping short.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        bench.close()
    with open(out, "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    note("results in " + out)
    print_report(load_run(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
