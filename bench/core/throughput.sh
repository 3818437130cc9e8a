#!/usr/bin/env bash
# Throughput, added latency, memory per connection and CPU of the tunnel core, side by side
# with the direct path and with OpenSSH dynamic forwarding (ssh -D), over the same veth links:
#
#   client (192.0.2.2) ── internet (router; web server 203.0.113.10) ── node (198.51.100.2: plenvik-hive, sshd)
#
# Needs root and a built tree (scripts/build). Installs openssh-server and openssh-client when
# they are missing (the benchmark's only peer). Everything runs in namespaces it makes and
# removes again.
#   bench/core/throughput.sh [megabytes per stream (default 400)] [latency requests (default 300)]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mb="${1:-400}"
requests="${2:-300}"
bin="$root/build/bin"
tests="$root/build/cmake/tests"
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }
[ -x "$bin/plenvik-hive" ] && [ -x "$tests/bin/plenvik-core-run" ] || { echo "build first: scripts/build" >&2; exit 1; }
if ! command -v sshd >/dev/null || ! command -v ssh >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends openssh-server openssh-client >/dev/null || {
    apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends openssh-server openssh-client >/dev/null; }
fi
SSHD="$(command -v sshd || echo /usr/sbin/sshd)"

C=pvbc$$; N=pvbn$$; I=pvbi$$
work="$(mktemp -d)"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for ns in $C $N $I; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in $C $N $I; do ip netns add $ns; ip -n $ns link set lo up; done
ip -n $C link add c0 type veth peer name i0 netns $I
ip -n $N link add n0 type veth peer name i1 netns $I
ip -n $C addr add 192.0.2.2/24 dev c0; ip -n $C link set c0 up; ip -n $C route add default via 192.0.2.1
ip -n $I addr add 192.0.2.1/24 dev i0; ip -n $I link set i0 up
ip -n $I addr add 198.51.100.1/24 dev i1; ip -n $I link set i1 up
ip -n $I addr add 203.0.113.10/32 dev lo
ip -n $N addr add 198.51.100.2/24 dev n0; ip -n $N link set n0 up; ip -n $N route add default via 198.51.100.1
ip netns exec $I sysctl -qw net.ipv4.ip_forward=1

ip netns exec $I "$bin/plenvik-netlab" web --listen 0.0.0.0 --port 80 & pids+=($!)
echo "user-1 bench-token" > "$work/tokens"
ip netns exec $N "$bin/plenvik-hive" --host node1.test --ca-cert "$tests/core/pki/ca.pem" --ca-key "$tests/core/pki/ca.key" \
  --tokens "$work/tokens" --dns 203.0.113.53 --tun hive0 --linkup-limit 0 --linkdown-limit 0 --log "$work/hive.log" \
  --ready "$work/hive.port" & pids+=($!)
hive_pid=$!

# sshd in the node namespace, with keys made for this run only.
mkdir -p "$work/ssh" && chmod 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user" >/dev/null
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"; chmod 600 "$work/ssh/authorized_keys"
cat > "$work/ssh/sshd_config" <<CFG
ListenAddress 198.51.100.2
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
PidFile $work/ssh/sshd.pid
CFG
mkdir -p /run/sshd
ip netns exec $N "$SSHD" -D -f "$work/ssh/sshd_config" & pids+=($!)

for _ in $(seq 100); do
  [ -s "$work/hive.port" ] && ip netns exec $C "$bin/plenvik-netlab" fetch http://203.0.113.10/ --timeout 1 >/dev/null 2>&1 && break
  sleep 0.05
done
port="$(cat "$work/hive.port")"
ip netns exec $C ssh -q -N -D 127.0.0.1:1080 -i "$work/ssh/user" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o Ciphers=aes128-gcm@openssh.com root@198.51.100.2 & pids+=($!)
ssh_pid=$!

# The core, driven as the helper drives it.
mkfifo "$work/core.in"
PLENVIK_FAKE_NETTOOL_STATE="$work" ip netns exec $C "$tests/bin/plenvik-core-run" "$tests/lib/libcore.so" \
  < "$work/core.in" > "$work/core.out" 2> "$work/core.log" & pids+=($!)
core_pid=$!
exec 3> "$work/core.in"
printf 'Bench\n' > "$work/services"
core() { printf '%s\n' "$1" >&3; }
core $'init\tBench\tbench\tbench\tbench\t1'
core 'loop'
for kv in "HiveIP 198.51.100.2" "Hive node1.test" "HivePort $port" "Token bench-token" "UID user-1" \
          "ForceRouting on" "LinkupLimit 0" "LinkdownLimit 0" "DNSServer 203.0.113.53"; do
  core "opt	${kv%% *}	${kv#* }"
done

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # utime + stime in clock ticks
hz="$(getconf CLK_TCK)"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
bytes=$((mb * 1000000))
fetch() { ip netns exec $C "$bin/plenvik-netlab" fetch "$@" --timeout 60; }
json() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }

results=()
measure() {  # name, cpu pids, fetch options...
  local name="$1" pidlist="$2"; shift 2
  local line1 line4 c0 c1 gbit1 gbit4 cpu_s
  c0=0; for p in $pidlist; do c0=$((c0 + $(cpu $p))); done
  line1="$(fetch "http://203.0.113.10/bytes/$bytes" "$@")"
  c1=0; for p in $pidlist; do c1=$((c1 + $(cpu $p))); done
  line4="$(fetch "http://203.0.113.10/bytes/$bytes" --parallel 4 "$@")"
  gbit1="$(echo "$line1" | awk -v b="$(echo "$line1" | json bytes)" -v s="$(echo "$line1" | json seconds)" 'BEGIN{printf "%.2f", b*8/s/1e9}')"
  gbit4="$(echo "$line4" | awk -v b="$(echo "$line4" | json bytes)" -v s="$(echo "$line4" | json seconds)" 'BEGIN{printf "%.2f", b*8/s/1e9}')"
  if [ -n "$pidlist" ]; then
    cpu_s="$(awk -v t=$((c1 - c0)) -v hz="$hz" -v b="$(echo "$line1" | json bytes)" 'BEGIN{printf "%.2f", (t/hz)/(b*8/1e9)}')"
  else cpu_s="-"; fi
  local lat
  lat="$(fetch http://203.0.113.10/whoami --repeat "$requests" "$@")"
  results+=("| $name | $gbit1 | $gbit4 | $(echo "$lat" | json median_ms) | $(echo "$lat" | json p99_ms) | $cpu_s |")
}

measure "direct" ""
core 'proxyon'
measure "proxy mode (SOCKS5)" "$core_pid $hive_pid" --socks 127.0.0.1:1234
measure "proxy mode (HTTP CONNECT)" "$core_pid $hive_pid" --connect-proxy 127.0.0.1:9876
# Memory per open connection through the proxy: 1000 connections held open.
rss0="$(rss $core_pid)"; hive0="$(rss $hive_pid)"
mkfifo "$work/hold.in"
ip netns exec $C "$bin/plenvik-netlab" hold --socks 127.0.0.1:1234 --count 1000 http://203.0.113.10/ < "$work/hold.in" > "$work/hold.out" & hold=$!
exec 4> "$work/hold.in"
for _ in $(seq 400); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
rss1="$(rss $core_pid)"; hive1="$(rss $hive_pid)"
exec 4>&-; wait $hold || true
core 'proxyoff'
core 'on'
sleep 0.5
measure "tunnel mode" "$core_pid $hive_pid"
core 'off'
sshd_pids="$(pgrep -f "sshd: root" | tr '\n' ' ' || true)"
measure "ssh -D (OpenSSH, aes128-gcm)" "$ssh_pid $sshd_pids" --socks 127.0.0.1:1080
ssh_rss0="$(rss $ssh_pid)"
mkfifo "$work/hold2.in"
ip netns exec $C "$bin/plenvik-netlab" hold --socks 127.0.0.1:1080 --count 1000 http://203.0.113.10/ < "$work/hold2.in" > "$work/hold2.out" & hold=$!
exec 4> "$work/hold2.in"
for _ in $(seq 400); do grep -q held "$work/hold2.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
ssh_rss1="$(rss $ssh_pid)"
exec 4>&-; wait $hold || true

echo "## $(date +%F), $(nproc) cores, $mb MB per stream, $requests requests for latency"
echo
echo "| path | 1 stream, Gbit/s | 4 streams, Gbit/s | request median, ms | request p99, ms | CPU s per Gbit (client + server) |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo
echo "Memory per open connection (1000 held through SOCKS5): core $(( (rss1 - rss0) )) KiB / 1000 = $(awk -v d=$((rss1 - rss0)) 'BEGIN{printf "%.1f", d/1000}') KiB, node $(awk -v d=$((hive1 - hive0)) 'BEGIN{printf "%.1f", d/1000}') KiB; ssh client $(awk -v d=$((ssh_rss1 - ssh_rss0)) 'BEGIN{printf "%.1f", d/1000}') KiB"
