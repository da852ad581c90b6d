#!/bin/sh
# Draws examples/NAME-000123456.png: each shipped style's 000123456 as
# tolvexap-server answers /png, and the built-in strip's, for the README.
#
#     data/styles/make_examples.sh path/to/tolvexap-server
set -eu
server=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/data" "$work/data/styles"
cp "$here"/*.png "$work/data/styles/"
# Every counter one short, so each first hit shows 000123456.
python3 -c "import sys; sys.stdout.buffer.write(b'000123455'.ljust(16, b'\0') * 256)" >"$work/data/cntfile"
"$server" --listen 127.0.0.1:0 --threads 1 --data-dir "$work/data" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/out" && break; sleep 0.05; done
url=$(grep -o 'http://[0-9.:]*' "$work/out" | head -1)
mkdir -p "$here/examples"
n=1
for style in led dots slant; do
    curl -sf "$url/png?$n&style=$style" -o "$here/examples/$style-000123456.png"
    n=$((n + 1))
done
curl -sf "$url/png?$n" -o "$here/examples/built-in-000123456.png"
