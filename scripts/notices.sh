#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES from the inventories scripts/third_party.sh
# made (one per architecture): for each Debian source package the image and
# binaries ship, its version, licence (SPDX), where it is, and the full
# copyright and licence texts. The same source package in two versions (an
# architecture built from a newer source) gets a section for each.
#   scripts/notices.sh OUT INVENTORY...
#   scripts/notices.sh --spdx INVENTORY...   only the SPDX expression of it all
# Plain bash and coreutils: it runs in deploy/Dockerfile's builder stage too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "notices: $*" >&2; exit 1; }

spdx_only=false
if [ "${1:-}" = --spdx ]; then
  spdx_only=true
  shift
else
  [ $# -ge 2 ] || die "usage: $0 OUT INVENTORY... | $0 --spdx INVENTORY..."
  out=$1
  shift
fi
for f in "$@"; do [ -s "$f" ] || die "no inventory at $f (scripts/third_party.sh writes it)"; done
lines=$(cat "$@")

# Every licence term once: the project's own, then the others sorted.
expression() {
  { echo Apache-2.0; cut -f4 <<<"$lines" | sed 's/ AND /\n/g' | grep -vx Apache-2.0 | LC_ALL=C sort -uf; } |
    paste -sd'\t' - | sed 's/\t/ AND /g'
}
spdx=$(expression)
if $spdx_only; then
  echo "$spdx"
  exit 0
fi

# A text's heading: its path inside the Debian source when it comes from one.
label() {
  case $1 in
    */static-deps/src/*) echo "${1#*/static-deps/src/*/} (from the Debian source package)" ;;
    *) echo "$1" ;;
  esac
}

# Sections in a fixed order: by source package, then version.
keys=$(cut -f2,3 <<<"$lines" | LC_ALL=C sort -u)
version=$(bash "$here/version.sh")
{
  echo "pod-rebalancer $version: third-party notices"
  echo
  cat <<'EOF'
pod-rebalancer is licensed under the Apache License, Version 2.0 (LICENSE,
beside this file). Its container image and binaries also carry the software
below, each under its own licence, whose full text follows. The versions are
those of the Debian source packages the software was built from; Debian keeps
the source of every version it released (apt-get source PACKAGE=VERSION).
pod-rebalancer's own source shows how the controller was built from them
(cmake/build_static_deps.sh, and cmake/patches for libcurl).
EOF
  echo
  echo "The licences of the whole, as one SPDX expression:"
  echo "  $spdx"
  echo
  printf '%-40s %-16s %-22s %s\n' "Software" "Debian source" "Version" "Architectures"
  while IFS=$'\t' read -r src ver; do
    title=$(awk -F'\t' -v s="$src" -v v="$ver" '$2 == s && $3 == v { print $5; exit }' <<<"$lines")
    archs=$(awk -F'\t' -v s="$src" -v v="$ver" '$2 == s && $3 == v { print $1 }' <<<"$lines" | sort -u | paste -sd, - | sed 's/,/, /g')
    printf '%-40s %-16s %-22s %s\n' "$title" "$src" "$ver" "$archs"
  done <<<"$keys"

  while IFS=$'\t' read -r src ver; do
    sel=$(awk -F'\t' -v s="$src" -v v="$ver" '$2 == s && $3 == v' <<<"$lines")
    IFS=$'\t' read -r _ _ _ licence title _ _ texts <<<"$(head -n 1 <<<"$sel")"
    echo
    echo "=============================================================================="
    echo "$title"
    echo "  Debian source package: $src $ver"
    echo "  Licence (SPDX): $licence"
    while IFS=$'\t' read -r arch _ _ _ _ shipped from _; do
      echo "  In the $arch image: ${shipped//; /, }"
      echo "    from ${from//; /, }"
    done <<<"$sel"
    echo "=============================================================================="
    IFS=: read -r -a files <<<"$texts"
    for f in "${files[@]}"; do
      [ -f "$f" ] || die "$src's text $f is gone"
      echo
      echo "----- $(label "$f") -----"
      echo
      cat "$f"
    done
  done <<<"$keys"
} >"$out.tmp"
mv "$out.tmp" "$out"
