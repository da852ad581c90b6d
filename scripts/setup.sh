#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those
# missing. Usage: scripts/setup.sh [--bench]
set -euo pipefail

packages=(cmake g++ make pkg-config python3 man-db libpng-dev libcli11-dev libgtest-dev libgmock-dev
          libbenchmark-dev apache2 apache2-dev clang libclang-rt-dev strace chromium
          debhelper dpkg-dev lintian help2man systemd python3-prometheus-client
          redis-server redis-tools libhiredis-dev nlohmann-json3-dev fonts-dejavu-core)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light linux-perf)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Boost: 1.81 where possible; a machine that already has 1.74 keeps it (they conflict).
if ! installed libboost1.81-dev && ! installed libboost1.74-dev; then
  packages+=(libboost1.81-dev)
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  # Installing apache2 or nginx must not start them: the tests and the
  # benchmark start their own on loopback.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod +x $policy
    trap '$sudo rm -f $policy' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
