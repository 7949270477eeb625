#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for the given number of seconds (default 60) from the corpus in fuzz/.
# A crash, a failed check or a sanitizer report fails the run.
#   bash scripts/fuzz.sh 600        # ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Isrc)
# The code under test; the rest of quenby needs no fuzzing build.
lib_sources=(src/meshdns/names.cpp src/meshdns/wire.cpp src/base/strings.cpp)
libs=(-lidn2 -lunistring)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for target in answer keys; do
  bin=$out/${target}_fuzz
  echo "fuzz: building $target"
  clang++ "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${lib_sources[@]}" "${libs[@]}" -o "$bin"
  # New inputs go to a scratch corpus; the one in the repository stays small.
  scratch=$out/corpus-$target
  mkdir -p "$scratch"
  echo "fuzz: running $target for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=1500 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target-" -print_final_stats=1 \
    "$scratch" "fuzz/corpus/$target" 2>"$out/$target.log" || {
      tail -n 60 "$out/$target.log" >&2
      echo "fuzz: $target failed; crashing input in $out/$target-*" >&2
      exit 1
    }
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$out/$target.log" || true
done
echo "fuzz: ok"
