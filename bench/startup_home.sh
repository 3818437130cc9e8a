#!/usr/bin/env bash
# Cold start of Plenvik to the first frame of the route "home" against the development
# backend on loopback, and the share of that time spent in each start-up stage. Each run
# starts in a fresh HOME whose privacy policy was agreed at an earlier start (so no dialog
# waits for a person). Prints the median and the spread.
#   bench/startup_home.sh [runs]     (default 10; needs a built tree: scripts/build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-10}"
plenvik="$root/build/bin/Plenvik"
[ -x "$plenvik" ] || { echo "build first: scripts/build" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  "$root/scripts/devstack" stop --dir "$work/stack" >/dev/null 2>&1 || true
  [ -n "${PLENVIK_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/devstack" start --dir "$work/stack" >/dev/null
display=":$((150 + RANDOM % 50))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 0.5
export DISPLAY="$display"

# Elapsed seconds of the first production line starting with each marker, from logs.txt
# (a record's time line "│ HH:mm:ss.zzz (+H:MM:SS.micro)" is followed by its message line).
marks() {
  awk '
    /^│ [0-9][0-9]:[0-9][0-9]:/ { match($0, /\(\+[0-9]+:[0-9]+:[0-9.]+\)/); t = substr($0, RSTART + 2, RLENGTH - 3);
                                   split(t, p, ":"); at = p[1] * 3600 + p[2] * 60 + p[3]; next }
    /^│ 🐛 / { m = $0; sub(/^│ 🐛 /, "", m);
              if (!("ssc" in s) && m == "Ssc") s["ssc"] = at;
              if (!("root" in s) && m == "r()e") s["root"] = at;
              if (!("native" in s) && index(m, "spg 4 ") == 1) s["native"] = at;
              if (!("host" in s) && index(m, "spl Load init data from") == 1) s["host"] = at;
              if (!("data" in s) && m == "spl All requests to host is completed") s["data"] = at;
              if (!("home" in s) && index(m, "nav ") == 1 && ("data" in s)) s["home"] = at; }
    END { printf "%s %s %s %s %s %s\n", s["ssc"], s["root"], s["native"], s["host"], s["data"], s["home"] }' "$1"
}

homes=()
stages=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home/run" "$home/.config/com.plenvik424.mac" && chmod 700 "$home/run"
  echo '{"privacyPolicyAgreed": true}' >"$home/.config/com.plenvik424.mac/shared_preferences.json"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" PLENVIK_REPORT_FIRST_FRAME=1 \
    "$plenvik" --config "$work/stack/client.json" >/dev/null 2>"$work/err$i" &
  pid=$!
  for _ in $(seq 600); do grep -q home-frame-ms "$work/err$i" && break; sleep 0.05; done
  sleep 0.5
  kill "$pid"; wait "$pid" 2>/dev/null || true
  homes+=("$(awk '/home-frame-ms/ {print $2}' "$work/err$i")")
  stages+=("$(marks "$home/.local/share/com.plenvik424.mac/logs.txt")")
done

summary() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %s (min %s, max %s)", a[int((NR+1)/2)], a[1], a[NR]}'; }
echo "cold start to the first frame of home, ms: $(summary "${homes[@]}")"
# The share of each stage in the time from the first log line to the home route (medians).
printf '%s\n' "${stages[@]}" | awk '
  { n++; d[n,1] = $1; d[n,2] = $2 - $1; d[n,3] = $3 - $2; d[n,4] = $4 - $3; d[n,5] = $5 - $4; d[n,6] = $6 - $5; tot[n] = $6 }
  END {
    split("set-up of logging and services|window, tray and translations|tunnel access, device context and tunnel init|stored user and host choice|init data from the host|routing mode, first screen and clean-up", name, "|");
    for (k = 1; k <= 6; k++) {
      for (i = 1; i <= n; i++) v[i] = (tot[i] > 0 ? 100 * d[i,k] / tot[i] : 0);
      for (i = 2; i <= n; i++) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; j-- } v[j + 1] = x }
      printf "  %-48s %5.1f %%\n", name[k], v[int((n + 1) / 2)]; delete v
    }
  }'
