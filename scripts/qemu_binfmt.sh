#!/usr/bin/env bash
# Lets this x86-64 machine run aarch64 programs as if they were its own:
# registers Debian's qemu-aarch64-static with the kernel's binfmt_misc, with
# the flags of Debian's own entry (/usr/lib/binfmt.d/qemu-aarch64.conf): F, so
# the emulator is opened now and also serves programs in a chroot (the arm64
# image's check), P, so a program sees its own argv[0], and O. Needed by the
# aarch64 tests, which start the aarch64 controller and tools as child
# processes. The arm64 C library comes from Debian's multiarch libc6:arm64
# (scripts/setup.sh --arm64), at the paths an arm64 system has it, so no
# QEMU_LD_PREFIX is needed and a child started with a scrubbed environment
# runs too. Idempotent; root only. Registration lasts until the next boot.
set -euo pipefail
say() { echo "qemu binfmt: $*" >&2; }

interp=/usr/libexec/qemu-binfmt/aarch64-binfmt-P
dir=/proc/sys/fs/binfmt_misc
[ -x "$interp" ] || { say "no $interp; run scripts/setup.sh --arm64 (qemu-user-static)"; exit 1; }
[ -e /lib/ld-linux-aarch64.so.1 ] || { say "no arm64 C library at /lib/ld-linux-aarch64.so.1; run scripts/setup.sh --arm64 (libc6:arm64)"; exit 1; }

if [ -f "$dir/qemu-aarch64" ]; then
  if grep -qx enabled "$dir/qemu-aarch64" && grep -q '^flags: .*F' "$dir/qemu-aarch64"; then
    exit 0
  fi
  say "an aarch64 entry is registered, but disabled or without flag F:"
  cat "$dir/qemu-aarch64" >&2
  exit 1
fi
[ "$(id -u)" -eq 0 ] || { say "registering with binfmt_misc needs root"; exit 1; }
if [ ! -f "$dir/register" ]; then
  mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
    { say "cannot mount binfmt_misc on $dir (no kernel support, or not allowed here)"; exit 1; }
fi
# Debian's entry, with its magic and mask, as systemd-binfmt would load it.
entry=$(grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf | head -n 1)
case "$entry" in
  :qemu-aarch64:*"$interp":*F*) ;;
  *) say "unexpected entry in /usr/lib/binfmt.d/qemu-aarch64.conf: $entry"; exit 1 ;;
esac
printf '%s' "$entry" >"$dir/register"
say "registered $interp for aarch64 programs"
