# A real node beside kwok's simulated ones, for scripts/controlplane.sh (which
# sources this file and calls node_prepare_network, node_up and node_down):
# containerd 2 with Debian's runc and CNI plugins, a kubelet and kube-proxy,
# built from the pinned modules (tools/controlplane/build.sh --node).
#
# Everything of the node stays inside what it was given:
#   - the network namespace the caller made: pod addresses (NODE_POD_CIDR on
#     the bridge cni0), the Service range and the node's address exist only
#     there; node_prepare_network refuses to run beside the machine's own
#     interfaces;
#   - a mount namespace of the node's own, where tmpfs covers the few paths
#     the runtime and the kubelet cannot be told to keep elsewhere
#     (/run/containerd, /var/lib/cni, /var/log/containers);
#   - cgroups under one root per control plane (DIR/node/cgroup-root): the
#     node's programs, the runtime's shims and every container, so that
#     node_down ends them all and leaves no cgroup behind.
# Images come from archives imported into the runtime, never from a registry:
# the pod sandbox is our own pause program (tools/controlplane/pause).
#
# This machine kind: cgroup v1 hierarchies (cgroupfs driver, failCgroupV1:
# false for a kubelet of 1.35 or later), no systemd.
#
# NODE_RUNC names another runc for the runtime, e.g. a wrapper that keeps a
# failed start's log.json (runc deletes it with the bundle).

readonly NODE_NAME=realnode
readonly NODE_IP=10.99.0.1
readonly NODE_POD_CIDR=10.88.0.0/24
readonly NODE_TAINT=pod-rebalancer.test/real-node
readonly NODE_PAUSE_IMAGE=localhost/pod-rebalancer-pause:1

# node_prepare_network: before anything listens. Refuses a namespace with any
# interface but loopback (the machine's own network), then brings loopback up
# and gives the node its address there.
node_prepare_network() {
  local others
  others=$(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | grep -vxE 'lo|cni0|veth.*' || true)
  if [ -n "$others" ]; then
    die "--real-node runs only in a network namespace of its own, so that its pod and Service addresses never reach this machine's network (found: $(echo $others)); start it as: unshare --net --fork $0 up --real-node ..."
  fi
  [ "$(id -u)" -eq 0 ] || die "--real-node needs root (cgroups, mounts, the pods' network)"
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    die "--real-node sets the node up on cgroup v1 hierarchies; this machine has cgroup v2 only"
  fi
  ip link set lo up
  ip addr replace "$NODE_IP/32" dev lo
}

# node_cgroup_root DIR: the node's cgroup root, one per control plane folder.
node_cgroup_root() { echo "pod-rebalancer-node-$(printf %s "$1" | sha256sum | cut -c1-12)"; }

# node_make_cgroups ROOT: ROOT and ROOT/node in every hierarchy; a cpuset
# takes its parent's CPUs and memory nodes, or no task may join it.
node_make_cgroups() {
  local root=$1 h sub parent
  for h in /sys/fs/cgroup/*/; do
    [ -f "${h}cgroup.procs" ] || continue
    parent=$h
    for sub in "$root" "$root/node"; do
      mkdir -p "$h$sub"
      if [ -f "${h}cpuset.cpus" ]; then
        cat "${parent}cpuset.cpus" >"$h$sub/cpuset.cpus"
        cat "${parent}cpuset.mems" >"$h$sub/cpuset.mems"
      fi
      parent=$h$sub/
    done
  done
}

# node_down DIR: ends every process in the node's cgroups (its programs, the
# shims, the containers) and removes the cgroups. Bounded; a no-op without a
# node.
node_down() {
  local dir=$1 root h pids
  [ -f "$dir/node/cgroup-root" ] || return 0
  root=$(cat "$dir/node/cgroup-root")
  for _ in $(seq 100); do
    # A frozen task would not die until thawed.
    find "/sys/fs/cgroup/freezer/$root" -name freezer.state -exec sh -c 'for f; do echo THAWED >"$f"; done' sh {} + 2>/dev/null || true
    pids=$(find /sys/fs/cgroup/*/"$root" -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u)
    [ -z "$pids" ] && break
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  for h in /sys/fs/cgroup/*/; do
    [ -d "$h$root" ] && find "$h$root" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -f "$dir/node/cgroup-root"
  if [ -f "$dir/node/made-dirs" ]; then
    xargs -r rmdir --ignore-fail-on-non-empty <"$dir/node/made-dirs" 2>/dev/null || true
    rm -f "$dir/node/made-dirs"
  fi
}

# node_pause_image DIR: the sandbox image, as an archive for the runtime.
node_pause_image() {
  local nd=$1/node work ctr store
  gcc -static -Os -o "$nd/pause" "$here/tools/controlplane/pause/pause.c"
  work=$nd/pause-build
  rm -rf "$work"
  store=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
  ctr=$(buildah "${store[@]}" from scratch)
  buildah "${store[@]}" copy "$ctr" "$nd/pause" /pause >/dev/null
  buildah "${store[@]}" config --entrypoint '["/pause"]' --user 65535:65535 "$ctr"
  buildah "${store[@]}" commit --quiet "$ctr" "$NODE_PAUSE_IMAGE" >/dev/null
  buildah "${store[@]}" push --quiet "$NODE_PAUSE_IMAGE" "docker-archive:$nd/pause.tar:$NODE_PAUSE_IMAGE" >/dev/null
  buildah "${store[@]}" rm --all >/dev/null 2>&1 || true
  rm -rf "$work"
}

node_containerd_config() {
  local nd=$1
  cat <<EOF
version = 3
root = "$nd/containerd/root"
state = "$nd/containerd/state"
# Plug-ins that need what this node does not have, or that would listen on
# paths outside the node's folder.
disabled_plugins = [
  "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs",
  "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.blockfile",
  "io.containerd.nri.v1.nri", "io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing",
]

[grpc]
  address = "$nd/containerd.sock"

[plugins.'io.containerd.cri.v1.images']
  snapshotter = "overlayfs"
  [plugins.'io.containerd.cri.v1.images'.pinned_images]
    sandbox = "$NODE_PAUSE_IMAGE"

[plugins.'io.containerd.cri.v1.runtime']
  netns_mounts_under_state_dir = true
  # Where CAP_SYS_RESOURCE is withheld (this machine kind), no process may
  # lower its OOM score below its parent's, and the -998 asked for a pod's
  # sandbox would fail every pod: such scores are raised to the runtime's own.
  restrict_oom_score_adj = $( [ "$(( 0x$(awk '/^CapEff/ {print $2}' /proc/self/status) >> 24 & 1 ))" = 1 ] && echo false || echo true )
  [plugins.'io.containerd.cri.v1.runtime'.cni]
    bin_dirs = ["/usr/lib/cni"]
    conf_dir = "$nd/cni"
  [plugins.'io.containerd.cri.v1.runtime'.containerd.runtimes.runc.options]
    BinaryName = "${NODE_RUNC:-$(command -v runc)}"
    SystemdCgroup = false
EOF
}

node_cni_config() {
  local nd=$1
  cat <<EOF
{
  "cniVersion": "1.0.0",
  "name": "pod-rebalancer-node",
  "plugins": [{
    "type": "bridge", "bridge": "cni0", "isGateway": true, "ipMasq": false,
    "ipam": {"type": "host-local", "ranges": [[{"subnet": "$NODE_POD_CIDR"}]],
             "routes": [{"dst": "0.0.0.0/0"}], "dataDir": "$nd/ipam"}
  }]
}
EOF
}

node_kubelet_config() {
  local dir=$1 root=$2 nd=$1/node
  cat <<EOF
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
# This machine kind has cgroup v1 hierarchies and no systemd.
failCgroupV1: false
cgroupDriver: cgroupfs
cgroupRoot: /$root
failSwapOn: false
containerRuntimeEndpoint: unix://$nd/containerd.sock
podLogsDir: $nd/pod-logs
address: $NODE_IP
readOnlyPort: 0
healthzBindAddress: 127.0.0.1
# The API server's requests (logs) come with the cluster CA's client
# certificate; nothing else reaches this private network.
authentication:
  anonymous: {enabled: false}
  webhook: {enabled: false}
  x509: {clientCAFile: $dir/pki/ca.crt}
authorization: {mode: AlwaysAllow}
registerWithTaints:
- {key: $NODE_TAINT, value: "true", effect: NoSchedule}
maxPods: 20
# A shared machine's disk may be fuller than a node's usual thresholds; the
# test pods are tiny.
evictionHard: {memory.available: 50Mi, nodefs.available: 1%, imagefs.available: 1%, nodefs.inodesFree: 1%}
imageGCHighThresholdPercent: 100
imageGCLowThresholdPercent: 99
EOF
}

node_kube_proxy_config() {
  local dir=$1
  cat <<EOF
apiVersion: kubeproxy.config.k8s.io/v1alpha1
kind: KubeProxyConfiguration
clientConnection: {kubeconfig: $dir/kube-proxy.kubeconfig}
hostnameOverride: $NODE_NAME
mode: iptables
clusterCIDR: $NODE_POD_CIDR
# Its usual ports: nothing else listens in this network namespace.
healthzBindAddress: 127.0.0.1:10256
metricsBindAddress: 127.0.0.1:10249
# Conntrack's limits are the machine's, not a network namespace's to change.
conntrack: {maxPerCore: 0, min: 0, tcpEstablishedTimeout: 0s, tcpCloseWaitTimeout: 0s}
EOF
}

# node_is_ready DIR KUBECTL: the kubelet's node reports Ready.
node_is_ready() {
  [ "$("$2" --kubeconfig "$1/admin.kubeconfig" get node "$NODE_NAME" \
      -o 'jsonpath={.status.conditions[?(@.type=="Ready")].status}' 2>/dev/null)" = True ]
}

# node_import DIR ARCHIVE: an image archive (docker-archive or OCI) into the
# node's runtime, where the kubelet finds it.
node_import() {
  local dir=$1 archive=$2 nbin
  nbin=$(cat "$dir/node/bin")
  local out
  # ctr warns on every call that cgroup v1 is deprecated: shown only on failure.
  out=$("$nbin/ctr" --address "$dir/node/containerd.sock" -n k8s.io images import \
    --platform "linux/$(node_arch)" "$archive" 2>&1) || { echo "$out" >&2; return 1; }
}

node_arch() { case "$(uname -m)" in x86_64) echo amd64 ;; aarch64) echo arm64 ;; *) uname -m ;; esac; }

# node_up DIR API-URL KUBECTL [IMAGE-ARCHIVE...]: starts the node and returns
# once it is Ready with the images imported.
node_up() {
  local dir=$1 api_url=$2 kubectl=$3; shift 3
  local nd=$dir/node nbin root holder p archive
  for p in runc iptables ip nsenter unshare buildah gcc; do
    command -v "$p" >/dev/null || die "--real-node needs '$p': run scripts/setup.sh"
  done
  [ -x /usr/lib/cni/bridge ] && [ -x /usr/lib/cni/host-local ] && [ -x /usr/lib/cni/loopback ] ||
    die "--real-node needs the CNI plugins in /usr/lib/cni: run scripts/setup.sh"
  nbin=$(bash "$here/tools/controlplane/build.sh" --node | tail -n 1) || die "building the real node's programs failed (see above)"
  rm -rf "$nd"
  mkdir -p "$nd/cni" "$nd/pod-logs" "$nd/kubelet"
  echo "$nbin" >"$nd/bin"

  root=$(node_cgroup_root "$dir")
  node_make_cgroups "$root"
  echo "$root" >"$nd/cgroup-root"

  cert "$dir/pki" node "/O=system:nodes/CN=system:node:$NODE_NAME"
  cert "$dir/pki" kube-proxy "/CN=system:kube-proxy"
  kubeconfig "$dir" "$api_url" node
  kubeconfig "$dir" "$api_url" kube-proxy
  node_containerd_config "$nd" >"$nd/containerd.toml"
  node_cni_config "$nd" >"$nd/cni/10-pod-rebalancer.conflist"
  node_kubelet_config "$dir" "$root" >"$nd/kubelet.yaml"
  node_kube_proxy_config "$dir" >"$nd/kube-proxy.yaml"

  # Each of the node's programs joins its cgroups, then the node's mount
  # namespace, and becomes the program (the pid `start` records is its own).
  local join='root=$1; shift
    for h in /sys/fs/cgroup/*/; do [ ! -f "$h$root/node/cgroup.procs" ] || echo $$ >"$h$root/node/cgroup.procs"; done
    exec "$@"'
  local private=(/run/containerd /var/lib/cni /var/log/containers) d
  # Mount points made here go again with the node (node_down).
  for d in "${private[@]}"; do [ -d "$d" ] || { mkdir -p "$d" && echo "$d" >>"$nd/made-dirs"; }; done
  # shellcheck disable=SC2016
  start "$dir" node-mounts -- bash -c "$join" node-join "$root" unshare --mount --propagation private \
    bash -c 'for d; do mount -t tmpfs -o mode=0755 node-private "$d"; done; exec sleep infinity' node-mounts "${private[@]}"
  holder=$(awk '$1 == "node-mounts" {print $2}' "$dir/pids")
  wait_for "$dir" node-mounts 10 grep -q " /var/log/containers .* node-private" "/proc/$holder/mountinfo"
  local in_node=(bash -c "$join" node-join "$root" nsenter --mount="/proc/$holder/ns/mnt" --)

  start "$dir" containerd -- "${in_node[@]}" env PATH="$nbin:$PATH" "$nbin/containerd" --config "$nd/containerd.toml"
  wait_for "$dir" containerd 30 "$nbin/ctr" --address "$nd/containerd.sock" version

  node_pause_image "$dir"
  for archive in "$nd/pause.tar" "$@"; do
    node_import "$dir" "$archive" || fail "$dir" containerd "importing $archive failed"
  done

  start "$dir" kubelet -- "${in_node[@]}" "$nbin/kubelet" --config "$nd/kubelet.yaml" \
    --kubeconfig "$dir/node.kubeconfig" --hostname-override "$NODE_NAME" --node-ip "$NODE_IP" \
    --root-dir "$nd/kubelet" --cert-dir "$nd/kubelet/pki" --node-labels "type=real"
  start "$dir" kube-proxy -- "${in_node[@]}" "$nbin/kube-proxy" --config "$nd/kube-proxy.yaml"
  wait_for "$dir" kubelet 120 node_is_ready "$dir" "$kubectl"
}
