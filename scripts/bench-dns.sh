#!/usr/bin/env bash
# Queries per second of the mesh DNS responder against dnsmasq answering the
# same names from a hosts file, both on loopback, both measured with dnsperf
# in this one run; prints the ratio. Runs inside a network namespace of its
# own (as root), so the host's ports 53 and 5353 are never touched.
#   bash scripts/bench-dns.sh [seconds per round, default 10]
# Environment: NAMES (default 1000), ROUNDS (default 3; the best round of
# each server counts), OUTSTANDING (dnsperf -q, default 200),
# BENCH_BIN (a prebuilt quenby-dns-bench instead of building one).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
names=${NAMES:-1000}
rounds=${ROUNDS:-3}
outstanding=${OUTSTANDING:-200}

if [ "${QUENBY_BENCH_INSIDE:-}" != 1 ]; then
  for tool in dnsperf dnsmasq unshare ip; do
    command -v "$tool" >/dev/null || { echo "bench-dns: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
  done
  if [ -z "${BENCH_BIN:-}" ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENBY_TESTS=OFF >/dev/null
    ninja -C build-bench quenby-dns-bench >/dev/null
    BENCH_BIN=$PWD/build-bench/bench/quenby-dns-bench
  fi
  export BENCH_BIN QUENBY_BENCH_INSIDE=1
  exec unshare --net bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same names for both: devN.vemto -> 100.64.(N/256).(N%256).
for ((i = 0; i < names; i++)); do
  echo "100.64.$((i / 256)).$((i % 256)) dev$i.vemto"
done >"$work/hosts"
for ((i = 0; i < names; i++)); do echo "dev$i.vemto A"; done >"$work/queries"

"$BENCH_BIN" "$names" >"$work/quenby.addr" &
pids+=($!)
dnsmasq_port=5300
dnsmasq --no-daemon --no-resolv --no-hosts --addn-hosts="$work/hosts" \
  --listen-address=127.0.0.1 --bind-interfaces --port="$dnsmasq_port" \
  --local-ttl=30 --user=root --pid-file= --log-facility=- 2>"$work/dnsmasq.log" &
pids+=($!)

for _ in $(seq 100); do
  [ -s "$work/quenby.addr" ] && dig +short +time=1 +tries=1 @127.0.0.1 -p "$dnsmasq_port" dev0.vemto >/dev/null 2>&1 && break
  sleep 0.1
done
quenby_addr=$(cat "$work/quenby.addr")
quenby_port=${quenby_addr##*:}
for port in "$quenby_port" "$dnsmasq_port"; do
  got=$(dig +short +time=2 +tries=1 @127.0.0.1 -p "$port" dev1.vemto)
  [ "$got" = "100.64.0.1" ] || { echo "bench-dns: server on port $port answered '$got'" >&2; exit 1; }
done
echo "quenby responder on $quenby_addr, dnsmasq on 127.0.0.1:$dnsmasq_port, $names names"

# qps PORT: one dnsperf round; prints its queries per second.
qps() {
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$seconds" -q "$outstanding" -T 1 -c 1 2>&1)
  if ! grep -q 'NOERROR' <<<"$out"; then
    echo "bench-dns: dnsperf against port $1 got no answers:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Queries per second:/ {print $4}' <<<"$out"
}

best_quenby=0
best_dnsmasq=0
for ((r = 1; r <= rounds; r++)); do
  q=$(qps "$quenby_port")
  d=$(qps "$dnsmasq_port")
  printf 'round %d: quenby %.0f qps, dnsmasq %.0f qps\n' "$r" "$q" "$d"
  best_quenby=$(awk -v a="$best_quenby" -v b="$q" 'BEGIN {print (b > a) ? b : a}')
  best_dnsmasq=$(awk -v a="$best_dnsmasq" -v b="$d" 'BEGIN {print (b > a) ? b : a}')
done
awk -v q="$best_quenby" -v d="$best_dnsmasq" \
  'BEGIN {printf "best: quenby %.0f qps, dnsmasq %.0f qps, ratio %.2fx\n", q, d, q / d}'
