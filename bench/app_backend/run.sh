#!/usr/bin/env bash
# Runs the backend access benchmark against a development stack of its own.
#   bench/app_backend/run.sh [benchmark options]
exec "$(dirname "$0")/../with-devstack.sh" backend_bench "$@"
