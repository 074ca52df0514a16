#!/usr/bin/env bash
# Makes a release's files from the checked-out commit, into one folder, and
# pushes nothing anywhere:
#   pod-rebalancer-image-VERSION.oci.tar  the image archive of scripts/image.sh:
#                                      an OCI image index of amd64 and arm64
#   pod-rebalancer-VERSION.tgz         the Helm chart (helm package)
#   pod-rebalancer-VERSION.yaml        deploy/ rendered (kubectl kustomize),
#                                      the image at registry.example/...:VERSION
#   kubectl-pod_rebalancer-preview-VERSION-linux-amd64, ...-linux-arm64
#                                      the kubectl plugin (`kubectl pod-rebalancer
#                                      preview`), linked like the controller:
#                                      its libraries inside, glibc alone shared
#   THIRD-PARTY-NOTICES                the licences of what the images and
#                                      binaries ship, with their full texts
#   pod-rebalancer-VERSION.spdx.json   the SPDX 2.3 SBOM of the image archive,
#                                      validated (scripts/sbom.sh)
#   SHA256SUMS                         of the files above (sha256sum -c SHA256SUMS)
# VERSION is scripts/version.sh's (CMakeLists.txt's project()); every place
# that names it must agree first (scripts/check_version.sh).
#
#   scripts/release.sh [--allow-dirty] [--out DIR] [--no-manifests]
#
#   --allow-dirty   release a working tree with uncommitted changes or
#                   untracked files (refused otherwise: the files would not
#                   be those of any commit)
#   --out DIR       the folder (default build/release/VERSION/, emptied
#                   first); another one must not exist yet or be empty
#   --no-manifests  leave the rendered manifests out (their kubectl comes from
#                   the real control plane's build: 15 to 30 minutes the
#                   first time on a machine, cached after)
#
# It builds the release binary (scripts/build.sh), the image from it, the
# plugin for both architectures (the arm64 one with VARIANT=arm64 after
# scripts/setup.sh --arm64), and helm (tools/controlplane/build.sh --helm,
# 3 to 6 minutes the first time).
set -euo pipefail
cd "$(dirname "$0")/.."
me=release

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "$me: $*" >&2; exit 1; }

allow_dirty=false
manifests=true
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --allow-dirty) allow_dirty=true; shift ;;
    --no-manifests) manifests=false; shift ;;
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out=$2; shift 2 ;;
    --out=*) out=${1#--out=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument '$1'; run '$0 --help'" ;;
  esac
done

version=$(bash scripts/version.sh)
commit=$(git rev-parse HEAD 2>/dev/null) || die "not a git checkout: a release is made from a commit"
dirty=$(git status --porcelain --untracked-files=normal)
if [ -n "$dirty" ]; then
  if ! $allow_dirty; then
    echo "$me: the working tree has changes that are not committed:" >&2
    echo "$dirty" | head -n 20 >&2
    die "commit or stash them, or pass --allow-dirty for a release that matches no commit"
  fi
  echo "$me: --allow-dirty: the files come from $commit plus uncommitted changes" >&2
fi
bash scripts/check_version.sh >&2

if [ -z "$out" ]; then
  out=build/release/$version
  rm -rf "$out"
elif [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
  die "$out is not empty; give a new or empty folder"
fi
mkdir -p "$out"
echo "$me: $version from $commit into $out" >&2

# The image: scripts/image.sh as it is, from a fresh build of this tree. Its
# archive is the path on its last line.
bash scripts/build.sh --target pod-rebalancer >/dev/null
archive=$(bash scripts/image.sh | tail -n 1)
[ -f "$archive" ] || die "scripts/image.sh named no archive ('$archive')"
name=$(basename "$archive")
ext=${name#*.}  # tar, or oci.tar and the like
cp "$archive" "$out/pod-rebalancer-image-$version.$ext"
# The tags in the archive (a docker-archive's manifest.json, an OCI layout's
# index.json), to see that the image is the release's.
tags=$(tar -xOf "$archive" manifest.json index.json 2>/dev/null |
  /usr/bin/python3 -c '
import json, sys
text = sys.stdin.read()
dec, i, names = json.JSONDecoder(), 0, []
while i < len(text):
    if text[i].isspace():
        i += 1; continue
    doc, i = dec.raw_decode(text, i)
    for m in (doc if isinstance(doc, list) else doc.get("manifests", [])):
        names += m.get("RepoTags") or []
        names += [v for k, v in (m.get("annotations") or {}).items() if k.endswith("ref.name")]
print(" ".join(names))' || true)
case " $tags " in
  *":$version "*|*" $version "*) ;;
  *) echo "$me: note: the image archive is tagged '${tags:-(no tag)}', not $version (scripts/image.sh names the tag)" >&2 ;;
esac

# The kubectl plugin, one program per architecture, named for a download:
# the operator renames it kubectl-pod_rebalancer-preview on PATH.
plugin=kubectl-pod_rebalancer-preview
for arch in amd64 arm64; do
  variant=release machine="Advanced Micro Devices X86-64" strip=strip
  if [ "$arch" = arm64 ]; then
    variant=arm64 machine=AArch64 strip=aarch64-linux-gnu-strip
    bash scripts/setup.sh --arm64 >&2  # the cross toolchain, once
  fi
  dir=$(VARIANT=$variant bash scripts/build.sh --target "$plugin" | tail -n 1)
  [ -x "$dir/$plugin" ] || die "scripts/build.sh built no $dir/$plugin"
  [ "$(LC_ALL=C readelf -h "$dir/$plugin" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
    die "$dir/$plugin is not a linux/$arch program"
  "$strip" -o "$out/$plugin-$version-linux-$arch" "$dir/$plugin"  # as the image's controller
done
# The notices and the SBOM, of the binaries scripts/image.sh put in the
# archive (it built both when missing).
binaries=()
for b in build/pod-rebalancer build-arm64/pod-rebalancer; do
  [ -x "$b" ] && binaries+=("$b")
done
bash scripts/sbom.sh "$out" "$out/pod-rebalancer-image-$version.$ext" "${binaries[@]}" ||
  die "the notices or the SBOM failed (above)"

# The chart, linted as its test does, then packaged.
helm_dir=$(bash tools/controlplane/build.sh --helm | tail -n 1)
helm_home=$(mktemp -d)
trap 'rm -rf "$helm_home"' EXIT
helm() { HOME=$helm_home "$helm_dir/helm" "$@"; }
helm lint --strict deploy/helm/pod-rebalancer >/dev/null || { helm lint --strict deploy/helm/pod-rebalancer >&2; die "helm lint failed"; }
helm package deploy/helm/pod-rebalancer --destination "$out" >/dev/null
[ -f "$out/pod-rebalancer-$version.tgz" ] || die "helm package wrote no $out/pod-rebalancer-$version.tgz"

if $manifests; then
  cp_dir=$(bash tools/controlplane/build.sh | tail -n 1)
  HOME=$helm_home "$cp_dir/kubectl" kustomize deploy/ >"$out/pod-rebalancer-$version.yaml"
  grep -q "image: .*pod-rebalancer:$version\$" "$out/pod-rebalancer-$version.yaml" ||
    die "the rendered manifests do not name the image tag $version"
fi

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
echo "$me: $version:" >&2
(cd "$out" && LC_ALL=C stat -c '  %n (%s bytes)' -- *) >&2
echo "$out"
