#!/usr/bin/env bash
# End-to-end benchmark: the counting ceiling in-process, then the embedded
# server, a private Apache 2.4 with our module and a reference nginx, all on
# 127.0.0.1, driven by wrk over keep-alive. Builds nothing.
#
# Usage: bench/run-e2e.sh [BUILD_DIR]          (default: build/release)
# Environment:
#   BENCH_DURATION     seconds per wrk run (default 5)
#   BENCH_CONCURRENCY  connection counts (default "1 16 64")
#   BENCH_IDLE         idle keep-alive connections for the memory figure (default 1000)
#   BENCH_SERVERS      which servers to drive (default "embedded apache nginx")
#   BENCH_KEEP=1       keep the work directory (configs, logs, raw wrk output)
# Run as root (Apache's children switch to www-data), and only while no test
# suite runs: the benchmarks use the real lock name.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(cd "${1:-$repo/build/release}" && pwd)
duration=${BENCH_DURATION:-5}
read -r -a concurrencies <<<"${BENCH_CONCURRENCY:-1 16 64}"
idle_count=${BENCH_IDLE:-1000}
servers=" ${BENCH_SERVERS:-embedded apache nginx} "
wanted() { [[ $servers == *" $1 "* ]]; }
apache_user=www-data

die() { echo "run-e2e: $*" >&2; exit 1; }
note() { echo "run-e2e: $*" >&2; }

find_built() { find "$build" -name "$1" -type f -print -quit 2>/dev/null; }
bench_bin=$(find_built tolvexap-bench)
server_bin=$(find_built tolvexap-server)
module_so=$(find_built tolvexap.so)
[[ -x $bench_bin ]] || die "no tolvexap-bench under $build (build target tolvexap-bench)"
if wanted embedded && [[ ! -x $server_bin ]]; then
  die "no tolvexap-server under $build (build target tolvexap-server, or leave embedded out of BENCH_SERVERS)"
fi
command -v wrk >/dev/null || die "wrk is not installed"
command -v python3 >/dev/null || die "python3 is not installed"

# Servers and load generator on disjoint cores when there are enough.
cores=$(nproc)
if ((cores >= 4)); then
  half=$((cores / 2))
  server_cpus="0-$((half - 1))"
  client_cpus="$half-$((cores - 1))"
  server_threads=$half
  client_threads=$((cores - half))
  pin_server=(taskset -c "$server_cpus")
  pin_client=(taskset -c "$client_cpus")
else
  server_cpus="all"; client_cpus="all"
  server_threads=$cores; client_threads=$cores
  pin_server=(); pin_client=()
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The work directory lives in the build tree: the checkout's file system.
work=$(mktemp -d "$build/bench-e2e.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Bounded wait until a loopback port accepts connections.
wait_for_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

vm_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- 1. The counting ceiling, in-process, on the servers' cores ---
mkdir -p "$work/micro"
"${pin_server[@]}" env TOLVEXAP_BENCH_ROOT="$work/micro" "$bench_bin" \
  --benchmark_filter='^(UpdateCounter/(all_cores|processes)|UpdateCounterAndLog/all_cores|Request/(text|png)/all_cores)' \
  --benchmark_min_time=2 --benchmark_format=json --benchmark_out="$work/ceiling.json" \
  --benchmark_out_format=json >/dev/null 2>"$work/ceiling.err" || { cat "$work/ceiling.err" >&2; die "tolvexap-bench failed"; }
read -r fs_type ceiling_update ceiling_processes ceiling_update_log inproc_text inproc_png < <(python3 - "$work/ceiling.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
runs = report["benchmarks"]
def rate(prefix, key="items_per_second"):
    return next((r[key] for r in runs if r["name"].startswith(prefix) and key in r), 0)
print("%s %.0f %.0f %.0f %.0f %.0f" % (report["context"].get("data_fs", "unknown"), rate("UpdateCounter/all_cores"),
                                       rate("UpdateCounter/processes", "updates_per_second"),
                                       rate("UpdateCounterAndLog/all_cores"), rate("Request/text/all_cores"),
                                       rate("Request/png/all_cores")))
PY
)
echo "Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')),"\
     "data on $fs_type, load average at start: $load_at_start"
echo "Servers on CPUs $server_cpus ($server_threads threads/workers), wrk on CPUs $client_cpus;"\
     "$duration s per run, concurrency ${concurrencies[*]}"
echo "Counting ceiling, in-process on the servers' $server_threads cores: UpdateCounter $ceiling_update/s"\
     "(threads), $ceiling_processes/s (processes); UpdateCounter+WriteAccessLog $ceiling_update_log/s"
echo "The actions themselves, in-process with no network, same cores: /text $inproc_text/s, /png $inproc_png/s"
echo

# --- 2. The servers ---
# The shipped beacon image; a 1x1 PNG of our own where it is missing.
beacon="$repo/data/dummy.png"
if [[ ! -f $beacon ]]; then
  note "no $beacon: /dmy sends a generated 1x1 PNG"
  beacon="$work/dummy.png"
  python3 - "$beacon" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\x00\x00\x00\x00\x00")) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
fi

# Embedded server; sets embedded_pid and embedded_port.
embedded_pid=
embedded_port=
start_embedded() {
  local i
  mkdir -p "$work/embedded/data"
  cp "$beacon" "$work/embedded/data/dummy.png"
  "${pin_server[@]}" "$server_bin" --listen 127.0.0.1:0 --data-dir "$work/embedded/data" \
    --threads "$server_threads" >"$work/embedded/stdout" 2>"$work/embedded/stderr" &
  embedded_pid=$!
  pids+=("$embedded_pid")
  for ((i = 0; i < 100; i++)); do
    embedded_port=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$work/embedded/stdout" 2>/dev/null | sed 's/.*://' || true)
    [[ -n $embedded_port ]] && return 0
    kill -0 "$embedded_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/embedded/stderr" >&2
  die "tolvexap-server did not start"
}

# Private Apache 2.4 with our module; sets apache_port.
apache_port=
start_apache() {
  local pid
  if [[ -z $module_so || ! -x /usr/sbin/apache2 ]] || ! id "$apache_user" >/dev/null 2>&1; then
    note "no tolvexap.so under $build, no /usr/sbin/apache2 or no user $apache_user: skipping Apache"
    return 0
  fi
  local port
  port=$(free_port)
  mkdir -p "$work/apache/data" "$work/apache/run" "$work/apache/htdocs"
  cp "$beacon" "$work/apache/data/dummy.png"
  # The children run as www-data and own the data, as on a real host.
  chown -R "$apache_user:$apache_user" "$work/apache/data"
  chmod 755 "$work/apache" "$work/apache/htdocs"
  # The same 9 bytes as nginx's: what Apache itself serves at most.
  printf '000000001' >"$work/apache/htdocs/text"
  chmod 644 "$work/apache/htdocs/text"
  cat >"$work/apache/httpd.conf" <<CONF
ServerRoot "$work/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/apache/run/httpd.pid"
DefaultRuntimeDir "$work/apache/run"
ErrorLog "$work/apache/error.log"
LogLevel warn
User $apache_user
Group $apache_user
DocumentRoot "$work/apache/htdocs"

LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
# Without an authorization module Apache 2.4 refuses every request.
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule _tolvexap_module "$module_so"

# 64 busy keep-alive connections and more: all workers exist from the start.
# Many children: one child's threads contend for its own queues (httpd's
# static 9 bytes here: 104k/s as 16 x 16, 60k/s as 4 x 32). Not fewer than
# 16 threads each: a child whose workers are all busy closes its idle
# keep-alive connections, which wrk counts as read errors.
StartServers 16
ServerLimit 16
ThreadLimit 16
ThreadsPerChild 16
MaxRequestWorkers 256
MinSpareThreads 16
MaxSpareThreads 256
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 60

<Location /counter>
  SetHandler tolvexap-handler
  Require all granted
</Location>
CONF
  TOLVEXAP_DATA_DIR="$work/apache/data" "${pin_server[@]}" /usr/sbin/apache2 -d "$work/apache" \
    -f "$work/apache/httpd.conf" -DFOREGROUND >"$work/apache/stdout" 2>&1 &
  pid=$!
  pids+=("$pid")
  if wait_for_port "$port" "$pid"; then
    apache_port=$port
  else
    note "Apache did not start; skipping it"
    tail -n 20 "$work/apache/stdout" "$work/apache/error.log" >&2 || true
  fi
}

# Reference nginx serving the same bytes statically; sets nginx_port.
nginx_port=
start_nginx() {
  local port pid png_url
  if [[ ! -x /usr/sbin/nginx ]]; then
    note "no /usr/sbin/nginx: skipping the reference"
    return 0
  fi
  port=$(free_port)
  mkdir -p "$work/nginx/htdocs" "$work/nginx/tmp"
  printf '000000001' >"$work/nginx/htdocs/text"
  # A counter PNG from whichever of our servers runs.
  if [[ -n $embedded_port ]]; then png_url="http://127.0.0.1:$embedded_port/png?255"
  else png_url="http://127.0.0.1:${apache_port:-0}/counter/png?255"; fi
  python3 - "$png_url" "$work/nginx/htdocs/png" <<'PY' || note "could not fetch a counter PNG for nginx"
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
    open(sys.argv[2], "wb").write(answer.read())
PY
  # Its workers run as nobody.
  chmod -R a+rX "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/htdocs;
    location = /text { default_type text/plain; }
    location = /png { default_type image/png; add_header Cache-Control no-cache; }
  }
}
CONF
  "${pin_server[@]}" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$work/nginx/stdout" 2>&1 &
  pid=$!
  pids+=("$pid")
  if wait_for_port "$port" "$pid"; then
    nginx_port=$port
  else
    note "nginx did not start; skipping it"
    tail -n 20 "$work/nginx/stdout" "$work/nginx/error.log" >&2 || true
  fi
}

if wanted embedded; then start_embedded; fi
if wanted apache; then start_apache; fi
if wanted nginx; then start_nginx; fi

# --- 3. Load ---
# One wrk run; appends "server path c rps ok_rps p50_ms p99_ms non2xx
# socket_errors" to the results (ok_rps: the 2xx share of rps, since a
# refusal is cheaper than an answer). While it runs, samples the embedded server's VmRSS.
results="$work/results.tsv"
: >"$results"
rss_load_kib=0
run_wrk() {
  local server=$1 path=$2 url=$3 c=$4 threads out pid rss i
  threads=$((c < client_threads ? c : client_threads))
  out="$work/wrk-$server-${path//[^a-z]/}-$c.txt"
  "${pin_client[@]}" wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 5s --latency "$url" >"$out" 2>&1 &
  pid=$!
  for ((i = 0; i < (duration + 30) * 5; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    if [[ $server == embedded ]]; then
      rss=$(vm_rss_kib "$embedded_pid")
      if ((rss > rss_load_kib)); then rss_load_kib=$rss; fi
    fi
    sleep 0.2
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  awk -v server="$server" -v path="$path" -v c="$c" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^ *50%/ { p50 = ms($2) }
    /^ *99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { total = $1 }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    END {
      ok = total > 0 ? rps * (total - non2xx) / total : 0
      printf "%s\t%s\t%d\t%.0f\t%.0f\t%.3f\t%.3f\t%d\t%d\n", server, path, c, rps, ok, p50, p99, non2xx, errors
    }
  ' "$out" >>"$results"
}

# Warm every path once, then the idle figure.
rss_idle_kib=0
if [[ -n $embedded_port ]]; then
  for path in text bmp png dmy info; do
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10).read()' \
      "http://127.0.0.1:$embedded_port/$path?1" 2>/dev/null || note "embedded /$path failed on warm-up"
  done
  rss_idle_kib=$(vm_rss_kib "$embedded_pid")
fi

for path in text png bmp dmy info; do
  for c in "${concurrencies[@]}"; do
    if [[ -n $embedded_port ]]; then
      run_wrk embedded "/$path" "http://127.0.0.1:$embedded_port/$path?1" "$c"
    fi
    if [[ -n $apache_port ]]; then
      run_wrk apache "/$path" "http://127.0.0.1:$apache_port/counter/$path?1" "$c"
    fi
  done
done
if [[ -n $apache_port ]]; then
  for c in "${concurrencies[@]}"; do
    run_wrk apache "/text (static)" "http://127.0.0.1:$apache_port/text" "$c"
  done
fi
if [[ -n $nginx_port ]]; then
  for path in text png; do
    for c in "${concurrencies[@]}"; do
      run_wrk nginx "/$path (static)" "http://127.0.0.1:$nginx_port/$path" "$c"
    done
  done
fi

# --- 4. Memory with many idle keep-alive connections ---
rss_idle_conns_kib=0
idle_alive="n/a"
hold_idle_connections() {
  local pid i
  "${pin_client[@]}" python3 "$here/idle_connections.py" --port "$embedded_port" --count "$idle_count" --hold 60 \
    >"$work/idle.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$work/idle.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready' "$work/idle.out"; then
    note "could not hold $idle_count connections: $(tail -n 3 "$work/idle.out")"
    return 0
  fi
  sleep 1
  rss_idle_conns_kib=$(vm_rss_kib "$embedded_pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  idle_alive=$(awk '/^alive/ { print $2 }' "$work/idle.out")
}
if [[ -n $embedded_port ]]; then
  hold_idle_connections
  kill -0 "$embedded_pid" 2>/dev/null || note "the embedded server died during the run"
fi

# --- 5. Report ---
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$ceiling_update" "$ceiling_update_log" "$rss_idle_kib" "$rss_load_kib" \
  "$rss_idle_conns_kib" "$idle_count" "$idle_alive" "$inproc_text" "$inproc_png" <<'PY'
import sys

results, ceiling, ceiling_log = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rss_idle, rss_load, rss_conns = (int(v) / 1024 for v in sys.argv[4:7])
idle_count, idle_alive = sys.argv[7], sys.argv[8]
inproc_text, inproc_png = float(sys.argv[9]), float(sys.argv[10])

rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
table = {}
line = "%-9s %-14s %5s %11s %9s %9s %9s %8s %7s"
print(line % ("server", "path", "conc", "requests/s", "2xx/s", "p50 ms", "p99 ms", "non-2xx", "errors"))
for server, path, c, rps, ok, p50, p99, non2xx, errors in rows:
    table[(server, path, int(c))] = (float(ok), float(p50), float(p99), int(non2xx), int(errors))
    print(line % (server, path, c, rps, ok, p50, p99, non2xx, errors))

top = max(c for (_, _, c) in table) if table else 0
def rps(server, path, c=None):
    row = table.get((server, path, top if c is None else c))
    return row[0] if row else None
def ratio(a, b):
    return None if not a or not b else a / b
def show(label, value, target):
    if value is None:
        print("  %-52s %8s   target >= %.1f: not measured" % (label, "n/a", target))
    else:
        print("  %-52s %8.2f   target >= %.1f: %s" % (label, value, target, "met" if value >= target else "MISSED"))

print()
print("Ratios of 2xx answers per second at concurrency %d:" % top)
show("embedded /text / counting ceiling", ratio(rps("embedded", "/text"), ceiling), 0.8)
show("embedded /png / its ceiling (update+log)", ratio(rps("embedded", "/png"), ceiling_log), 0.8)
show("embedded /info / nginx static text", ratio(rps("embedded", "/info"), rps("nginx", "/text (static)")), 0.5)
show("Apache /text / embedded /text", ratio(rps("apache", "/text"), rps("embedded", "/text")), 0.8)
print("What bounds them (no targets):")
def explain(label, value):
    print("  %-52s %8s" % (label, "n/a" if value is None else "%.2f" % value))
explain("in-process /text / counting ceiling", ratio(inproc_text, ceiling))
explain("embedded /text / in-process /text", ratio(rps("embedded", "/text"), inproc_text))
explain("in-process /png / its ceiling", ratio(inproc_png, ceiling_log))
explain("embedded /png / in-process /png", ratio(rps("embedded", "/png"), inproc_png))
explain("Apache /text / Apache static text", ratio(rps("apache", "/text"), rps("apache", "/text (static)")))
explain("Apache static text / embedded /text", ratio(rps("apache", "/text (static)"), rps("embedded", "/text")))

print()
print("Latency and errors:")
for server in ("embedded", "apache"):
    p99s = [(path, row[2]) for (s, path, c), row in table.items() if s == server and c == 16]
    if p99s:
        worst = max(p99s, key=lambda item: item[1])
        print("  %-9s worst p99 at c=16: %.3f ms (%s)   target < 2 ms: %s"
              % (server, worst[1], worst[0], "met" if worst[1] < 2 else "MISSED"))
    bad = [(path, c, row[3] + row[4]) for (s, path, c), row in table.items() if s == server and c <= 32 and row[3] + row[4]]
    if any(s == server for (s, _, _) in table):
        print("  %-9s non-2xx or socket errors at c <= 32: %s   target none: %s"
              % (server, ", ".join("%s c=%d: %d" % b for b in bad) or "none", "MISSED" if bad else "met"))

print()
print("Embedded server resident memory (VmRSS): idle %.1f MiB, under load (peak) %.1f MiB," % (rss_idle, rss_load))
print("  holding %s idle keep-alive connections %.1f MiB (%s still open when measured)   target < 32 MiB: %s"
      % (idle_count, rss_conns, idle_alive, "met" if 0 < rss_conns < 32 else ("not measured" if rss_conns == 0 else "MISSED")))
PY
