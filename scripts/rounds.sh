#!/usr/bin/env bash
# Runs the suite of one build variant N times in a row, each round beside two
# CPU-bound processes, and stops at the first failing round: the check that a
# test does not flake when the machine is busy.
#   scripts/rounds.sh VARIANT N [TEST...]
# VARIANT is that of scripts/test.sh (release, asan, tsan); without TEST names
# the round is the suite without the `real` tests. Each round's output goes to
# build-rounds/VARIANT-I.out, a line per round to build-rounds/VARIANT.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/rounds.sh VARIANT N [TEST...]" >&2
  exit 2
fi
variant=$1 n=$2
shift 2
out=build-rounds
mkdir -p "$out"
log=$out/$variant.log
: >"$log"

which=(EXCLUDE_LABEL=real)
[ $# -eq 0 ] || which=(TESTS="$*")

hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || { kill "${hogs[@]}" 2>/dev/null || true; wait "${hogs[@]}" 2>/dev/null || true; }
  hogs=()
}
trap stop_hogs EXIT

for i in $(seq 1 "$n"); do
  # The hogs and the suite at the same niceness: the suite gets about half
  # of the machine. Each hog ends on its own should this script be killed.
  for _ in 1 2; do
    nice -n 10 timeout 1800 sha256sum /dev/zero >/dev/null &
    hogs+=($!)
  done
  start=$SECONDS
  rc=0
  env VARIANT="$variant" "${which[@]}" nice -n 10 bash scripts/test.sh >"$out/$variant-$i.out" 2>&1 || rc=$?
  stop_hogs
  summary=$(grep -E 'tests passed|tests failed' "$out/$variant-$i.out" | tail -n 1 || true)
  echo "round $i: exit $rc after $((SECONDS - start)) s; $summary" | tee -a "$log"
  if [ "$rc" -ne 0 ]; then
    echo "rounds: round $i of $n failed; its output: $out/$variant-$i.out" >&2
    exit 1
  fi
done
echo "rounds: $n of $n passed" | tee -a "$log"
