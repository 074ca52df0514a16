#!/usr/bin/env bash
# scripts/controlplane.sh up --real-node leaves the machine as it found it,
# after `down` and after an `up` that INT or TERM stopped while the node's
# programs started: the kernel settings outside the network namespace, the
# mount table, the cgroups, the network namespaces, the iptables rules of the
# machine's own network namespace and the loop devices read as before, and
# no process of the run is left. Needs root (exit 77: skipped).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
script=$here/scripts/controlplane.sh
[ "$(id -u)" -eq 0 ] || { echo "skipped: the real node needs root" >&2; exit 77; }
# Built here: in the run's network namespace the module proxy is out of reach.
bash "$here/tools/controlplane/build.sh" >/dev/null
bash "$here/tools/controlplane/build.sh" --node >/dev/null
work=$(mktemp -d /tmp/controlplane-host-XXXXXX)
failures=0

bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- what the machine looks like ---------------------------------------------

# norm(NAME): a setting's name, with an interface's name in it standing for
# every interface (a fresh namespace has only lo's).
readonly norm='function norm(n,  p, i) {
  if (n !~ /^net\.(ipv4|ipv6)\.(conf|neigh)\./ && n !~ /^net\.mpls\.conf\./) return n
  split(n, p, "."); p[4] = "*"; n = p[1]; for (i = 2; i in p; i++) n = n "." p[i]; return n }'

# Names of the settings each network namespace has for itself: those a fresh
# one may write (one that only reads the machine's, as nf_conntrack_max does
# there, is the machine's).
unshare --net sh -c 'cd /proc/sys && find net -type f -perm -u=w' | tr './' '/.' | awk "$norm { print norm(\$0) }" |
  sort -u >"$work/per-netns"
[ -s "$work/per-netns" ] || { echo "no per-network-namespace settings found" >&2; exit 1; }

# The kernel's settings (`sysctl -a`) outside the network namespace, as
# "name = value": every one a write can change, except ns_last_pid, which
# moves with every fork; the read-only ones are the kernel's reports
# (counters, a fresh uuid on each read), of which only the names count.
sysctls() {
  local writable names
  writable=$(cd /proc/sys && find . -path ./fs/binfmt_misc -prune -o -type f -perm -u=rw -print |
    cut -c3- | tr './' '/.')
  sysctl -a 2>/dev/null | awk -v per="$work/per-netns" -v w="$writable" "$norm"'
    BEGIN { while ((getline n <per) > 0) netns[n] = 1; split(w, a, "\n"); for (i in a) writable[a[i]] = 1 }
    norm($1) in netns || $1 == "kernel.ns_last_pid" { next }
    { if ($1 in writable) print; else print $1 " (read-only)" }' | sort -u
}

# snapshot OUT: each part of the machine in a file of OUT.
snapshot() {
  local out=$1
  mkdir -p "$out"
  sysctls >"$out/sysctl"
  # Mount point, type, source, options: the numbers differ for the same mount.
  awk '{ for (i = 7; $i != "-"; i++); print $5, $(i + 1), $(i + 2), $6, $(i + 3) }' /proc/self/mountinfo |
    sort >"$out/mounts"
  find /sys/fs/cgroup -type d | sort >"$out/cgroups"
  ip netns list | sort >"$out/netns"
  # Packet counters move; the rules are what counts.
  { iptables-save; ip6tables-save; } 2>&1 | sed -E '/^#/d; s/\[[0-9]+:[0-9]+\]//' >"$out/iptables"
  losetup -a | sort >"$out/loop"
}

# other_nodes: the control plane folders of real nodes not of this test that
# run on the machine (scripts/controlplane_node.sh's shared record): while
# one runs, the settings it needs stay, and its cgroups are there.
other_nodes() {
  local m
  for m in /run/pod-rebalancer-node/members/*; do
    [ -f "$m" ] || continue
    case $(cat "$m") in "$work"/*) ;; *) [ ! -f "$(cat "$m")/pids" ] || cat "$m" ;; esac
  done
}

# compare CASE BEFORE AFTER: one failure per part that differs, with the diff.
compare() {
  local part others
  others=$(other_nodes)
  if [ -n "$others" ]; then
    bad "$1: another real node runs on this machine ($(echo $others)), so it is not as before; run this test alone"
    return
  fi
  for part in sysctl mounts cgroups netns iptables loop; do
    if ! diff "$2/$part" "$3/$part" >"$work/diff" 2>&1; then
      bad "$1: $part differs from before (< before, > after):"
      sed 's/^/  | /' "$work/diff" | head -n 40 >&2
    fi
  done
}

# --- processes of a run ----------------------------------------------------------

# Every process of a case inherits CONTROLPLANE_HOST_TEST=its folder (the
# control plane, the node's programs, the runtime's shims); the containers,
# which do not, sit in the node's cgroups; and everything of the node but
# the containers in the case's network namespace.
# leftovers DIR: the live processes of that case.
leftovers() {
  local dir=$1 netns cg p
  netns=$(cat "$dir.netns" 2>/dev/null || true)
  [ -n "$netns" ] || netns=none
  cg=pod-rebalancer-node-$(printf %s "$dir" | sha256sum | cut -c1-12)
  {
    grep -lzx "CONTROLPLANE_HOST_TEST=$dir" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
    grep -l "$cg" /proc/[0-9]*/cgroup 2>/dev/null | cut -d/ -f3
    for p in /proc/[0-9]*; do [ "$(readlink "$p/ns/net" 2>/dev/null)" != "$netns" ] || echo "${p#/proc/}"; done
  } | sort -un
}

finish() {
  local d pids
  for d in "$work"/*/; do
    [ ! -f "$d/pids" ] || env CONTROLPLANE_HOST_TEST="${d%/}" bash "$script" down --dir "${d%/}" >/dev/null 2>&1 || true
    pids=$(leftovers "${d%/}")
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

# up_in_netns DIR: `up --real-node` for DIR in a network namespace of its
# own, in the background; DIR.pid holds the script's pid, DIR.netns its
# network namespace.
up_in_netns() {
  local dir=$1
  mkdir -p "$dir"
  # A background job ignores INT unless it is given back its default.
  # shellcheck disable=SC2016
  timeout -k 10 900 env --default-signal=INT CONTROLPLANE_HOST_TEST="$dir" unshare --net --fork bash -c \
    'readlink /proc/self/ns/net >"$1.netns"; echo $$ >"$1.pid"; exec bash "$2" up --dir "$1" --nodes 1 --real-node' \
    up-in-netns "$dir" "$script" >/dev/null 2>"$dir.err" &
}

# no_leftovers CASE DIR: no process of DIR's case is alive (waits a little
# for those just killed).
no_leftovers() {
  local left
  for _ in $(seq 100); do left=$(leftovers "$2"); [ -z "$left" ] && break; sleep 0.1; done
  [ -z "$left" ] || bad "$1: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | cut -c1-150)"
}

# Another test's real node keeps what it needs until it stops: waited for.
for _ in $(seq 900); do [ -z "$(other_nodes)" ] && break; sleep 2; done
snapshot "$work/before"

echo "case: up --real-node, then down" >&2
dir=$work/up
up_in_netns "$dir"
rc=0; wait $! || rc=$?
if [ $rc -ne 0 ]; then
  bad "up: exit $rc:"; sed 's/^/  | /' "$dir.err" >&2
fi
snapshot "$work/during"
# For the record: what the running node changed, which `down` must undo.
diff "$work/before/sysctl" "$work/during/sysctl" | grep '^[<>]' | sed 's/^/  while up: /' >&2 || true
rc=0; CONTROLPLANE_HOST_TEST="$dir" bash "$script" down --dir "$dir" 2>"$dir.down.err" || rc=$?
[ $rc -eq 0 ] || { bad "down: exit $rc:"; sed 's/^/  | /' "$dir.down.err" >&2; }
no_leftovers down "$dir"
snapshot "$work/after-down"
compare down "$work/before" "$work/after-down"
echo "  after down: $(wc -l <"$work/before/sysctl") settings and names compared" >&2

# Columns: signal, the component whose start it follows, exit code.
cases=("INT kubelet 130" "TERM containerd 143")
for c in "${cases[@]}"; do
  read -r signal component want <<<"$c"
  echo "case: up --real-node stopped by $signal once $component starts" >&2
  dir=$work/$signal
  up_in_netns "$dir"
  job=$!
  for _ in $(seq 4500); do
    grep -q "^$component " "$dir/pids" 2>/dev/null && break
    kill -0 $job 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -q "^$component " "$dir/pids" 2>/dev/null; then
    bad "$signal: $component never started:"; sed 's/^/  | /' "$dir.err" >&2
  fi
  sleep 1
  kill -"$signal" "$(cat "$dir.pid")" 2>/dev/null || true
  rc=0; wait $job || rc=$?
  [ $rc -eq "$want" ] || { bad "$signal: exit $rc, not $want:"; sed 's/^/  | /' "$dir.err" >&2; }
  no_leftovers "$signal" "$dir"
  [ ! -e "$dir/pids" ] || bad "$signal: $dir/pids is left"
  snapshot "$work/after-$signal"
  compare "$signal" "$work/before" "$work/after-$signal"
done

[ $failures -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "all passed" >&2
