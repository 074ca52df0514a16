#!/usr/bin/env bash
# Fails when a test log shows a credential the tests use.
#
#   scripts/check_secrets.sh <ctest-log>...
#
# The credentials are the quoted values of the kSecret... constants in
# testing/test_secrets.h (the one place the tests take tokens and
# passwords from). Private keys are made at run time in temporary
# directories, so for them the rule is that no PEM private key block (its
# "PRIVATE KEY-----" armour line) may appear in a log at all.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <ctest-log>..." >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
header="$root/testing/test_secrets.h"

mapfile -t names < <(sed -n 's/.*constexpr const char\* \(kSecret[A-Za-z0-9_]*\) = "[^"]*";.*/\1/p' "$header")
mapfile -t secrets < <(sed -n 's/.*constexpr const char\* kSecret[A-Za-z0-9_]* = "\([^"]*\)";.*/\1/p' "$header")
if [ "${#secrets[@]}" -eq 0 ]; then
  echo "check_secrets: no credentials found in $header" >&2
  exit 2
fi

status=0
for log in "$@"; do
  if [ ! -r "$log" ]; then
    echo "check_secrets: cannot read $log" >&2
    exit 2
  fi
  for i in "${!secrets[@]}"; do
    # The secret itself is never printed, only which constant leaked where.
    if grep -qF -- "${secrets[$i]}" "$log"; then
      name=${names[$i]}
      lines=$(grep -nF -- "${secrets[$i]}" "$log" | cut -d: -f1 | head -5 | paste -sd, -)
      echo "check_secrets: $log: the value of $name appears (lines $lines)" >&2
      status=1
    fi
  done
  if grep -qE -- 'PRIVATE KEY-----' "$log"; then
    lines=$(grep -nE -- 'PRIVATE KEY-----' "$log" | cut -d: -f1 | head -5 | paste -sd, -)
    echo "check_secrets: $log: a PEM private key appears (lines $lines)" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "check_secrets: no test credential in $*"
fi
exit "$status"
