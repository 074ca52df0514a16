#!/usr/bin/env bash
# Soak run: builds the controller and the soak driver, then runs the
# controller against a simulated cluster that keeps changing, with a fault
# about every 20 s, and checks that every rise of the Ready count was acted on
# and that memory, descriptors and threads did not grow.
#   scripts/soak.sh [--minutes N] [--seed N]     (default 3 minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh --target pod-rebalancer --target soak | tail -n 1)
exec "$dir/tests/soak" "$@"
