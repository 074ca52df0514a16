#!/usr/bin/env bash
# Lists every test case that skipped in a CTest run, with its reason, from
# the run's log (BUILD_DIR/Testing/Temporary/LastTest.log):
#
#   skipped: pid1_signal_test PidOne.KeepsTheMask: needs root ...
#
# Prints nothing when nothing skipped. A program whose every case skipped is
# also counted as skipped by CTest itself (tests/CMakeLists.txt).
set -euo pipefail
log=${1:?usage: skip_summary.sh BUILD_DIR/Testing/Temporary/LastTest.log}
[ -f "$log" ] || exit 0
# GoogleTest writes "FILE:LINE: Skipped", the reason's lines, then
# "[  SKIPPED ] Suite.Case (N ms)".
awk '
  /^[0-9]+\/[0-9]+ Test: / { program = $3; reason = ""; inReason = 0; next }
  /: Skipped$/ { inReason = 1; reason = ""; next }
  /^\[  SKIPPED \] [^ ]+ \(/ {
    if (inReason) {
      printf "skipped: %s %s: %s\n", program, $4, (reason == "" ? "(no reason given)" : reason)
      n++
    }
    inReason = 0
    next
  }
  inReason && NF { reason = (reason == "" ? $0 : reason " " $0) }
  END { if (n) printf "%d test case(s) skipped; each line above says why\n", n }
' "$log"
