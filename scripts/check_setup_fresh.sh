#!/usr/bin/env bash
# Runs scripts/setup.sh and scripts/setup.sh --product as on a machine whose
# apt has never been used: no source lines (deb-src), no downloaded package
# lists, and an empty static-deps cache, so that the source fetch runs for
# real. Each runs in a private mount namespace where apt's lists and cache are
# empty tmpfs and /etc/apt/sources.list.d holds only this machine's binary
# entries; the machine's own apt state is left as it was (checked at the end).
#   scripts/check_setup_fresh.sh [SETUP_SCRIPT]   (default scripts/setup.sh)
# Root only (mounts). Packages missing here are installed for real: the
# namespace shares /usr with the machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
setup=${1:-$repo/scripts/setup.sh}
start=$SECONDS
say() { echo "check setup fresh: [$((SECONDS - start)) s] $*"; }
die() { echo "check setup fresh: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (mount namespaces); run it with sudo"
[ -f "$setup" ] || die "no setup script at $setup"
command -v unshare >/dev/null || die "no unshare here (Debian's util-linux)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What must be the same afterwards: the source entries and the downloaded lists.
apt_state() {
  find /etc/apt -maxdepth 2 \( -name sources.list -o -path '/etc/apt/sources.list.d/*' \) -type f \
    -exec sha256sum {} + | sort
  (cd /var/lib/apt/lists && find . -path ./partial -prune -o -type f ! -name lock -exec sha256sum {} + | sort)
}
apt_state >"$work/before"

# This machine's binary entries only: 'Types: deb' stanzas (deb-src dropped
# from mixed ones) and 'deb ' lines, sources.list's among them.
mkdir -p "$work/sources.list.d"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ { sub(/Types:[^\n]*/, "Types: deb"); print }' \
    "$f" >"$work/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  grep -h '^deb ' "$f" >"$work/sources.list.d/$(basename "$f" .list)-binary.list" || true
done
grep -rqs '^\(Types:.*deb-src\|deb-src \)' "$work/sources.list.d" && die "deb-src left in the test's sources"
grep -rqs '^\(Types: deb\|deb \)' "$work/sources.list.d" || die "found no binary source entries in /etc/apt"

run_fresh() {  # name, setup arguments...
  local name=$1
  shift
  local cache
  cache=$(mktemp -d "$work/static-deps.XXXXXX")
  # Each run starts from the binary entries alone (setup.sh adds deb-src ones).
  rm -rf "$work/sources.$name"
  cp -a "$work/sources.list.d" "$work/sources.$name"
  say "setup.sh${*:+ $*} with no source lines, no package lists, an empty source cache"
  local rc=0
  STATIC_DEPS_CACHE=$cache unshare --mount --propagation private -- bash -c '
    set -euo pipefail
    sources=$1 setup=$2
    shift 2
    mount -t tmpfs tmpfs /var/lib/apt/lists
    mkdir -m 0700 /var/lib/apt/lists/partial /var/lib/apt/lists/auxfiles
    chown _apt:root /var/lib/apt/lists/partial /var/lib/apt/lists/auxfiles 2>/dev/null || true
    install -m 0640 /dev/null /var/lib/apt/lists/lock
    mount -t tmpfs tmpfs /var/cache/apt
    mkdir -p /var/cache/apt/archives/partial
    chown _apt:root /var/cache/apt/archives/partial 2>/dev/null || true
    mount --bind "$sources" /etc/apt/sources.list.d
    if [ -f /etc/apt/sources.list ]; then mount --bind /dev/null /etc/apt/sources.list; fi
    # The premise: apt knows no source package before setup.sh runs.
    if apt-cache showsrc --only-source curl >/dev/null 2>&1; then
      echo "check setup fresh: apt still knows source packages in the namespace" >&2; exit 97
    fi
    bash "$setup" "$@"
  ' check "$work/sources.$name" "$setup" "$@" >"$work/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    if [ -s "$work/$name.log" ]; then
      tail -n 30 "$work/$name.log" >&2
      say "setup.sh${*:+ $*} FAILED on a fresh apt (exit $rc; its last lines above)"
    else
      say "setup.sh${*:+ $*} FAILED on a fresh apt (exit $rc, and it printed nothing)"
    fi
    return 1
  fi
  local p
  for p in curl fmtlib; do
    ls "$cache/src/$p"/*.dsc >/dev/null 2>&1 || {
      tail -n 30 "$work/$name.log" >&2
      say "setup.sh${*:+ $*} exited 0 but fetched no Debian source of $p into $cache/src/$p"
      return 1
    }
  done
  say "setup.sh${*:+ $*} passed; Debian sources fetched: $(ls "$cache/src" | tr '\n' ' ')"
}

failed=0
run_fresh full || failed=1
run_fresh product --product || failed=1

apt_state >"$work/after"
if ! cmp -s "$work/before" "$work/after"; then
  diff "$work/before" "$work/after" >&2 || true
  die "the machine's own apt sources or lists changed (diff above)"
fi
say "the machine's apt sources and lists are as they were"
[ "$failed" -eq 0 ] || die "setup.sh does not work on a machine with a fresh apt"
say "passed"
