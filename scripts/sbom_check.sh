#!/usr/bin/env bash
# Validates an SPDX SBOM (scripts/sbom.sh writes the release's) with
# spdx-tools' validator, the version scripts/setup.sh pins and installs in a
# virtual environment of its own; fails on any finding.
#   scripts/sbom_check.sh SBOM
set -euo pipefail
cd "$(dirname "$0")/.."
die() { echo "sbom check: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: $0 SBOM"
[ -f "$1" ] || die "no SBOM at $1"
pin=$(sed -n 's/^spdx_tools_version=//p' scripts/setup.sh)
venv=${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/spdx-tools-$pin
[ -x "$venv/bin/pyspdxtools" ] && [ -f "$venv/.done" ] ||
  die "no spdx-tools $pin in $venv; run scripts/setup.sh"
if ! log=$("$venv/bin/pyspdxtools" --infile "$1" 2>&1); then
  echo "$log" >&2
  die "$1 is not a valid SPDX document (spdx-tools $pin, above)"
fi
[ -z "$log" ] || echo "$log"
echo "sbom check: $1 is valid SPDX ($(sed -n 's/^ *"spdxVersion": "\(.*\)",$/\1/p' "$1"), spdx-tools $pin)"
