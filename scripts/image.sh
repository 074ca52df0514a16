#!/usr/bin/env bash
# Builds the container image without a Docker engine: Debian's buildah, vfs
# storage in a scratch folder, chroot isolation. The image is deploy/Dockerfile's
# final stage, built from an already-built binary instead of the builder stage.
# Writes a docker-archive (docker load / podman load) and prints its path last.
#   scripts/image.sh [BINARY]    default build/pod-rebalancer (built if missing)
# IMAGE_ARCHIVE overrides the output (default build/pod-rebalancer-image.tar).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/pod-rebalancer}
archive=${IMAGE_ARCHIVE:-build/pod-rebalancer-image.tar}
tag=localhost/pod-rebalancer:latest
if [ ! -x "$binary" ]; then
  dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
  binary=$dir/pod-rebalancer
fi
command -v buildah >/dev/null || { echo "image: buildah is missing; run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'buildah "${store[@]}" rm --all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
store=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)

bash scripts/image_rootfs.sh "$binary" "$work/context/rootfs"
# The final stage of deploy/Dockerfile, its files taken from the context.
sed -n '/^FROM scratch/,$p' deploy/Dockerfile |
  sed 's|^COPY --from=build /rootfs/ /$|COPY rootfs/ /|' >"$work/Containerfile"
if ! grep -q '^COPY rootfs/ /$' "$work/Containerfile"; then
  echo "image: deploy/Dockerfile's final stage no longer copies /rootfs/ from the build stage; update this script" >&2
  exit 1
fi

buildah "${store[@]}" bud --isolation chroot --layers=false --quiet \
  -f "$work/Containerfile" -t "$tag" "$work/context" >/dev/null
mkdir -p "$(dirname "$archive")"
rm -f "$archive"
buildah "${store[@]}" push --quiet "$tag" "docker-archive:$archive:$tag" >/dev/null
echo "image: $tag in $archive ($(du -k "$archive" | cut -f1) KiB)" >&2
echo "$archive"
