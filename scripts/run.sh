#!/usr/bin/env bash
# Installs what is missing, builds, starts a local quenby-control and then
# `quenby serve` pointed at it (unless TARVIK_CONTROL_URL names another
# control server). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quenby $( [ -f server/CMakeLists.txt ] && echo quenby-control )

control_pid=
cleanup() { [ -n "$control_pid" ] && kill "$control_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${TARVIK_CONTROL_URL:-}" ] && [ -x build/server/quenby-control ]; then
  mkdir -p /var/lib/quenby-control
  build/server/quenby-control serve --listen 127.0.0.1:8080 --db /var/lib/quenby-control/quenby-control.db &
  control_pid=$!
  export TARVIK_CONTROL_URL=http://127.0.0.1:8080
  echo "注册页: http://127.0.0.1:8080/register/"
fi
echo "管理页: http://127.0.0.1:18720/"
build/src/cli/quenby serve
