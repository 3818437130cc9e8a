#!/usr/bin/env bash
# Runs the core services benchmarks with a real Secret Service: gnome-keyring in its own D-Bus
# session, its keyrings in a temporary HOME. Needs a built tree (scripts/build).
#   bench/app_core/run.sh [benchmark options]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bench="$root/build/cmake/bench/bin/core_services_bench"
[ -x "$bench" ] || { echo "build first: scripts/build" >&2; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
  dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"' \
  "$bench" "$@" 2> >(grep -v "fd limit" >&2)
