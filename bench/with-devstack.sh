#!/usr/bin/env bash
# Runs one benchmark executable against a development stack of its own (started in a
# temporary folder and stopped afterwards), with a fresh HOME. Needs a built tree
# (scripts/build).
#   bench/with-devstack.sh NAME [benchmark options]     (NAME in build/cmake/bench/bin)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name="$1"
shift
bench="$root/build/cmake/bench/bin/$name"
[ -x "$bench" ] || { echo "build first: scripts/build" >&2; exit 1; }
dir="$(mktemp -d)"
trap '"$root/scripts/devstack" stop --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
"$root/scripts/devstack" start --dir "$dir" >/dev/null
HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" PLENVIK_BENCH_DEVSTACK="$dir/devstack.json" \
  "$bench" --config "$dir/client.json" "$@"
