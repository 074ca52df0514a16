#!/usr/bin/env bash
# Lays out the files of the container image's final stage in DIR: the
# controller (stripped), the shared objects it still loads (glibc's, as ldd
# lists them), the system roots for kubeconfigs that name no CA, and an empty
# /config so the controller starts with the service account on a read-only
# root filesystem, and in /usr/share/doc/pod-rebalancer/ the project's LICENSE
# and THIRD-PARTY-NOTICES: the licences of everything else in the image, from
# what the controller was linked with and the files copied here
# (scripts/third_party.sh, scripts/notices.sh). Used by deploy/Dockerfile's
# builder stage and by scripts/image.sh alike. A binary of another architecture than this
# machine's (the arm64 cross build) gets that architecture's glibc, from
# Debian's multiarch package (libc6:arm64, scripts/setup.sh --arm64) at the
# paths an arm64 system has it, else from the cross toolchain's copy
# (/usr/aarch64-linux-gnu).
#   scripts/image_rootfs.sh BINARY DIR [INVENTORY]
# INVENTORY: where to keep scripts/third_party.sh's list of what the image
# ships (scripts/image.sh and scripts/sbom.sh read it).
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BINARY DIR [INVENTORY]" >&2
  exit 2
fi
binary=$1
root=$2
inventory=${3:-}
top=$(cd "$(dirname "$0")/.." && pwd)
ca=/etc/ssl/certs/ca-certificates.crt
[ -x "$binary" ] || { echo "image rootfs: no program at $binary; build it first (scripts/build.sh)" >&2; exit 1; }
[ -f "$ca" ] || { echo "image rootfs: no CA bundle at $ca; install ca-certificates" >&2; exit 1; }

machine() { LC_ALL=C readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
here=$(machine /bin/sh)
there=$(machine "$binary")
triple=""
if [ "$there" != "$here" ]; then
  case "$there" in
    AArch64) triple=aarch64-linux-gnu ;;
    *) echo "image rootfs: $binary is for $there, which this script cannot lay out here" >&2; exit 1 ;;
  esac
fi

rm -rf "$root"
mkdir -p "$root/usr/local/bin" "$root/etc/ssl/certs"
copied=()  # HOST_PATH=IMAGE_PATH of every system file, for the notices
if [ -z "$triple" ]; then
  strip -o "$root/usr/local/bin/pod-rebalancer" "$binary"
  # "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" and the loader
  # "/lib64/ld-linux-x86-64.so.2 (0x...)"; the vDSO has no file.
  libs=$(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
  for lib in $libs; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
    copied+=("$lib=$lib")
  done
else
  # ldd cannot run another architecture's loader: the loader the binary
  # names, and its shared objects (and theirs) found by name in the
  # architecture's multiarch folders, laid out where its loader looks.
  "$triple-strip" -o "$root/usr/local/bin/pod-rebalancer" "$binary"
  interp=$(LC_ALL=C readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -n "$interp" ] || { echo "image rootfs: $binary names no program interpreter" >&2; exit 1; }
  find_lib() {  # name: the file of that shared object for the architecture
    local d
    for d in /lib/$triple /usr/lib/$triple /usr/$triple/lib; do
      if [ -e "$d/$1" ]; then echo "$d/$1"; return 0; fi
    done
    echo "image rootfs: no $1 for $triple (scripts/setup.sh --arm64 installs libc6:arm64)" >&2
    return 1
  }
  needed() { LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
  from=$(find_lib "$(basename "$interp")")
  mkdir -p "$root$(dirname "$interp")"
  cp -L "$from" "$root$interp"
  copied+=("$from=$interp")
  todo=$(needed "$binary")
  done_libs=" $(basename "$interp") "
  while [ -n "$todo" ]; do
    next=""
    for name in $todo; do
      case "$done_libs" in *" $name "*) continue ;; esac
      done_libs="$done_libs$name "
      from=$(find_lib "$name")
      mkdir -p "$root/lib/$triple"
      cp -L "$from" "$root/lib/$triple/$name"
      copied+=("$from=/lib/$triple/$name")
      next="$next $(needed "$from")"
    done
    todo=$next
  done
fi

cp -L "$ca" "$root$ca"
copied+=("$ca=$ca")
: >"$root/config"
doc=$root/usr/share/doc/pod-rebalancer
mkdir -p "$doc"
cp "$top/LICENSE" "$doc/LICENSE"
if [ -z "$inventory" ]; then
  inventory=$(mktemp)
  trap 'rm -f "$inventory"' EXIT
fi
bash "$top/scripts/third_party.sh" "$binary" "${copied[@]}" >"$inventory"
bash "$top/scripts/notices.sh" "$doc/THIRD-PARTY-NOTICES" "$inventory"
chmod 0444 "$root/config" "$root$ca" "$doc/LICENSE" "$doc/THIRD-PARTY-NOTICES"
echo "image rootfs: $(cd "$root" && find . -type f | sort | tr '\n' ' ')" >&2
