#!/usr/bin/env bash
# Writes a release's licence files into OUT, from what the build used:
#   THIRD-PARTY-NOTICES                 the notices of every architecture's image
#                                       (scripts/notices.sh), both in one file
#   pod-rebalancer-VERSION.spdx.json    the SPDX 2.3 SBOM of the image archive:
#                                       its images, their files with checksums,
#                                       the Debian source packages they were
#                                       built from with versions and licences,
#                                       and how they relate (scripts/sbom.py)
# and checks the SBOM (scripts/sbom_check.sh). Each BINARY's image files are
# laid out again by scripts/image_rootfs.sh, as scripts/image.sh did for
# ARCHIVE: the same script on the same binary gives the same files.
#   scripts/sbom.sh OUT ARCHIVE BINARY...
set -euo pipefail
cd "$(dirname "$0")/.."
die() { echo "sbom: $*" >&2; exit 1; }

[ $# -ge 3 ] || die "usage: $0 OUT ARCHIVE BINARY..."
out=$1
archive=$2
shift 2
[ -d "$out" ] || die "no folder $out"
[ -f "$archive" ] || die "no image archive at $archive (scripts/image.sh)"
version=$(bash scripts/version.sh)

source scripts/image_provenance.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
inventories=()
for binary in "$@"; do
  n=${#images[@]}
  bash scripts/image_rootfs.sh "$binary" "$work/$n/rootfs" "$work/$n.inventory" 2>"$work/$n.log" ||
    { cat "$work/$n.log" >&2; die "laying out $binary's image files failed (above)"; }
  arch=$(cut -f1 "$work/$n.inventory" | head -n 1)
  images+=("$arch=$work/$n/rootfs:$work/$n.inventory")
  inventories+=("$work/$n.inventory")
done

bash scripts/notices.sh "$out/THIRD-PARTY-NOTICES" "${inventories[@]}"
sbom=$out/pod-rebalancer-$version.spdx.json
/usr/bin/python3 scripts/sbom.py "$sbom" --version "$version" --revision "$revision" \
  --source "$source_url" --archive "$archive" "${images[@]}"
bash scripts/sbom_check.sh "$sbom" >&2
echo "sbom: $out/THIRD-PARTY-NOTICES and $sbom, of ${images[*]%%=*}" >&2
