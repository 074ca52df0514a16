#!/usr/bin/env bash
# Sets up the machine, builds pod-rebalancer and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
exec "$dir/pod-rebalancer" "$@"
