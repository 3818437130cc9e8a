#!/usr/bin/env bash
# Runs the connection benchmark against a development stack of its own.
#   bench/app_connection/run.sh [benchmark options]
exec "$(dirname "$0")/../with-devstack.sh" connection_bench "$@"
