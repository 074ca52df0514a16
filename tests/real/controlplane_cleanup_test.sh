#!/usr/bin/env bash
# scripts/controlplane.sh when `up` does not get to its end: whatever stops it,
# no process it started is left and no pids file stays behind. A finished
# `up` leaves its cluster running; a `restart` whose component does not come
# back names it and leaves the others running. A folder of links to the real
# programs, given as CONTROLPLANE_CACHE, lets a case swap one for a stub.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
script=$here/scripts/controlplane.sh
real_bin=$(bash "$here/tools/controlplane/build.sh" | tail -n 1)
work=$(mktemp -d /tmp/controlplane-cleanup-XXXXXX)
cache=$work/cache
bin=$cache/$(basename "$(dirname "$real_bin")")/bin
failures=0

# Every process of a case inherits CONTROLPLANE_CLEANUP_TEST=its folder,
# whoever its parent becomes: how leftovers are found.
# marked [DIR]: the live processes of that case (of every case without DIR).
marked() {
  grep -lzx "CONTROLPLANE_CLEANUP_TEST=${1:-$work/.*}" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}

finish() {
  local pids
  pids=$(marked)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# alive PID: running (our own child stays a zombie until waited for).
alive() { local s; s=$(ps -o stat= -p "$1") && [[ $s != Z* ]]; }

bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# programs [NAME BODY]: links to every real program, NAME a shell stub instead.
programs() {
  rm -rf "$bin" && mkdir -p "$bin"
  local p
  for p in "$real_bin"/*; do ln -s "$p" "$bin/${p##*/}"; done
  if [ $# -gt 0 ]; then
    rm "$bin/$1"
    printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
    chmod +x "$bin/$1"
  fi
}

# controlplane DIR ARG...: the script on the linked programs, for the case of DIR, bounded.
controlplane() {
  local dir=$1; shift
  timeout -k 10 300 env CONTROLPLANE_CLEANUP_TEST="$dir" CONTROLPLANE_CACHE="$cache" bash "$script" "$@"
}

# no_leftovers CASE DIR: nothing of the run is alive (the port holder ends
# just after the script) and DIR has no pids file.
no_leftovers() {
  local left
  for _ in $(seq 50); do left=$(marked "$2"); [ -z "$left" ] && break; sleep 0.1; done
  [ -z "$left" ] || bad "$1: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | cut -c1-150)"
  [ ! -e "$2/pids" ] || bad "$1: $2/pids is left"
}

# expect CASE RC WANT-RC ERR PATTERN
expect() {
  [ "$2" = "$3" ] || bad "$1: exit $2, not $3"
  grep -Eq "$5" "$4" || { bad "$1: no '$5' in its errors:"; sed 's/^/  | /' "$4" >&2; }
}

# What stops `up`: a stub (PROGRAM and BODY), a directory where it writes a
# file, or a signal while the API server starts. Columns: case, program,
# its stub, signal, directory in the way, exit code, error pattern.
cases=(
  "component exits|kube-scheduler|echo refusing >&2; exit 1|||1|kube-scheduler: exited during start-up; its log: .*kube-scheduler.log"
  "health wait times out|etcd|exec sleep 600|||1|etcd: not healthy after 30 s"
  "command fails under set -e||||env|1|line [0-9]+: .*env.* failed"
  "interrupted|||INT||130|interrupted; stopping what has started"
  "terminated|||TERM||143|terminated; stopping what has started"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name stub body signal in_the_way want pattern <<<"$c"
  dir=$work/${name// /-}
  mkdir -p "$dir"
  if [ -n "$stub" ]; then programs "$stub" "$body"; else programs; fi
  [ -z "$in_the_way" ] || mkdir -p "$dir/$in_the_way"
  echo "case: $name" >&2
  if [ -z "$signal" ]; then
    rc=0
    controlplane "$dir" up --dir "$dir" --nodes 1 >/dev/null 2>"$dir.err" || rc=$?
  else
    # A background job ignores INT unless it is given back its default.
    env --default-signal=INT CONTROLPLANE_CLEANUP_TEST="$dir" CONTROLPLANE_CACHE="$cache" \
      bash "$script" up --dir "$dir" --nodes 1 \
      >/dev/null 2>"$dir.err" &
    pid=$!
    # A second into the API server's health wait, where the check's output
    # is thrown away: the trap must still be heard.
    for _ in $(seq 600); do grep -q '^kube-apiserver ' "$dir/pids" 2>/dev/null && break; sleep 0.2; done
    sleep 1
    kill -"$signal" "$pid"
    for _ in $(seq 300); do alive "$pid" || break; sleep 0.2; done
    alive "$pid" && { bad "$name: still running 60 s after the signal"; kill -KILL "$pid"; }
    rc=0; wait "$pid" || rc=$?
  fi
  expect "$name" "$rc" "$want" "$dir.err" "$pattern"
  no_leftovers "$name" "$dir"
done

echo "case: up, a restart that fails, down" >&2
programs
dir=$work/up
rc=0; controlplane "$dir" up --dir "$dir" --nodes 1 >/dev/null 2>"$dir.err" || rc=$?
expect "up" "$rc" 0 "$dir.err" "controlplane: up in"
[ "$(marked "$dir" | wc -l)" -eq 5 ] || bad "up: not the five components running: $(marked "$dir" | wc -l)"
[ "$(awk '{print $2}' "$dir/ports" | sort -u | wc -l)" -eq 8 ] || bad "up: ports given twice: $(cat "$dir/ports")"
# The scheduler's program is now a stub that refuses to start.
rm "$bin/kube-scheduler" && printf '#!/bin/sh\nexit 1\n' >"$bin/kube-scheduler" && chmod +x "$bin/kube-scheduler"
rc=0; controlplane "$dir" restart --dir "$dir" kube-scheduler 2>"$dir.err" || rc=$?
expect "restart" "$rc" 1 "$dir.err" "kube-scheduler: exited during start-up; its log: $dir/logs/kube-scheduler.log"
[ "$(marked "$dir" | wc -l)" -eq 4 ] || bad "restart: not the four other components running: $(marked "$dir" | wc -l)"
controlplane "$dir" down --dir "$dir"
no_leftovers down "$dir"

[ $failures -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "all passed" >&2
