#!/usr/bin/env bash
# Prints the managed pods that the controller's first pass would delete if it
# started now: a new process always sees a rise from 0 Ready nodes, so it
# takes a census and trims every node above -max-pod-cnt to the even share
# (install, restart and upgrade alike). Read-only: it only lists.
#
#   scripts/preview.sh [-max-pod-cnt=N] [KUBECTL-ARGUMENTS...]
#
# e.g. scripts/preview.sh -max-pod-cnt=3 --context prod. KUBECTL names the
# kubectl program (default: kubectl on PATH). Needs nodes list and pods list
# in all namespaces.
set -euo pipefail

max=3
case "${1:-}" in
  -max-pod-cnt=*|--max-pod-cnt=*) max=${1#*=}; shift ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
esac
[[ $max =~ ^-?[0-9]+$ ]] || { echo "preview: -max-pod-cnt needs a whole number, not '$max'" >&2; exit 2; }
kubectl=${KUBECTL:-kubectl}

# A node is Ready when the last entry of its conditions says True.
ready=$("$kubectl" "$@" get nodes -o jsonpath='{range .items[*]}{.status.conditions[-1:].status}{"\n"}{end}' |
  grep -cx True || true)
pods=$("$kubectl" "$@" get pods -A --field-selector metadata.name=minio-pod-0 -o \
  jsonpath='{range .items[*]}{.spec.nodeName}{"\t"}{.metadata.creationTimestamp}{"\t"}{.metadata.namespace}{"\n"}{end}')

if [ "$ready" -eq 0 ]; then
  echo "no Ready node: the first pass would log an error and delete nothing"
  exit 0
fi
# Per node, newest first (RFC 3339 times in UTC sort as text), equal times by
# namespace name: the order the controller deletes in.
printf '%s\n' "$pods" | sed '/^$/d' | LC_ALL=C sort -t $'\t' -k1,1 -k2,2r -k3,3 |
  awk -F '\t' -v ready="$ready" -v max="$max" '
    { node[NR] = $1; created[NR] = $2; ns[NR] = $3; count[$1]++ }
    END {
      share = int(NR / ready) + (NR % ready > 0 ? 1 : 0)
      printf "%d managed pods, %d Ready nodes: a share of %d per node; nodes above %d are trimmed to it\n", NR, ready, share, max
      n = 0
      for (i = 1; i <= NR; i++) {
        if (node[i] != last) { last = node[i]; rank = 0 }
        rank++
        if (count[node[i]] > max && rank <= count[node[i]] - share) {
          printf "would delete %s/minio-pod-0 on %s (created %s)\n", ns[i], (node[i] == "" ? "no node" : node[i]), created[i]
          n++
        }
      }
      printf "%d to delete\n", n
    }'
