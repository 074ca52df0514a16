#!/usr/bin/env bash
# The demo's story on a real Kubernetes control plane (scripts/run.sh --real):
# four kwok nodes, node-4 NotReady, twelve StatefulSets of one replica whose
# pods (minio-pod-0) sit 6/3/3. The controller trims node-1; the StatefulSet
# controller re-creates each pod and the scheduler places it; node-4 turns
# Ready, the controller trims again, and the pods settle 3/3/3/3.
# Usage: scripts/demo-real.sh CONTROLLER-BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
controller=$1

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Building the control plane (once per machine: 15 to 30 minutes on two cores; later runs reuse it)"
t0=$SECONDS
bin=$(bash "$here/tools/controlplane/build.sh" | tail -n 1)
echo "control plane programs ready in $((SECONDS - t0)) s: $bin"

work=$(mktemp -d /tmp/pod-rebalancer-demo-XXXXXX)
ctl_pid=""
cleanup() {
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  bash "$here/scripts/controlplane.sh" down --dir "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

say "Starting etcd, kube-apiserver, kube-controller-manager, kube-scheduler and kwok on 127.0.0.1"
bash "$here/scripts/controlplane.sh" up --dir "$work/cluster" --nodes 4 --not-ready node-4 --owner-pid $$ >/dev/null
k() { "$bin/kubectl" --kubeconfig "$work/cluster/admin.kubeconfig" "$@"; }
k get nodes

placement() {
  k get pods -A --field-selector metadata.name=minio-pod-0 \
    -o jsonpath='{range .items[*]}{.spec.nodeName}{" "}{.metadata.namespace}{"\n"}{end}' |
    awk '{n[$1] = n[$1] " " $2; c[$1]++} END {for (x in n) printf "  %-8s %d:%s\n", (x == "" ? "(none)" : x), c[x], n[x]}' | sort
}
running_on() {  # NODE COUNT: that many managed pods Running there
  [ "$(k get pods -A --field-selector "metadata.name=minio-pod-0,spec.nodeName=$1,status.phase=Running" \
    -o name | wc -l)" -eq "$2" ]
}
running() {
  [ "$(k get pods -A --field-selector metadata.name=minio-pod-0,status.phase=Running -o name | wc -l)" -eq 12 ]
}
wait_until() {  # SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || { echo "demo: gave up waiting for: $*" >&2; exit 1; }; sleep 1; done
}

say "Twelve StatefulSets, placed 6/3/3 (the other nodes cordoned while each group is created)"
statefulset() {
  cat <<EOF
apiVersion: v1
kind: Namespace
metadata: {name: $1}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: minio-pod, namespace: $1}
spec:
  replicas: 1
  serviceName: minio
  selector: {matchLabels: {app: minio}}
  template:
    metadata: {labels: {app: minio}}
    spec:
      containers:
      - name: minio
        image: registry.example/minio:demo
        resources: {requests: {cpu: "1", memory: 4Gi}}
EOF
}
group() {  # NODE FIRST LAST
  for n in node-1 node-2 node-3; do
    if [ "$n" = "$1" ]; then k uncordon "$n" >/dev/null; else k cordon "$n" >/dev/null; fi
  done
  for i in $(seq "$2" "$3"); do
    statefulset "tenant-$i" | k apply -f - >/dev/null
    sleep 1.1  # one creation second each, so "newest" is never a tie
  done
  wait_until 120 running_on "$1" $(($3 - $2 + 1))
}
group node-1 0 5
group node-2 6 8
group node-3 9 11
k uncordon node-1 node-2 node-3 >/dev/null
placement

say "pod-rebalancer starts (as an ordinary user with deploy/'s ClusterRole); its log:"
k apply -f "$here/deploy/clusterrole.yaml" >/dev/null
k create clusterrolebinding pod-rebalancer-demo --clusterrole=pod-rebalancer --user=pod-rebalancer-user >/dev/null
"$controller" -kubeconfig="$work/cluster/user.kubeconfig" -max-pod-cnt=3 2>"$work/controller.log" &
ctl_pid=$!
tail -n +1 -f "$work/controller.log" --pid "$ctl_pid" | sed -u 's/^/  controller | /' &
deletes() { grep -c 'msg="Delete ns:' "$work/controller.log" || true; }
deleted() { [ "$(deletes)" -ge "$1" ]; }
k label --overwrite node node-2 demo=touched >/dev/null  # a node change: the first pass
wait_until 60 deleted 2

say "The StatefulSet controller re-creates the two pods, the scheduler places them"
sleep 2
wait_until 120 running
placement

say "node-4 turns Ready"
bash "$here/scripts/controlplane.sh" node-ready "$work/cluster" node-4 true
wait_until 60 deleted 5
sleep 2
wait_until 120 running
sleep 3
say "Placement after"
placement
say "Summary: $(deletes) pods deleted by pod-rebalancer, each re-created by its StatefulSet and placed by the scheduler"
