#!/usr/bin/env bash
# The added time per new proxied connection of two builds side by side: each build's core in a
# client namespace of its own and its node server on an address of its own in one node
# namespace, one web server for both, rounds of small requests on new connections alternating
# between the two (direct, SOCKS5, HTTP CONNECT), so that both see the same load.
#
#   bench/core/connect_latency.sh [rounds (8)] [requests per round (300)]
#
# PLENVIK_BENCH_BIN / PLENVIK_BENCH_TESTS: the "before" build (as for throughput.sh); the
# "after" build is this tree's (build/bin, build/cmake/tests). Needs root and a built tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${1:-8}"; requests="${2:-300}"
A_BIN="${PLENVIK_BENCH_BIN:-$root/build/bin}"; A_TESTS="${PLENVIK_BENCH_TESTS:-$root/build/cmake/tests}"
B_BIN="$root/build/bin"; B_TESTS="$root/build/cmake/tests"
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }
A=pvla$$; B=pvlb$$; N=pvln$$; I=pvli$$
work="$(mktemp -d)"; pids=()
# shellcheck source=lab.sh
source "$root/bench/core/lab.sh"
trap 'endLab $A $B $N $I' EXIT
for ns in $A $B $N $I; do ip netns add $ns; ip -n $ns link set lo up; done
ip -n $A link add c0 type veth peer name ia netns $I
ip -n $B link add c0 type veth peer name ib netns $I
ip -n $N link add n0 type veth peer name i1 netns $I
ip -n $A addr add 192.0.2.2/24 dev c0; ip -n $A link set c0 up; ip -n $A route add default via 192.0.2.1
ip -n $B addr add 192.0.3.2/24 dev c0; ip -n $B link set c0 up; ip -n $B route add default via 192.0.3.1
ip -n $I addr add 192.0.2.1/24 dev ia; ip -n $I link set ia up
ip -n $I addr add 192.0.3.1/24 dev ib; ip -n $I link set ib up
ip -n $I addr add 198.51.100.1/24 dev i1; ip -n $I link set i1 up
ip -n $I addr add 203.0.113.10/32 dev lo
ip -n $N addr add 198.51.100.2/24 dev n0; ip -n $N addr add 198.51.100.3/24 dev n0
ip -n $N link set n0 up; ip -n $N route add default via 198.51.100.1
ip netns exec $I sysctl -qw net.ipv4.ip_forward=1
ip netns exec $I "$B_BIN/plenvik-netlab" web --listen 0.0.0.0 --port 80 --threads 4 & pids+=($!)
echo "user-1 bench-token" > "$work/tokens"
hive() {  # bin, tests, listen address, name
  local ca; ca="$(grep -o '"node.trustedCaFile": *"[^"]*"' "$2/core/core-settings.json" | cut -d'"' -f4)"
  ip netns exec $N "$1/plenvik-hive" --host node1.test --ca-cert "$ca" --ca-key "$(dirname "$ca")/ca.key" \
    --listen "$3" --tokens "$work/tokens" --dns 203.0.113.53 --linkup-limit 0 --linkdown-limit 0 \
    --log "$work/$4.log" --ready "$work/$4.port" & pids+=($!)
}
hive "$A_BIN" "$A_TESTS" 198.51.100.2 hivea
hive "$B_BIN" "$B_TESTS" 198.51.100.3 hiveb
for _ in $(seq 100); do [ -s "$work/hivea.port" ] && [ -s "$work/hiveb.port" ] && break; sleep 0.05; done
startCore() {  # namespace, fd, name, tests, node address, node port
  local ns="$1" fd="$2" name="$3" tests="$4" line
  mkdir -p "$work/$name"; printf 'Bench\n' > "$work/$name/services"; mkfifo "$work/$name/in"
  PLENVIK_FAKE_NETTOOL_STATE="$work/$name" ip netns exec "$ns" "$tests/bin/plenvik-core-run" "$tests/lib/libcore.so" \
    < "$work/$name/in" > "$work/$name/out" 2> "$work/$name/log" & pids+=($!)
  eval "exec $fd> \"$work/$name/in\""
  for line in $'init\tBench\tbench\tbench\tbench\t1' 'loop' "opt	HiveIP	$5" "opt	Hive	node1.test" \
              "opt	HivePort	$6" "opt	Token	bench-token" "opt	UID	user-1" "opt	ForceRouting	on" \
              "opt	LinkupLimit	0" "opt	LinkdownLimit	0" "opt	DNSServer	203.0.113.53" "proxyon"; do
    printf '%s\n' "$line" >&"$fd"
  done
  for _ in $(seq 600); do [ "$(wc -l < "$work/$name/out")" -ge 12 ] && break; sleep 0.05; done
}
startCore $A 3 before "$A_TESTS" 198.51.100.2 "$(cat "$work/hivea.port")"
startCore $B 5 after "$B_TESTS" 198.51.100.3 "$(cat "$work/hiveb.port")"
sleep 1
json() { grep -o "\"$1\":[0-9.]*" | head -1 | cut -d: -f2; }
median() {  # namespace, fetch options...
  ip netns exec "$1" "$B_BIN/plenvik-netlab" fetch http://203.0.113.10/whoami --repeat "$requests" \
    --timeout 30 "${@:2}" | json median_ms
}
echo "## $(date +%F), $(nproc) cores, $rounds rounds of $requests requests per build and path"
echo
echo "| round | build | load | direct, ms | SOCKS5, ms (added) | CONNECT, ms (added) |"
echo "|---|---|---|---|---|---|"
for r in $(seq "$rounds"); do
  for side in before after; do
    ns=$A; [ $side = after ] && ns=$B
    d="$(median $ns)"; s="$(median $ns --socks 127.0.0.1:1234)"; c="$(median $ns --connect-proxy 127.0.0.1:9876)"
    awk -v r="$r" -v b="$side" -v l="$(cut -d' ' -f1 /proc/loadavg)" -v d="$d" -v s="$s" -v c="$c" \
      'BEGIN{printf "| %s | %s | %s | %.3f | %.3f (%.3f) | %.3f (%.3f) |\n", r, b, l, d, s, s-d, c, c-d}'
  done
done
