#!/usr/bin/env bash
# Cold start of Plenvik to the first frame of its root view, and its resident memory once
# started. Runs each start in a fresh HOME; prints the median and the spread.
#   bench/startup.sh [runs]          (default 10; needs a built tree: scripts/build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-10}"
plenvik="$root/build/bin/Plenvik"
[ -x "$plenvik" ] || { echo "build first: scripts/build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
display=":$((150 + RANDOM % 50))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 0.5
export DISPLAY="$display"

frames=()
rss=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" PLENVIK_REPORT_FIRST_FRAME=1 \
    "$plenvik" 2>"$work/err$i" &
  pid=$!
  for _ in $(seq 200); do grep -q first-frame-ms "$work/err$i" && break; sleep 0.05; done
  sleep 1
  rss+=("$(awk '/VmRSS/ {print $2}' /proc/$pid/status)")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  frames+=("$(awk '/first-frame-ms/ {print $2}' "$work/err$i")")
done

summary() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %s (min %s, max %s)", a[int((NR+1)/2)], a[1], a[NR]}'; }
echo "cold start to first frame, ms: $(summary "${frames[@]}")"
echo "resident memory after start, KiB: $(summary "${rss[@]}")"
