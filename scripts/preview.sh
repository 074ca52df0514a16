#!/usr/bin/env bash
# Runs the preview plugin from this checkout: what the controller's first
# pass would delete if it started now (`kubectl pod-rebalancer preview`, see
# the README's "Operating it"). Builds it first (scripts/build.sh), then hands
# every argument on:
#
#   scripts/preview.sh [--kubeconfig PATH] [--context NAME] [-max-pod-cnt=N]
#
# scripts/preview.sh --help says more. PREVIEW_BIN runs that program instead
# of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bin=${PREVIEW_BIN:-}
if [ -z "$bin" ]; then
  log=$(mktemp)
  if ! dir=$(bash "$root/scripts/build.sh" --target kubectl-pod_rebalancer-preview 2>"$log" | tail -n 1); then
    cat "$log" >&2
    rm -f "$log"
    echo "preview: building the plugin failed (above); scripts/setup.sh installs what it needs" >&2
    exit 1
  fi
  rm -f "$log"
  bin=$root/$dir/kubectl-pod_rebalancer-preview
fi
exec "$bin" "$@"
