#!/usr/bin/env bash
# Builds the embedded server and the operator's tool, and runs the server on
# a demo data directory inside the checkout, mounted at /counter as the
# README's examples are, in the foreground.
#   TOLVEXAP_LISTEN=HOST:PORT   instead of 127.0.0.1:8080
#   TOLVEXAP_DEMO_DIR=DIR       instead of demo-data/
#   TOLVEXAP_SERVER=BIN TOLVEXAP_CTL=BIN   binaries already built: nothing
#                               is installed or built then
set -euo pipefail
cd "$(dirname "$0")/.."

server_bin=${TOLVEXAP_SERVER:-}
ctl_bin=${TOLVEXAP_CTL:-}
if [[ -z $server_bin || -z $ctl_bin ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  if [[ ! -x build/release/src/hosts/embedded/tolvexap-server ]]; then
    echo "Building tolvexap-server and tolvexapctl in build/release: the first build takes a few minutes" \
         "(about 3 on 2 cores), later ones only what changed."
  fi
  cmake --build --preset release --target tolvexap-server tolvexapctl -j "$(nproc)"
  server_bin=$PWD/build/release/src/hosts/embedded/tolvexap-server
  ctl_bin=$PWD/build/release/src/hosts/ctl/tolvexapctl
fi

demo=${TOLVEXAP_DEMO_DIR:-demo-data}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
cp -n data/dummy.png "$demo/dummy.png"

listen=${TOLVEXAP_LISTEN:-127.0.0.1:8080}
coproc server {
  exec "$server_bin" --listen "$listen" --data-dir "$demo" --location /counter
}
pid=$server_PID
# Ctrl-C reaches the server too; the script stays to see it finish.
trap '' INT
trap 'kill -TERM "$pid" 2>/dev/null' TERM

# The URL the server prints once it listens: the port it really took.
if ! read -r ready <&"${server[0]}"; then
  wait "$pid"
  exit
fi
base=${ready##* }
# A wildcard address listens on every interface; loopback is one of them.
base=${base/\/\/0.0.0.0:/\/\/127.0.0.1:}
base=${base/\/\/\[::\]:/\/\/[::1]:}
cat <<TXT
$ready

Demo data directory: $demo
Try:
  $base/counter/text?7     the counter as nine digits
  $base/counter/png?7      the counter as a PNG image (logged)
  $base/counter/svg?7      the counter as an SVG image, sharp at any size (logged)
  $base/counter/bmp?7      the counter as a BMP image
  $base/counter/dmy?8      the beacon image (counted and logged)
  $base/counter/info       the information page
A page embeds <img src="$base/counter/png?7" alt="visits">.
The counters, as the operator's tool shows them:
  $ctl_bin --data-dir $demo list
Stop with Ctrl-C.

TXT
status=0
wait "$pid" || status=$?
# A signal cut the wait short: the server is still finishing.
while kill -0 "$pid" 2>/dev/null; do
  status=0
  wait "$pid" || status=$?
done
exit "$status"
