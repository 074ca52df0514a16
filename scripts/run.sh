#!/usr/bin/env bash
# Sets up the machine and builds. With no arguments it runs the demo: the
# controller against a simulated cluster on 127.0.0.1, told step by step. With
# arguments it runs pod-rebalancer with them, e.g. -kubeconfig="$HOME/.kube/config".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ $# -eq 0 ]; then
  dir=$(bash scripts/build.sh --target pod-rebalancer fakecluster | tail -n 1)
  exec "$dir/tools/fakecluster" --demo --controller "$dir/pod-rebalancer"
fi
dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
exec "$dir/pod-rebalancer" "$@"
