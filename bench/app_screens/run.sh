#!/usr/bin/env bash
# Runs the home screen benchmark against a development stack of its own.
#   bench/app_screens/run.sh [benchmark options]
exec "$(dirname "$0")/../with-devstack.sh" home_bench "$@"
