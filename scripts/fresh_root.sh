#!/usr/bin/env bash
# Proves the README's first command on a machine with nothing on it: builds a
# minimal Debian 12 root (debootstrap, minbase, from the registry this machine
# uses), puts a clean clone of HEAD in it and runs scripts/run.sh there as
# root, until the demo reports the converged placement.
# With --dockerfile-steps it then runs deploy/Dockerfile's builder stage
# (its WORKDIR, COPY and RUN lines, read from the file) in a second fresh root.
#   scripts/fresh_root.sh [--dockerfile-steps]
# Root only (debootstrap, chroot, mounts). Environment:
#   FRESH_ROOT_TIMEOUT  seconds allowed for each run inside a root (default 900;
#                       on two idle cores the demo takes about 2 minutes, the
#                       Dockerfile's steps as long)
#   FRESH_ROOT_SCRATCH  folder for the logs and the roots' mount points, deleted
#                       afterwards (default /var/tmp); the roots are tmpfs
# The base root is cached as a tarball in ~/.cache/pod-rebalancer/fresh-root/,
# keyed by the suite's Release file, that is by the versions of the packages
# debootstrap installs: a new point release or fix in bookworm builds a new
# one, nothing else does. Downloaded .deb files are kept there too and
# bind-mounted into the roots, so a warm run downloads only the indexes.
# Each root is a tmpfs in a private mount namespace, and its processes run in
# their own PID namespace: whatever way the run ends (success, failure,
# Ctrl-C, the time bound), no mount and no process outlives it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
say() { echo "fresh root: [$((SECONDS - start)) s] $*"; }
die() { echo "fresh root: $*" >&2; exit 1; }

dockerfile_steps=0
case "${1:-}" in
  "") ;;
  --dockerfile-steps) dockerfile_steps=1 ;;
  *) echo "usage: $0 [--dockerfile-steps]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts); run it with sudo"
for tool in debootstrap unshare chroot git timeout; do
  command -v "$tool" >/dev/null || die "no $tool here; scripts/setup.sh installs what this needs"
done
limit=${FRESH_ROOT_TIMEOUT:-900}
suite=bookworm

# The registry this machine uses: the binary stanzas of debian.sources (or,
# on a machine installed the older way, the Debian 'deb' lines of
# sources.list, written as stanzas).
sources=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources" ]; then
  binary_sources=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
      sub(/Types:[^\n]*/, "Types: deb"); print }' "$sources")
elif [ -f /etc/apt/sources.list ]; then
  sources=/etc/apt/sources.list
  binary_sources=$(awk -v suite="$suite" '$1 == "deb" {
      sub(/^deb[ \t]+(\[[^]]*\][ \t]+)?/, ""); split($0, f, /[ \t]+/)
      if (f[2] !~ "^" suite) next
      printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:", f[1], f[2]
      for (i = 3; i in f; i++) printf " %s", f[i]
      printf "\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n" }' "$sources")
else
  die "neither /etc/apt/sources.list.d/debian.sources nor /etc/apt/sources.list here: not a Debian 12 machine?"
fi
mirror=$(printf '%s\n' "$binary_sources" | awk 'BEGIN { RS = "" }
  $0 ~ "Suites:[^\n]*[ \t]" suite "([ \t]|\n|$)" {
    if (match($0, /URIs:[ \t]*[^ \t\n]+/)) {
      u = substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", u); print u; exit } }' suite="$suite")
[ -n "$mirror" ] || die "found no 'Types: deb' stanza for $suite in $sources"
grep -q -- "-security" <<<"$binary_sources" ||
  die "$sources has no security suite; a fresh Debian 12 machine has one"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/fresh-root
mkdir -p "$cache/apt-archives/partial"
scratch=${FRESH_ROOT_SCRATCH:-/var/tmp}
mkdir -p "$scratch"
work=$(mktemp -d "$scratch/pod-rebalancer-fresh-root.XXXXXX")
child=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ "$rc" -lt 128 ] || echo "fresh root: stopped by a signal; ending the run in the root" >&2
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  # The mounts are in the run's own namespace and are gone with it; this only
  # catches one made here by mistake, before anything is deleted under it.
  local m
  for m in $(findmnt -rn -o TARGET | grep -F "$work" | sort -r); do
    umount -l "$m" || true
  done
  if findmnt -rn -o TARGET | grep -qF "$work"; then
    echo "fresh root: something is still mounted under $work; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the base root, cached -------------------------------------------------
say "reading $suite's Release file from $mirror"
/usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$mirror/dists/$suite/InRelease" "$work/InRelease" >/dev/null ||
  die "cannot fetch $mirror/dists/$suite/InRelease; is the Debian registry reachable?"
# The recipe is part of the key: a change to how the root is made makes a new one.
key=$( (cat "$work/InRelease"; sed -n '/^make_root()/,/^}/p' "$0";
        echo "$binary_sources") | sha256sum | cut -c1-16)
tarball=$cache/root-$suite-$key.tar.gz

make_root() {
  local root=$work/build-root
  say "debootstrap --variant=minbase $suite from $mirror (cold: a few minutes)"
  # In a mount namespace of its own: the /proc it mounts in the root never
  # shows here, even when it is stopped half-way.
  timeout 900 unshare --mount --propagation private -- debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 30 "$work/debootstrap.log" >&2
    die "debootstrap failed (log above)"
  }
  # Sources as a fresh Debian 12 machine has them: binary lines only, no
  # downloaded indexes, no deb-src.
  rm -f "$root/etc/apt/sources.list"
  printf '%s' "$binary_sources" >"$root/etc/apt/sources.list.d/debian.sources"
  rm -rf "$root/var/lib/apt/lists/"* "$root/var/cache/apt/"*.bin "$root/var/cache/apt/archives/"*.deb
  mkdir -p "$root/var/lib/apt/lists/partial"
  say "packing the root into $tarball"
  tar -C "$root" --numeric-owner -czf "$tarball.tmp.$$" .
  mv "$tarball.tmp.$$" "$tarball"
  rm -rf --one-file-system "$root"
  # Older roots (an earlier Release file or recipe) are no longer used.
  find "$cache" -maxdepth 1 -name "root-*.tar.gz" ! -name "$(basename "$tarball")" -delete
}
if [ -f "$tarball" ]; then
  say "base root cached: $tarball"
else
  make_root
fi

# --- running in a fresh root ------------------------------------------------
# Runs COMMAND (a bash script) as root with a bare environment in a fresh
# root: the base root unpacked on a tmpfs, with a clean clone of HEAD in
# /root/pod-rebalancer (what a user gets from git: no build directories, no
# caches) and STEPS, when given, as /tmp/steps.sh. All of it lives in a
# private mount namespace and its own PID namespace, so the root, its mounts
# and its processes end with the run. Its output goes to LOG; lines that mark
# a stage are shown with the elapsed time.
in_root() {  # log command [steps]
  local log=$1 command=$2 steps=${3:-}
  : >"$log"
  timeout --kill-after=20 "$limit" \
    unshare --mount --propagation private --pid --kill-child -- bash -c '
      set -e
      root=$1 tarball=$2 repo=$3 archives=$4 command=$5 steps=$6
      mkdir -p "$root"
      mount -t tmpfs -o mode=0755,size=12g fresh-root "$root"
      echo "fresh root step: unpacking the base root and a clean clone of $(git -C "$repo" rev-parse --short HEAD)"
      tar -C "$root" --numeric-owner -xzf "$tarball"
      cp /etc/resolv.conf "$root/etc/resolv.conf"
      git clone -q --no-local "$repo" "$root/root/pod-rebalancer"
      if [ -n "$steps" ]; then cp "$steps" "$root/tmp/steps.sh"; fi
      mount -t proc proc "$root/proc"
      mount --rbind /dev "$root/dev"
      mount --bind "$archives" "$root/var/cache/apt/archives"
      echo "fresh root step: running in it: $command"
      exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "$command"' \
      in-root "$work/root" "$tarball" "$repo" "$cache/apt-archives" "$command" "$steps" \
    >"$log" 2>&1 </dev/null &
  child=$!
  local seen=0 n
  while kill -0 "$child" 2>/dev/null; do
    sleep 2
    n=$(wc -l <"$log")
    if [ "$n" -gt "$seen" ]; then
      sed -n "$((seen + 1)),${n}p" "$log" | progress_lines
      seen=$n
    fi
  done
  local rc=0
  wait "$child" || rc=$?
  child=""
  sed -n "$((seen + 1)),\$p" "$log" | progress_lines
  return "$rc"
}
progress_lines() {
  grep -E '^(setup:|static deps:|fresh root step:|image rootfs:|Placement|Step [0-9]|Summary|  converged in|fakecluster:)|Built target (pod-rebalancer|fakecluster)$' |
    while IFS= read -r line; do say "  $line"; done || true
}

fail_with_log() {  # log message
  echo "----- last lines of $1 -----" >&2
  tail -n 60 "$1" >&2
  cp "$1" "$cache/last-failure.log"
  die "$2 (whole log kept in $cache/last-failure.log)"
}

# --- the README's first command ----------------------------------------------
say "scripts/run.sh in a fresh root (time bound ${limit} s)"
rc=0
in_root "$work/demo.log" 'cd /root/pod-rebalancer && scripts/run.sh' || rc=$?
[ "$rc" -ne 124 ] || fail_with_log "$work/demo.log" "scripts/run.sh did not finish within $limit s"
[ "$rc" -eq 0 ] || fail_with_log "$work/demo.log" "scripts/run.sh failed in the fresh root (exit $rc)"
# The demo's closing summary, printed only once the placement has settled.
grep -qE '^  converged in [0-9.]+ ?m?s' "$work/demo.log" ||
  fail_with_log "$work/demo.log" "scripts/run.sh exited 0 but the demo printed no converged placement"
say "the demo converged: $(grep -E '^  pods per node after:' "$work/demo.log" | sed 's/^ *//')"

# --- the container image's builder stage ------------------------------------
# --- the container image's builder stage ------------------------------------
if [ "$dockerfile_steps" -eq 1 ]; then
  # deploy/Dockerfile's first stage as a shell script: WORKDIR, COPY from the
  # build context (the clone) and RUN (through /bin/sh, as the builder does),
  # in order, up to the next FROM.
  read -r -d '' to_shell <<'AWK' || true
function quote(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
function flush() {
  if (cmd == "") return
  print "echo " quote("fresh root step: RUN " substr(first, 1, 60))
  print "/bin/sh -c " quote(cmd) " || exit $?"
  cmd = ""
}
/^FROM / { stage++; next }
stage != 1 { next }
cont { cmd = cmd "\n" $0; cont = /\\$/; if (!cont) flush(); next }
/^WORKDIR / { print "mkdir -p " $2 " && cd " $2; next }
/^COPY / && !/--from/ {
  for (i = 2; i < NF; i++) {
    print "echo " quote("fresh root step: COPY " $i " " $NF)
    print "copy " $i " " $NF
  }
  next
}
/^RUN / { cmd = substr($0, 5); first = cmd; cont = /\\$/; if (!cont) flush(); next }
END { flush() }
AWK
  steps=$(awk "$to_shell" "$repo/deploy/Dockerfile")
  grep -q 'setup.sh' <<<"$steps" || die "found no RUN line with setup.sh in deploy/Dockerfile's first stage"
  say "deploy/Dockerfile's builder stage in a second fresh root"
  # COPY's rules: a folder's contents go into the destination; a file goes
  # into it when it ends in /, or becomes it.
  {
    cat <<'EOF'
set -e
copy() {
  local src=/root/pod-rebalancer/$1 dest=$2
  if [ -d "$src" ]; then mkdir -p "$dest" && cp -a "$src/." "$dest/"
  elif [ "${dest%/}" != "$dest" ]; then mkdir -p "$dest" && cp -a "$src" "$dest"
  else mkdir -p "$(dirname "$dest")" && cp -a "$src" "$dest"; fi
}
EOF
    echo "$steps"
    echo 'test -x /rootfs/usr/local/bin/pod-rebalancer'
    echo 'grep -q "^  Debian source package: curl " /rootfs/usr/share/doc/pod-rebalancer/THIRD-PARTY-NOTICES'
  } >"$work/dockerfile-steps.sh"
  rc=0
  in_root "$work/dockerfile.log" 'bash /tmp/steps.sh' "$work/dockerfile-steps.sh" || rc=$?
  [ "$rc" -ne 124 ] || fail_with_log "$work/dockerfile.log" "the Dockerfile's steps did not finish within $limit s"
  [ "$rc" -eq 0 ] || fail_with_log "$work/dockerfile.log" "deploy/Dockerfile's builder stage failed in a fresh root (exit $rc)"
  say "deploy/Dockerfile's builder stage passed: /rootfs laid out"
fi
say "passed"
