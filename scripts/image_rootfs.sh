#!/usr/bin/env bash
# Lays out the files of the container image's final stage in DIR: the
# controller (stripped), the shared objects it still loads (glibc's, as ldd
# lists them), the system roots for kubeconfigs that name no CA, and an empty
# /config so the controller starts with the service account on a read-only
# root filesystem. Used by deploy/Dockerfile's builder stage and by
# scripts/image.sh alike.
#   scripts/image_rootfs.sh BINARY DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY DIR" >&2
  exit 2
fi
binary=$1
root=$2
ca=/etc/ssl/certs/ca-certificates.crt
[ -x "$binary" ] || { echo "image rootfs: no program at $binary; build it first (scripts/build.sh)" >&2; exit 1; }
[ -f "$ca" ] || { echo "image rootfs: no CA bundle at $ca; install ca-certificates" >&2; exit 1; }

rm -rf "$root"
mkdir -p "$root/usr/local/bin" "$root/etc/ssl/certs"
strip -o "$root/usr/local/bin/pod-rebalancer" "$binary"

# "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" and the loader
# "/lib64/ld-linux-x86-64.so.2 (0x...)"; the vDSO has no file.
libs=$(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

cp -L "$ca" "$root$ca"
: >"$root/config"
chmod 0444 "$root/config" "$root$ca"
echo "image rootfs: $(cd "$root" && find . -type f | sort | tr '\n' ' ')" >&2
