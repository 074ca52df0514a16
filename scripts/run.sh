#!/usr/bin/env bash
# With no arguments: the demo, the controller against a simulated cluster on
# 127.0.0.1, told step by step (sets up the machine and builds first).
# With --real: the same story on a real Kubernetes control plane built from
# Go modules (its first run builds that, 15 to 30 minutes).
# With other arguments: runs pod-rebalancer with them, e.g.
# -kubeconfig="$HOME/.kube/config". Then nothing is installed when the
# binary is already built; otherwise only what building it needs.
# VARIANT=arm64 with no arguments: the demo with the aarch64 cross build of
# the controller and the simulated cluster, both run by qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "")
    if [ "${VARIANT:-}" = arm64 ]; then
      bash scripts/setup.sh --arm64
      bash scripts/qemu_binfmt.sh
      dir=$(VARIANT=arm64 bash scripts/build.sh --target pod-rebalancer fakecluster | tail -n 1)
      # Emulated, each step takes longer than the demo's own bound allows.
      exec "$dir/tools/fakecluster" --demo --controller "$dir/pod-rebalancer" --timeout 180
    fi
    bash scripts/setup.sh --demo
    dir=$(bash scripts/build.sh --target pod-rebalancer fakecluster | tail -n 1)
    exec "$dir/tools/fakecluster" --demo --controller "$dir/pod-rebalancer" ;;
  --real)
    bash scripts/setup.sh
    dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
    exec bash scripts/demo-real.sh "$dir/pod-rebalancer" ;;
esac
if [ -x build/pod-rebalancer ]; then
  cmake --build build --target pod-rebalancer >&2  # brings it up to date, nothing more
  exec build/pod-rebalancer "$@"
fi
bash scripts/setup.sh --product
dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
exec "$dir/pod-rebalancer" "$@"
