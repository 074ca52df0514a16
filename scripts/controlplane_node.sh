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
#   - cgroups under one root per control plane: the node's programs, the
#     runtime's shims and every container, so that node_down ends them all
#     and leaves no cgroup behind. On cgroup v1 (and a hybrid host) the root
#     sits in every hierarchy; on the unified hierarchy it sits at its top
#     without systemd, and is a transient scope that systemd delegates to us
#     where systemd runs as PID 1. The kubelet and containerd use the
#     cgroupfs driver in all three: inside a delegated subtree we are its
#     only manager.
# What a network namespace does not isolate, the machine's own settings, is
# put back as found (node_host_enter, node_host_leave): the kernel settings
# outside the network namespace (the kubelet's own, set here so that it
# writes none itself, and whatever else a node program changes), the
# controllers enabled at the top of the unified hierarchy, and the mount
# points made for the private paths. Nodes of several control planes share
# that record, so the last one to go restores it.
# Images come from archives imported into the runtime: the pod sandbox is our
# own pause program (tools/controlplane/pause). A test that runs a registry on
# the node's network names a containerd hosts folder (HOST:PORT/hosts.toml,
# with the registry's CA) in NODE_REGISTRY_HOSTS; without it no registry is
# trusted.
#
# NODE_RUNC names another runc for the runtime, e.g. a wrapper that keeps a
# failed start's log.json (runc deletes it with the bundle).

readonly NODE_NAME=realnode
readonly NODE_IP=10.99.0.1
readonly NODE_POD_CIDR=10.88.0.0/24
readonly NODE_TAINT=pod-rebalancer.test/real-node
readonly NODE_PAUSE_IMAGE=localhost/pod-rebalancer-pause:1
# What the kubelet would otherwise write itself at start (it runs with
# protectKernelDefaults, and refuses to start while one differs).
readonly NODE_KERNEL_SETTINGS=(vm.overcommit_memory=1 vm.panic_on_oom=0 kernel.panic=10 kernel.panic_on_oops=1
  kernel.keys.root_maxkeys=1000000 kernel.keys.root_maxbytes=25000000)
# The machine's record of what the running nodes changed, shared by them all.
readonly NODE_HOST_RECORD=/run/pod-rebalancer-node
NODE_HOST_LOCK=$( [ -d /run/lock ] && echo /run/lock || echo /run )/pod-rebalancer-node.lock
readonly NODE_HOST_LOCK
readonly NODE_PRIVATE_DIRS=(/run/containerd /var/lib/cni /var/log/containers)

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
  ip link set lo up
  ip addr replace "$NODE_IP/32" dev lo
}

# --- the machine's settings ---------------------------------------------------

# Saves (save FILE) or puts back (restore FILE) every kernel setting a write
# could change, outside /proc/sys/net: seen from the node's network namespace,
# each file there is the namespace's own, or read-only. Restoring writes only
# what differs, then prints each setting that still differs.
readonly node_sysctls='import json, os, sys
def settings():
    out = {}
    for top, dirs, files in os.walk("/proc/sys"):
        # net: the namespace'"'"'s own; binfmt_misc: a file system of its own.
        dirs[:] = [d for d in dirs if not os.path.ismount(os.path.join(top, d)) and (top, d) != ("/proc/sys", "net")]
        for f in files:
            p = os.path.join(top, f)
            # ns_last_pid moves with every fork.
            if p == "/proc/sys/kernel/ns_last_pid" or os.stat(p).st_mode & 0o600 != 0o600:
                continue
            try:
                with open(p) as fh: out[p] = fh.read()
            except OSError:
                pass
    return out
def name(p): return p[len("/proc/sys/"):].translate(str.maketrans("./", "/."))
mode, path = sys.argv[1], sys.argv[2]
if mode == "save":
    with open(path, "w") as fh: json.dump(settings(), fh)
    sys.exit(0)
with open(path) as fh: saved = json.load(fh)
for p, v in settings().items():
    if p in saved and saved[p] != v:
        try:
            with open(p, "w") as fh: fh.write(saved[p])
        except OSError:
            pass
for p, v in settings().items():
    if p in saved and saved[p] != v:
        print("%s is %s, was %s" % (name(p), " ".join(v.split()), " ".join(saved[p].split())))'

# node_host_live: the control plane folders of the nodes in the record whose
# control plane still runs (its pids file), one a line; drops the others.
node_host_live() {
  local m
  for m in "$NODE_HOST_RECORD"/members/*; do
    [ -f "$m" ] || continue
    if [ -f "$(cat "$m")/pids" ]; then cat "$m"; else rm -f "$m"; fi
  done
}

# node_host_enter DIR: DIR's node joins the record. The first of the running
# nodes saves the machine's settings (a record from a run that never put
# them back is kept: it holds what was there before), then each sets what
# the kubelet needs and finds the private paths' mount points.
node_host_enter() {
  local dir=$1 lock rec=$NODE_HOST_RECORD setting d
  exec {lock}>"$NODE_HOST_LOCK"
  flock -w 120 "$lock" || die "another real node holds $NODE_HOST_LOCK for over 120 s"
  if [ "$(cat "$rec/boot-id" 2>/dev/null)" != "$(cat /proc/sys/kernel/random/boot_id)" ]; then
    # Nothing of a record from before a reboot is still in force.
    rm -rf "$rec"
  fi
  if [ ! -f "$rec/sysctl.json" ]; then
    mkdir -p "$rec/members"
    cat /proc/sys/kernel/random/boot_id >"$rec/boot-id"
    python3 -c "$node_sysctls" save "$rec/sysctl.json.new" || die "could not save the kernel settings in $rec"
    mv "$rec/sysctl.json.new" "$rec/sysctl.json"
  fi
  printf '%s\n' "$dir" >"$rec/members/$(node_cgroup_root "$dir")"
  for setting in "${NODE_KERNEL_SETTINGS[@]}"; do
    sysctl -qw "$setting" >/dev/null || die "could not set $setting for the kubelet"
  done
  for d in "${NODE_PRIVATE_DIRS[@]}"; do
    [ -d "$d" ] || { mkdir -p "$d" && echo "$d" >>"$rec/made-dirs"; }
  done
  exec {lock}>&-
}

# node_host_leave DIR: DIR's node leaves the record; the last one puts the
# machine back. Says which settings could not be put back, and then fails.
node_host_leave() {
  local dir=$1 lock rec=$NODE_HOST_RECORD left="" c
  [ -f "$rec/members/$(node_cgroup_root "$dir")" ] || return 0
  exec {lock}>"$NODE_HOST_LOCK"
  flock -w 120 "$lock" || { echo "controlplane: $NODE_HOST_LOCK is held for over 120 s; the machine's settings stay as the real node left them" >&2; return 1; }
  rm -f "$rec/members/$(node_cgroup_root "$dir")"
  if [ -z "$(node_host_live)" ]; then
    left=$(python3 -c "$node_sysctls" restore "$rec/sysctl.json") || left="(the kernel settings could not be read)"
    if [ -f "$rec/subtree-control" ]; then
      for c in $(cat "$rec/subtree-control"); do
        echo "-$c" >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null ||
          left+=$'\n'"cgroup controller $c stays enabled at /sys/fs/cgroup (a cgroup below uses it)"
      done
    fi
    [ ! -f "$rec/made-dirs" ] || xargs -r rmdir --ignore-fail-on-non-empty <"$rec/made-dirs" 2>/dev/null || true
    rm -rf "$rec"
  fi
  exec {lock}>&-
  [ -z "$left" ] && return 0
  echo "controlplane: the real node left the machine changed; put back by hand:" >&2
  echo "$left" | sed 's/^/  /' >&2
  return 1
}

# --- cgroups --------------------------------------------------------------------

# node_cgroup_root DIR: the name of the node's cgroup root, one per control
# plane folder.
node_cgroup_root() { echo "pod-rebalancer-node-$(printf %s "$1" | sha256sum | cut -c1-12)"; }

# node_cgroup_mode: unified where /sys/fs/cgroup is the v2 hierarchy (what
# runc and the kubelet look at; systemd where it runs as PID 1), else v1.
node_cgroup_mode() {
  if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then echo v1
  elif [ -d /run/systemd/system ]; then echo systemd
  else echo unified; fi
}

# node_v1_hierarchies: the mount point of each cgroup hierarchy, once each:
# every v1 one and, on a hybrid host, the v2 one beside them, as runc puts a
# container in each. The first printed holds the pids controller, whose
# hierarchy holds every process of the node.
node_v1_hierarchies() {
  awk '{ for (i = 7; $i != "-"; i++); fs = $(i + 1); opts = $(i + 3)
         if ((fs != "cgroup" && fs != "cgroup2") || seen[fs opts]++) next
         if (fs == "cgroup" && ("," opts ",") ~ /,pids,/) print 0, $5; else print 1, $5 }' /proc/self/mountinfo |
    sort -s -k1,1 | cut -d' ' -f2-
}

# node_make_cgroups DIR: the node's cgroup root and, below it, `node` for
# its programs. Writes DIR/node/cgroup-root (the root's path in the
# hierarchy, the kubelet's cgroupRoot), cgroup-dirs (its folder in each
# hierarchy) and cgroup-dir (the one in the hierarchy that holds every
# process of the node).
node_make_cgroups() {
  local dir=$1 nd=$1/node name mode h sub parent c scope pid
  name=$(node_cgroup_root "$dir")
  mode=$(node_cgroup_mode)
  : >"$nd/cgroup-dirs"
  case $mode in
    v1)
      echo "/$name" >"$nd/cgroup-root"
      while read -r h; do
        # Listed first, so that node_down finds it whenever `up` stops.
        echo "$h/$name" >>"$nd/cgroup-dirs"
        parent=$h
        # A cpuset takes its parent's CPUs and memory nodes, or no task may join it.
        for sub in "$name" "$name/node"; do
          mkdir -p "$h/$sub"
          if [ -f "$h/cpuset.cpus" ]; then
            cat "$parent/cpuset.cpus" >"$h/$sub/cpuset.cpus"
            cat "$parent/cpuset.mems" >"$h/$sub/cpuset.mems"
          fi
          parent=$h/$sub
        done
      done < <(node_v1_hierarchies)
      ;;
    unified)
      # The top may hand controllers down only to cgroups without processes
      # of their own (ours); the ones it did not yet hand down are switched
      # off again with the last node (node_host_leave).
      local lock
      exec {lock}>"$NODE_HOST_LOCK"
      flock -w 120 "$lock" || die "another real node holds $NODE_HOST_LOCK for over 120 s"
      for c in $(cat /sys/fs/cgroup/cgroup.controllers); do
        grep -qw "$c" /sys/fs/cgroup/cgroup.subtree_control && continue
        echo "+$c" >/sys/fs/cgroup/cgroup.subtree_control ||
          die "could not enable the cgroup controller $c at /sys/fs/cgroup (processes of its own in a namespace's top?); the real node needs it"
        echo "$c" >>"$NODE_HOST_RECORD/subtree-control"
      done
      exec {lock}>&-
      echo "/$name" >"$nd/cgroup-root"
      echo "/sys/fs/cgroup/$name" >>"$nd/cgroup-dirs"
      mkdir -p "/sys/fs/cgroup/$name"
      ;;
    systemd)
      # A transient scope that systemd delegates to us: it lives while a
      # process is in it, here a sleep that moves into the scope's `node`.
      scope=$name.scope
      echo "$scope" >"$nd/cgroup-scope"
      start "$dir" node-scope -- systemd-run --scope --unit "$scope" --property Delegate=yes --collect --quiet \
        sleep infinity
      pid=$(awk '$1 == "node-scope" {print $2}' "$dir/pids")
      wait_for "$dir" node-scope 30 grep -qx 'sleep' "/proc/$pid/comm"
      h=/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
      [[ $h == */$scope ]] || fail "$dir" node-scope "systemd did not put it in the scope $scope (it is in $h)"
      echo "${h#/sys/fs/cgroup}" >"$nd/cgroup-root"
      echo "$h" >>"$nd/cgroup-dirs"
      mkdir -p "$h/node"
      echo "$pid" >"$h/node/cgroup.procs"
      ;;
  esac
  if [ "$mode" != v1 ]; then
    h=$(cat "$nd/cgroup-dirs")
    mkdir -p "$h/node"
    # Below the root, every controller it has; its processes sit in `node`.
    for c in $(cat "$h/cgroup.controllers"); do echo "+$c" >"$h/cgroup.subtree_control"; done
  fi
  head -n 1 "$nd/cgroup-dirs" >"$nd/cgroup-dir"
  echo "$mode" >"$nd/cgroup-mode"
}

# node_down DIR: ends every process in the node's cgroups (its programs, the
# shims, the containers), removes the cgroups, and leaves the machine's
# record. Bounded; a no-op without a node.
node_down() {
  local dir=$1 nd=$1/node d pids status=0
  if [ -f "$nd/cgroup-dirs" ]; then
    for _ in $(seq 100); do
      while read -r d; do
        # A frozen task would not die until thawed.
        find "$d" \( -name freezer.state -o -name cgroup.freeze \) -exec sh -c \
          'for f; do case $f in *freezer.state) echo THAWED ;; *) echo 0 ;; esac >"$f"; done' sh {} + 2>/dev/null || true
        [ ! -f "$d/cgroup.kill" ] || echo 1 >"$d/cgroup.kill" 2>/dev/null || true
      done <"$nd/cgroup-dirs"
      pids=$(while read -r d; do find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null; done <"$nd/cgroup-dirs" | sort -u)
      [ -z "$pids" ] && break
      kill -KILL $pids 2>/dev/null || true
      sleep 0.1
    done
    while read -r d; do
      # A scope's own folder is systemd's to remove, once it is empty.
      if [ -f "$nd/cgroup-scope" ]; then
        find "$d" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null || true
      else
        [ ! -d "$d" ] || find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true
      fi
    done <"$nd/cgroup-dirs"
    if [ -f "$nd/cgroup-scope" ]; then
      # Empty, the scope ends and systemd removes its folder: waited for.
      systemctl stop "$(cat "$nd/cgroup-scope")" 2>/dev/null || true
      d=$(cat "$nd/cgroup-dirs")
      for _ in $(seq 50); do [ -d "$d" ] || break; sleep 0.1; done
      rm -f "$nd/cgroup-scope"
    fi
    rm -f "$nd/cgroup-dirs" "$nd/cgroup-dir"
  fi
  node_host_leave "$dir" || status=1
  return $status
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
  [ -n "${NODE_REGISTRY_HOSTS:-}" ] || return 0
  # The CRI plug-in pulls through the transfer service: both read the folder.
  cat <<EOF

[plugins.'io.containerd.cri.v1.images'.registry]
  config_path = "$NODE_REGISTRY_HOSTS"

[plugins.'io.containerd.transfer.v1.local']
  config_path = "$NODE_REGISTRY_HOSTS"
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
  local dir=$1 nd=$1/node
  cat <<EOF
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
$( [ "$(cat "$nd/cgroup-mode")" = v1 ] && echo "# From 1.35 a kubelet refuses cgroup v1 unless told otherwise.
failCgroupV1: false" )
cgroupDriver: cgroupfs
cgroupRoot: $(cat "$nd/cgroup-root")
# The kernel settings it wants are set and put back by node_host_enter and
# node_host_leave; it only checks them.
protectKernelDefaults: true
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
  local nd=$dir/node nbin holder p archive
  for p in runc iptables ip nsenter unshare buildah gcc; do
    command -v "$p" >/dev/null || die "--real-node needs '$p': run scripts/setup.sh"
  done
  [ -x /usr/lib/cni/bridge ] && [ -x /usr/lib/cni/host-local ] && [ -x /usr/lib/cni/loopback ] ||
    die "--real-node needs the CNI plugins in /usr/lib/cni: run scripts/setup.sh"
  nbin=$(bash "$here/tools/controlplane/build.sh" --node | tail -n 1) || die "building the real node's programs failed (see above)"
  rm -rf "$nd"
  mkdir -p "$nd/cni" "$nd/pod-logs" "$nd/kubelet"
  echo "$nbin" >"$nd/bin"

  node_host_enter "$dir"
  node_make_cgroups "$dir"

  cert "$dir/pki" node "/O=system:nodes/CN=system:node:$NODE_NAME"
  cert "$dir/pki" kube-proxy "/CN=system:kube-proxy"
  kubeconfig "$dir" "$api_url" node
  kubeconfig "$dir" "$api_url" kube-proxy
  node_containerd_config "$nd" >"$nd/containerd.toml"
  node_cni_config "$nd" >"$nd/cni/10-pod-rebalancer.conflist"
  node_kubelet_config "$dir" >"$nd/kubelet.yaml"
  node_kube_proxy_config "$dir" >"$nd/kube-proxy.yaml"

  # Each of the node's programs joins its cgroups, then the node's mount
  # namespace, and becomes the program (the pid `start` records is its own).
  local join='while read -r d; do echo $$ >"$d/node/cgroup.procs"; done <"$1"; shift
    exec "$@"'
  # shellcheck disable=SC2016
  start "$dir" node-mounts -- bash -c "$join" node-join "$nd/cgroup-dirs" unshare --mount --propagation private \
    bash -c 'for d; do mount -t tmpfs -o mode=0755 node-private "$d"; done; exec sleep infinity' node-mounts \
    "${NODE_PRIVATE_DIRS[@]}"
  holder=$(awk '$1 == "node-mounts" {print $2}' "$dir/pids")
  wait_for "$dir" node-mounts 10 grep -q " /var/log/containers .* node-private" "/proc/$holder/mountinfo"
  local in_node=(bash -c "$join" node-join "$nd/cgroup-dirs" nsenter --mount="/proc/$holder/ns/mnt" --)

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
