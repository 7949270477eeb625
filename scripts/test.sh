#!/usr/bin/env bash
# Installs what is missing, builds quenby twice (plain, and with ASan+UBSan)
# and runs every test in both builds. Run as root: the tunnel tests create
# network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "== plain build =="
run_suite build

# Fuzz targets get a short run each; a crash or sanitizer report fails.
echo "== fuzzing =="
bash scripts/fuzz.sh 60

echo "== sanitizer build (ASan + UBSan) =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DQUENBY_SANITIZE=ON -DQUENBY_BENCH=OFF
