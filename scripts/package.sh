#!/usr/bin/env bash
# Builds the Debian packages from this checkout into a folder and checks them
# with lintian (no error, no warning). Usage: scripts/package.sh [OUT_DIR]
# (default build/packages). TOLVEXAP_JOBS sets the build's parallelism.
# The build runs on a copy of the checkout, so the tree stays clean.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
out=$(realpath -m "${1:-build/packages}")
jobs=${TOLVEXAP_JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -S Version)
stage="$out/source"
tree="$stage/tolvexap-$version"

# The sources as they are now, tracked or new, without what git ignores.
rm -rf "$stage"
mkdir -p "$tree"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -C "$tree" -xf -
else
  tar -C "$root" --exclude=./build --exclude=./demo-data -cf - . | tar -C "$tree" -xf -
fi

# Build without signing; the results land beside the tree.
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc)

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$stage"/*.deb "$stage"/*.changes "$stage"/*.buildinfo "$out"/
rm -rf "$stage"

changes=$(ls "$out"/tolvexap_"${version}"_*.changes)
lintian --fail-on error,warning --info "$changes"
echo "Packages in $out:"
ls -1 "$out"/*.deb
