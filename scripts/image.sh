#!/usr/bin/env bash
# Builds the container image without a Docker engine: Debian's buildah, vfs
# storage in a scratch folder, chroot isolation. The image is deploy/Dockerfile's
# final stage, built from already-built binaries instead of the builder stage,
# once per architecture (nothing in it runs at build time, so no emulation).
#
#   scripts/image.sh                one image for both architectures: an OCI
#                                   image index of linux/amd64 (build/pod-rebalancer)
#                                   and linux/arm64 (build-arm64/pod-rebalancer,
#                                   VARIANT=arm64 scripts/build.sh), each built
#                                   if missing (the arm64 one after
#                                   scripts/setup.sh --arm64), written as an
#                                   oci-archive to
#                                   build/pod-rebalancer-image.oci.tar, tagged
#                                   localhost/pod-rebalancer:VERSION
#   scripts/image.sh BINARY BINARY  the same index from these two binaries
#   scripts/image.sh BINARY         one architecture, BINARY's, as before: a
#                                   docker-archive (docker load, podman load,
#                                   ctr images import) at build/pod-rebalancer-image.tar,
#                                   tagged localhost/pod-rebalancer:latest
#
# The archive's path is printed on the last line. IMAGE_ARCHIVE overrides it,
# IMAGE_TAG the tag. Every image carries the OCI labels (in its config) and
# annotations (on its manifest, and on its entry in the index):
# org.opencontainers.image.version (scripts/version.sh), .revision (the
# commit, "+dirty" after it for a working tree with changes), .source
# (IMAGE_SOURCE, default the git remote "origin" when it is a URL, else the
# project's name), .licenses (the SPDX expression of the licences of all it
# ships: Apache-2.0 AND those in its THIRD-PARTY-NOTICES) and .title.
# scripts/image_check.sh checks either kind of archive and runs every image in it.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "image: $*" >&2; }

version=$(bash scripts/version.sh)
binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  binaries=(build/pod-rebalancer build-arm64/pod-rebalancer)
  for i in 0 1; do
    if [ ! -x "${binaries[$i]}" ]; then
      variant=release
      if [ "$i" -eq 1 ]; then
        variant=arm64
        bash scripts/setup.sh --arm64 >&2  # the cross toolchain, once
      fi
      dir=$(VARIANT=$variant bash scripts/build.sh --target pod-rebalancer | tail -n 1)
      binaries[$i]=$dir/pod-rebalancer
    fi
  done
fi
case ${#binaries[@]} in
  1) index=false
     archive=${IMAGE_ARCHIVE:-build/pod-rebalancer-image.tar}
     tag=${IMAGE_TAG:-localhost/pod-rebalancer:latest} ;;
  2) index=true
     archive=${IMAGE_ARCHIVE:-build/pod-rebalancer-image.oci.tar}
     tag=${IMAGE_TAG:-localhost/pod-rebalancer:$version} ;;
  *) echo "usage: $0 [BINARY [BINARY]]" >&2; exit 2 ;;
esac
command -v buildah >/dev/null || { say "buildah is missing; run scripts/setup.sh"; exit 1; }

# The architecture of a binary, in the image platform's words.
arch_of() {
  case "$(LC_ALL=C readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')" in
    "Advanced Micro Devices X86-64") echo amd64 ;;
    AArch64) echo arm64 ;;
    *) return 1 ;;
  esac
}

source scripts/image_provenance.sh
# Each image's labels (in its config), annotations (on its manifest and its
# entry in the index): these, and the SPDX expression of the licences of
# what it ships (its THIRD-PARTY-NOTICES').
common=("org.opencontainers.image.title=pod-rebalancer"
        "org.opencontainers.image.version=$version"
        "org.opencontainers.image.revision=$revision"
        "org.opencontainers.image.source=$source_url")

work=$(mktemp -d)
trap 'buildah "${store[@]}" rm --all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
store=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)

# The final stage of deploy/Dockerfile, its files taken from the context.
sed -n '/^FROM scratch/,$p' deploy/Dockerfile |
  sed 's|^COPY --from=build /rootfs/ /$|COPY rootfs/ /|' >"$work/Containerfile"
if ! grep -q '^COPY rootfs/ /$' "$work/Containerfile"; then
  say "deploy/Dockerfile's final stage no longer copies /rootfs/ from the build stage; update this script"
  exit 1
fi

images=()
image_licences=()
platforms=()
seen=" "
for binary in "${binaries[@]}"; do
  [ -x "$binary" ] || { say "no program at $binary; build it first (scripts/build.sh)"; exit 1; }
  arch=$(arch_of "$binary") || { say "$binary is neither an x86-64 nor an aarch64 program"; exit 1; }
  case "$seen" in *" $arch "*) say "two binaries for $arch; an index holds one image per architecture"; exit 1 ;; esac
  seen="$seen$arch "
  platforms+=("linux/$arch")
  bash scripts/image_rootfs.sh "$binary" "$work/$arch/rootfs" "$work/$arch.inventory"
  licences=$(bash scripts/notices.sh --spdx "$work/$arch.inventory")
  meta=()
  for kv in "${common[@]}" "org.opencontainers.image.licenses=$licences"; do
    meta+=(--label "$kv" --annotation "$kv")
  done
  image=localhost/pod-rebalancer-$arch:$version
  $index || image=$tag
  buildah "${store[@]}" bud --isolation chroot --layers=false --quiet --platform "linux/$arch" \
    "${meta[@]}" -f "$work/Containerfile" -t "$image" "$work/$arch" >/dev/null
  images+=("$image")
  image_licences+=("$licences")
done

mkdir -p "$(dirname "$archive")"
rm -f "$archive"
if $index; then
  buildah "${store[@]}" manifest create "$tag" >/dev/null
  for i in "${!images[@]}"; do
    # "LIST-ID: sha256:..." names the entry just added.
    digest=$(buildah "${store[@]}" manifest add "$tag" "${images[$i]}" | sed -n 's/.* \(sha256:[0-9a-f]*\)$/\1/p')
    entry=()
    for kv in "${common[@]}" "org.opencontainers.image.licenses=${image_licences[$i]}"; do
      entry+=(--annotation "$kv")
    done
    buildah "${store[@]}" manifest annotate "${entry[@]}" "$tag" "$digest" >/dev/null
  done
  buildah "${store[@]}" manifest push --quiet --all --format oci "$tag" "oci-archive:$archive:$tag" >/dev/null
  say "$tag, an index of ${platforms[*]}, in $archive ($(du -k "$archive" | cut -f1) KiB)"
else
  buildah "${store[@]}" push --quiet "$tag" "docker-archive:$archive:$tag" >/dev/null
  say "$tag (${platforms[*]}) in $archive ($(du -k "$archive" | cut -f1) KiB)"
fi
echo "$archive"
