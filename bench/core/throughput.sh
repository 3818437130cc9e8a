#!/usr/bin/env bash
# Throughput, added time per connection, CPU per Gbit, memory per connection and idle CPU of the
# tunnel core, side by side with the direct path and with OpenSSH dynamic forwarding (ssh -D),
# over the same links:
#
#   client (192.0.2.2) ── internet (router; web and iperf3 server 203.0.113.10) ── node (198.51.100.2: plenvik-hive, sshd)
#   far client (10.50.0.2) ══ 50 ms (two tap devices, vde_switch hubs, wirefilter -d 25) ══ internet
#
# Needs root and a built tree (scripts/build). Installs what the benchmark alone needs when it
# is missing (openssh-server, openssh-client, vde2, iperf3) through scripts/install-deps.
# Everything runs in namespaces it makes and removes again.
#   bench/core/throughput.sh [MB per stream (400)] [latency requests (300)] [MB over the 50 ms link (150)]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mb="${1:-400}"
requests="${2:-300}"
farMb="${3:-150}"
# PLENVIK_BENCH_BIN and PLENVIK_BENCH_TESTS point at another build's programs (a copy of an
# earlier build, for a before and after on the same machine at the same time).
bin="${PLENVIK_BENCH_BIN:-$root/build/bin}"
tests="${PLENVIK_BENCH_TESTS:-$root/build/cmake/tests}"
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }
[ -x "$bin/plenvik-hive" ] && [ -x "$tests/bin/plenvik-core-run" ] || { echo "build first: scripts/build" >&2; exit 1; }
need=()
command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null || need+=(openssh-client)
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need+=(vde2)
command -v iperf3 >/dev/null || need+=(iperf3)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} (scripts/install-deps)" >&2
  "$root/scripts/install-deps" >/dev/null
fi
SSHD="$(command -v sshd || echo /usr/sbin/sshd)"

C=pvbc$$; N=pvbn$$; I=pvbi$$; D=pvbd$$
work="$(mktemp -d)"
pids=()
# shellcheck source=lab.sh
source "$root/bench/core/lab.sh"
trap 'endLab $C $N $I $D' EXIT

for ns in $C $N $I $D; do ip netns add $ns; ip -n $ns link set lo up; done
ip -n $C link add c0 type veth peer name i0 netns $I
ip -n $N link add n0 type veth peer name i1 netns $I
ip -n $C addr add 192.0.2.2/24 dev c0; ip -n $C link set c0 up; ip -n $C route add default via 192.0.2.1
ip -n $I addr add 192.0.2.1/24 dev i0; ip -n $I link set i0 up
ip -n $I addr add 198.51.100.1/24 dev i1; ip -n $I link set i1 up
ip -n $I addr add 203.0.113.10/32 dev lo
ip -n $N addr add 198.51.100.2/24 dev n0; ip -n $N link set n0 up; ip -n $N route add default via 198.51.100.1
ip netns exec $I sysctl -qw net.ipv4.ip_forward=1

# The 50 ms link: a tap device on each side, each on a vde_switch hub, wirefilter between them
# delaying each direction by 25 ms (this kernel has no netem).
mkdir -p "$work/vde"
ip netns exec $D vde_switch --hub --tap tapd --sock "$work/vde/d.sock" --daemon --pidfile "$work/vde/d.pid"
ip netns exec $I vde_switch --hub --tap tapi --sock "$work/vde/i.sock" --daemon --pidfile "$work/vde/i.pid"
for _ in $(seq 100); do [ -S "$work/vde/d.sock/ctl" ] && [ -S "$work/vde/i.sock/ctl" ] && break; sleep 0.05; done
wirefilter -v "$work/vde/d.sock:$work/vde/i.sock" -d 25 --daemon --pidfile "$work/vde/w.pid"
ip -n $D addr add 10.50.0.2/24 dev tapd; ip -n $D link set tapd up; ip -n $D route add default via 10.50.0.1
ip -n $I addr add 10.50.0.1/24 dev tapi; ip -n $I link set tapi up

# Four server threads, so that the web server is not what limits four parallel downloads.
ip netns exec $I "$bin/plenvik-netlab" web --listen 0.0.0.0 --port 80 --threads 4 & pids+=($!)
ip netns exec $I iperf3 -s -B 203.0.113.10 >/dev/null 2>&1 & pids+=($!)
echo "user-1 bench-token" > "$work/tokens"
# The authority the test library trusts (its settings file names it): every build makes a new
# one, so that of a copied build is the one of the tree it was built in.
ca="$(grep -o '"node.trustedCaFile": *"[^"]*"' "$tests/core/core-settings.json" | cut -d'"' -f4)"
[ -f "$ca" ] || ca="$tests/core/pki/ca.pem"
ip netns exec $N "$bin/plenvik-hive" --host node1.test --ca-cert "$ca" --ca-key "$(dirname "$ca")/ca.key" \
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
sshOptions=(-q -N -i "$work/ssh/user" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Ciphers=aes128-gcm@openssh.com)
ip netns exec $C ssh "${sshOptions[@]}" -D 127.0.0.1:1080 root@198.51.100.2 & pids+=($!)
ssh_pid=$!
ip netns exec $D ssh "${sshOptions[@]}" -D 127.0.0.1:1080 root@198.51.100.2 & pids+=($!)

# A core per client namespace, driven as the helper drives it.
startCore() {  # namespace, fd, name
  local ns="$1" fd="$2" name="$3"
  mkdir -p "$work/$name"; printf 'Bench\n' > "$work/$name/services"
  mkfifo "$work/$name/in"
  PLENVIK_FAKE_NETTOOL_STATE="$work/$name" ip netns exec "$ns" "$tests/bin/plenvik-core-run" "$tests/lib/libcore.so" \
    < "$work/$name/in" > "$work/$name/out" 2> "$work/$name/log" & pids+=($!)
  eval "exec $fd> \"$work/$name/in\""
  local line
  for line in $'init\tBench\tbench\tbench\tbench\t1' 'loop' "opt	HiveIP	198.51.100.2" "opt	Hive	node1.test" \
              "opt	HivePort	$port" "opt	Token	bench-token" "opt	UID	user-1" "opt	ForceRouting	on" \
              "opt	LinkupLimit	0" "opt	LinkdownLimit	0" "opt	DNSServer	203.0.113.53"; do
    printf '%s\n' "$line" >&"$fd"
  done
  for _ in $(seq 600); do [ "$(wc -l < "$work/$name/out")" -ge 11 ] && break; sleep 0.05; done
}
startCore $C 3 core
core_pid=$!
startCore $D 5 far
# Sends a command and waits for its answer line.
drive() {  # fd, name, command
  local n; n="$(wc -l < "$work/$2/out")"
  printf '%s\n' "$3" >&"$1"
  for _ in $(seq 600); do [ "$(wc -l < "$work/$2/out")" -gt "$n" ] && return 0; sleep 0.05; done
  echo "the core in $2 did not answer $3" >&2; return 1
}
core() { drive 3 core "$1"; }
far() { drive 5 far "$1"; }

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # utime + stime in clock ticks
hz="$(getconf CLK_TCK)"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
bytes=$((mb * 1000000))
fetchIn() { local ns="$1"; shift; ip netns exec "$ns" "$bin/plenvik-netlab" fetch "$@" --timeout 120; }
json() { grep -o "\"$1\":[0-9.]*" | head -1 | cut -d: -f2; }  # the first (the whole answer's) value
gbit() { awk -v b="$(echo "$1" | json bytes)" -v s="$(echo "$1" | json seconds)" 'BEGIN{printf "%.2f", b*8/s/1e9}'; }
ticks() { local t=0 p; for p in $1; do t=$((t + $(cpu "$p"))); done; echo $t; }

median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# The machine is shared and its speed drifts over the minutes of a run, so the paths take
# turns: each round measures every path once, and each figure is the median of three rounds.
declare -A g1 g4 cpus lats p99s ipDown ipUp
sample() {  # key, cpu pids, fetch options...: one round of one path
  local key="$1" pidlist="$2" line c0 c1 lat; shift 2
  c0=$(ticks "$pidlist")
  line="$(fetchIn $C "http://203.0.113.10/bytes/$bytes" "$@")"
  c1=$(ticks "$pidlist")
  g1[$key]+="$(gbit "$line") "
  [ -n "$pidlist" ] && cpus[$key]+="$(awk -v t=$((c1 - c0)) -v hz="$hz" -v b="$(echo "$line" | json bytes)" 'BEGIN{printf "%.2f", (t/hz)/(b*8/1e9)}') "
  g4[$key]+="$(gbit "$(fetchIn $C "http://203.0.113.10/bytes/$bytes" --parallel 4 "$@")") "
  lat="$(fetchIn $C http://203.0.113.10/whoami --repeat "$requests" "$@")"
  lats[$key]+="$(echo "$lat" | json median_ms) "
  p99s[$key]+="$(echo "$lat" | json p99_ms) "
}
iperfOnce() {  # key: one iperf3 run down and one up, in Gbit/s
  local run=(ip netns exec $C iperf3 -c 203.0.113.10 -t 3 -O 1 -f g)
  ipDown[$1]+="$("${run[@]}" -R | awk '/receiver/ {print $(NF-2)}') "
  ipUp[$1]+="$("${run[@]}" | awk '/receiver/ {print $(NF-2)}') "
}
# The 50 ms link's rate moves from one transfer to the next (the vde hub and wirefilter lose
# packets in bursts), so each path runs once per round, in turn, for three rounds.
declare -A far farRuns
farOne() {  # key, fetch options...
  local key="$1"; shift
  farRuns[$key]+="$(gbit "$(fetchIn $D "http://203.0.113.10/bytes/$((farMb * 1000000))" "$@")") "
}
holdMemory() {  # socks port, pids: their resident KiB before and while 1000 connections are held open
  local socks="$1" r0 r1 p; shift
  r0="$(for p in "$@"; do rss "$p"; done | tr '\n' ' ')"
  rm -f "$work/hold.in" "$work/hold.out"; mkfifo "$work/hold.in"
  ip netns exec $C "$bin/plenvik-netlab" hold --socks "127.0.0.1:$socks" --count 1000 http://203.0.113.10/ < "$work/hold.in" > "$work/hold.out" & local hold=$!
  exec 4> "$work/hold.in"
  for _ in $(seq 400); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  r1="$(for p in "$@"; do rss "$p"; done | tr '\n' ' ')"
  echo "$r0$r1"
  exec 4>&-; wait $hold || true
}

for round in 1 2 3; do
  sample direct ""
  iperfOnce direct
  core 'proxyon'
  sample socks "$core_pid $hive_pid" --socks 127.0.0.1:1234
  sample connect "$core_pid $hive_pid" --connect-proxy 127.0.0.1:9876
  # Memory per connection once, in the first round, after the first proxied transfers.
  if [ $round = 1 ]; then read -r core0 hive0 core1 hive1 < <(holdMemory 1234 $core_pid $hive_pid); fi
  core 'proxyoff'; core 'on'
  sample tunnel "$core_pid $hive_pid"
  iperfOnce tunnel
  core 'off'
  # sshd's session processes (looked up each round: they start after the login).
  sample ssh "$ssh_pid $(pgrep -f "sshd: root" | tr '\n' ' ' || true)" --socks 127.0.0.1:1080
  if [ $round = 1 ]; then read -r ssh0 ssh1 < <(holdMemory 1080 $ssh_pid); fi
done
declare -A one four lat1 cpuOf
results=()
for key in direct socks connect tunnel ssh; do
  case $key in
    direct) name="direct" ;; socks) name="proxy mode (SOCKS5)" ;; connect) name="proxy mode (HTTP CONNECT)" ;;
    tunnel) name="tunnel mode" ;; ssh) name="ssh -D (OpenSSH, aes128-gcm)" ;;
  esac
  one[$key]="$(echo "${g1[$key]}" | median)"
  four[$key]="$(echo "${g4[$key]}" | median)"
  lat1[$key]="$(echo "${lats[$key]}" | median)"
  cpuOf[$key]="-"
  [ -n "${cpus[$key]:-}" ] && cpuOf[$key]="$(echo "${cpus[$key]}" | median)"
  results+=("| $name | ${one[$key]} | ${four[$key]} | ${lat1[$key]} | $(echo "${p99s[$key]}" | median) | ${cpuOf[$key]} |")
done
directDown="$(echo "${ipDown[direct]}" | median)"; directUp="$(echo "${ipUp[direct]}" | median)"
tunnelDown="$(echo "${ipDown[tunnel]}" | median)"; tunnelUp="$(echo "${ipUp[tunnel]}" | median)"
core 'on'
# Idle: the tunnel up, nothing sent, for 10 s.
sleep 1
idle0=$(cpu $core_pid); sleep 10; idle1=$(cpu $core_pid)
core 'off'

# The 50 ms link, one stream each.
for _ in 1 2 3; do
  farOne direct
  far 'proxyon'
  farOne socks --socks 127.0.0.1:1234
  far 'proxyoff'; far 'on'
  farOne tunnel
  far 'off'
  farOne ssh --socks 127.0.0.1:1080
done
far_results=()
for key in direct socks tunnel ssh; do
  far[$key]="$(printf '%s\n' ${farRuns[$key]} | median)"
  case $key in direct) name="direct TCP" ;; socks) name="proxy mode (SOCKS5)" ;; tunnel) name="tunnel mode" ;; ssh) name="ssh -D" ;; esac
  far_results+=("| $name | ${far[$key]} | $(printf '%s\n' ${farRuns[$key]} | sort -g | tr '\n' ' ')|")
done

echo "## $(date +%F), $(nproc) cores (load $(cut -d' ' -f1 /proc/loadavg)), $mb MB per stream (median of 3), $requests requests for latency"
echo
echo "| path | 1 stream, Gbit/s | 4 streams, Gbit/s | request median, ms | request p99, ms | CPU s per Gbit (client + server) |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo
echo "iperf3 (down / up, Gbit/s, median of 3): direct $directDown / $directUp; through the tunnel $tunnelDown / $tunnelUp"
echo
per() { awk -v d=$(($2 - $1)) 'BEGIN{printf "%.1f", d/1000}'; }
echo "Memory per open connection (1000 held through SOCKS5): core $(per "$core0" "$core1") KiB, node $(per "$hive0" "$hive1") KiB; ssh client $(per "$ssh0" "$ssh1") KiB"
echo "Idle CPU with the tunnel up (10 s): core $(awk -v t=$((idle1 - idle0)) -v hz="$hz" 'BEGIN{printf "%.2f", 100*t/hz/10}') % of a core"
echo
echo "One stream over the 50 ms link ($farMb MB, three rounds):"
echo
echo "| path | Gbit/s, median | the three rounds |"
echo "|---|---|---|"
printf '%s\n' "${far_results[@]}"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b > 0) ? a / b : 0}'; }
added() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a - b}'; }
echo
echo "Against the targets: proxy mode (SOCKS5) $(ratio "${one[socks]}" "${one[direct]}") of direct on one stream and $(ratio "${four[socks]}" "${four[direct]}") on four, $(ratio "${one[socks]}" "${one[ssh]}") and $(ratio "${four[socks]}" "${four[ssh]}") x ssh -D;"
echo "tunnel mode $(ratio "${one[tunnel]}" "${one[direct]}") of direct (iperf3 $(ratio "$tunnelDown" "$directDown") down, $(ratio "$tunnelUp" "$directUp") up);"
echo "added per new connection: proxy $(added "${lat1[socks]}" "${lat1[direct]}") ms (SOCKS5), $(added "${lat1[connect]}" "${lat1[direct]}") ms (CONNECT), tunnel $(added "${lat1[tunnel]}" "${lat1[direct]}") ms, ssh -D $(added "${lat1[ssh]}" "${lat1[direct]}") ms;"
echo "50 ms link: proxy mode $(ratio "${far[socks]}" "${far[direct]}"), tunnel mode $(ratio "${far[tunnel]}" "${far[direct]}"), ssh -D $(ratio "${far[ssh]}" "${far[direct]}") of direct TCP;"
echo "CPU s per Gbit: proxy mode ${cpuOf[socks]}, tunnel mode ${cpuOf[tunnel]}, ssh -D ${cpuOf[ssh]}."
