#!/usr/bin/env bash
# End to end: quenby-control in a hub namespace, two quenby nodes in their
# own network and mount namespaces behind a bridge. Each node logs in with
# the real command line, reaches "隧道 已连接", and pings the other through
# tarvik0; a logout removes the interface.
set -euo pipefail

quenby=$1
control=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to create network namespaces"
  exit 77
fi

tag=qe$$
hub=${tag}h; na=${tag}a; nb=${tag}b
work=$(mktemp -d /tmp/quenby-e2e-XXXXXX)
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$na" "$nb" "$hub"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "== $f"; tail -n 30 "$f"; done
  exit 1
}

# Network: a bridge in the hub namespace, one veth to each node.
for ns in "$hub" "$na" "$nb"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$hub" link add br0 type bridge
ip -n "$hub" addr add 10.77.0.1/24 dev br0
ip -n "$hub" link set br0 up
i=2
for ns in "$na" "$nb"; do
  ip link add "${ns}v" type veth peer name eth0 netns "$ns"
  ip link set "${ns}v" netns "$hub"
  ip -n "$hub" link set "${ns}v" master br0 up
  ip -n "$ns" addr add 10.77.0.$i/24 dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 10.77.0.1
  i=$((i + 1))
done

ip netns exec "$hub" "$control" serve --listen 10.77.0.1:8080 --db "$work/control.db" \
  >"$work/control.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening" "$work/control.log" && break; sleep 0.1; done
grep -q "listening" "$work/control.log" || fail "quenby-control did not start"

# Each node gets its own mount namespace: a private /var/run/wireguard for
# the engine's socket and its own state directory.
start_node() {
  local ns=$1
  mkdir -p "$work/$ns"
  ip netns exec "$ns" unshare -m bash -c '
    mount --make-rprivate /
    mkdir -p /var/run/wireguard && mount -t tmpfs tmpfs /var/run/wireguard
    exec env TARVIK_STATE_DIR="$1" TARVIK_CONTROL_URL=http://10.77.0.1:8080 \
      TARVIK_ECHO_URL= "$2" serve' _ "$work/$ns/state" "$quenby" >"$work/$ns.log" 2>&1 &
  pids+=($!)
}
start_node "$na"
start_node "$nb"

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for ns in "$na" "$nb"; do
  for _ in $(seq 100); do in_ns "$ns" "$quenby" status >/dev/null 2>&1 && break; sleep 0.1; done
done

# Register the account through the control server's page, as a person would.
in_ns "$na" curl -sf -o /dev/null -d username=amy -d password=correct-horse \
  http://10.77.0.1:8080/register/ || fail "account registration"

in_ns "$na" "$quenby" login --username amy --password correct-horse --name alpha \
  >"$work/login-a.out" || fail "login a: $(cat "$work/login-a.out")"
in_ns "$nb" "$quenby" login --username amy --password correct-horse --name beta \
  >"$work/login-b.out" || fail "login b: $(cat "$work/login-b.out")"

# Both nodes reach "隧道 已连接" and list each other.
wait_status() {
  local ns=$1 want=$2
  for _ in $(seq 150); do
    in_ns "$ns" "$quenby" status >"$work/status-$ns.out" 2>&1 || true
    grep -q -- "$want" "$work/status-$ns.out" && return 0
    sleep 0.2
  done
  fail "$ns never showed '$want': $(cat "$work/status-$ns.out")"
}
wait_status "$na" "隧道 已连接"
wait_status "$nb" "隧道 已连接"
wait_status "$na" "对端 beta"
wait_status "$nb" "对端 alpha"

ip_a=$(sed -n 's/^地址 //p' "$work/status-$na.out")
ip_b=$(sed -n 's/^地址 //p' "$work/status-$nb.out")
echo "alpha=$ip_a beta=$ip_b"
[ -n "$ip_a" ] && [ -n "$ip_b" ] || fail "missing addresses"

in_ns "$na" ping -c 3 -W 2 "$ip_b" >"$work/ping-a.out" || fail "ping a→b: $(cat "$work/ping-a.out")"
in_ns "$nb" ping -c 3 -W 2 "$ip_a" >"$work/ping-b.out" || fail "ping b→a: $(cat "$work/ping-b.out")"
in_ns "$na" wg show tarvik0 >/dev/null 2>&1 || true

# Mesh DNS switched on from the panel: the loopback responder answers the
# peers' names with their mesh addresses.
in_ns "$na" curl -sf -X POST -H 'Content-Type: application/json' -d '{"magic_dns":true}' \
  http://127.0.0.1:18720/api/features >/dev/null || fail "features post"
dns_addr=
for _ in $(seq 100); do
  dns_addr=$(in_ns "$na" curl -sf http://127.0.0.1:18720/api/status |
    sed -n 's/.*"dns_addr":"\([^"]*\)".*/\1/p')
  [ -n "$dns_addr" ] && break
  sleep 0.2
done
[ -n "$dns_addr" ] || fail "mesh DNS never started"
dns_port=${dns_addr##*:}
for pair in "beta:$ip_b" "ALPHA:$ip_a"; do
  name=${pair%%:*}; want=${pair#*:}
  got=$(in_ns "$na" dig +short +time=2 +tries=1 @127.0.0.1 -p "$dns_port" "$name.vemto" A)
  [ "$got" = "$want" ] || fail "dig $name.vemto gave '$got', want $want"
done
in_ns "$na" dig +time=2 +tries=1 @127.0.0.1 -p "$dns_port" nobody.vemto A | grep -q NXDOMAIN ||
  fail "unknown name not NXDOMAIN"

# Logout tears the interface down.
in_ns "$na" "$quenby" logout | grep -qx "已退出" || fail "logout output"
for _ in $(seq 50); do in_ns "$na" ip link show tarvik0 >/dev/null 2>&1 || break; sleep 0.1; done
in_ns "$na" ip link show tarvik0 >/dev/null 2>&1 && fail "tarvik0 still present after logout"
in_ns "$na" "$quenby" status | grep -qx "未登录" || fail "status after logout"

echo "e2e: 1 passed, 0 failed"
