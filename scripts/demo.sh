#!/usr/bin/env bash
# Builds the embedded server and runs it on a demo data directory inside the
# checkout, mounted at /counter as the README's examples are, in the
# foreground. TOLVEXAP_LISTEN=HOST:PORT replaces 127.0.0.1:8080.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tolvexap-server -j "$(nproc)"

demo=demo-data
mkdir -p "$demo"
cp -n data/dummy.png "$demo/dummy.png"

listen=${TOLVEXAP_LISTEN:-127.0.0.1:8080}
coproc server {
  exec build/release/src/hosts/embedded/tolvexap-server --listen "$listen" --data-dir "$demo" --location /counter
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

Demo data directory: $PWD/$demo
Try:
  $base/counter/text?7     the counter as nine digits
  $base/counter/png?7      the counter as a PNG image (logged)
  $base/counter/svg?7      the counter as an SVG image, sharp at any size (logged)
  $base/counter/bmp?7      the counter as a BMP image
  $base/counter/dmy?8      the beacon image (counted and logged)
  $base/counter/info       the information page
A page embeds <img src="$base/counter/png?7" alt="visits">.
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
