#!/usr/bin/env bash
# Builds the embedded server and runs it on a demo data directory inside the
# checkout, on 127.0.0.1:8080, in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tolvexap-server -j "$(nproc)"

demo=demo-data
mkdir -p "$demo"
cp -n data/dummy.png "$demo/dummy.png"

listen=${TOLVEXAP_LISTEN:-127.0.0.1:8080}
base="http://$listen"
cat <<TXT

Demo data directory: $PWD/$demo
Try:
  $base/text?1     the counter as nine digits
  $base/png?1      the counter as a PNG image (logged)
  $base/svg?1      the counter as an SVG image, sharp at any size (logged)
  $base/bmp?1      the counter as a BMP image
  $base/dmy?1      the beacon image (counted and logged)
  $base/info       the information page
Stop with Ctrl-C.

TXT
exec build/release/src/binding/embedded/tolvexap-server --listen "$listen" --data-dir "$demo"
