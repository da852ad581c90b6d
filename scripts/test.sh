#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs
# every test; then the concurrency and server tests again under
# ThreadSanitizer, and short fuzz runs where clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L "concurrency|integration" --timeout 600

if command -v clang++-14 >/dev/null; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVEXAP_FUZZ=ON -DTOLVEXAP_SANITIZE=address,undefined -DTOLVEXAP_BUILD_APACHE=OFF \
    -DTOLVEXAP_BUILD_BENCH=OFF -DTOLVEXAP_BUILD_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  ctest --test-dir build/fuzz --output-on-failure -L fuzz --timeout 600
fi
