#!/usr/bin/env bash
# Installs every Debian package quenby needs to build, run and test.
# Idempotent and quiet: packages already present are not touched.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev nlohmann-json3-dev libsodium-dev
  libnl-3-dev libnl-route-3-dev libnl-genl-3-dev libidn2-dev libunistring-dev libsqlite3-dev
  # runtime facilities
  iptables wireguard-go wireguard-tools iproute2 ca-certificates procps openssl
  # test and bench tools
  dnsutils dnsperf dnsmasq-base curl iputils-ping
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # wireguard-tools recommends a kernel image: never pull recommends.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
