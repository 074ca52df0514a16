#!/usr/bin/env bash
# Starts and stops a real Kubernetes control plane on 127.0.0.1, built from the
# pinned Go modules in tools/controlplane/: etcd, kube-apiserver (TLS;
# client-certificate, static-token and service-account-token authentication;
# Node,RBAC authorization; the default admission plugins, PodSecurity among
# them), kube-scheduler, kube-controller-manager and kwok, which keeps fake
# nodes heartbeating and takes pods through Running and deletion.
#
#   scripts/controlplane.sh up   [--dir DIR] [--nodes N] [--not-ready node-4,...]
#                                [--owner-pid PID] [--toxiproxy] [--no-watch-cache] [--lease-seconds S]
#                                [--real-node [--image ARCHIVE]...]
#   scripts/controlplane.sh down [--dir DIR]
#   scripts/controlplane.sh node-ready DIR NODE true|false
#   scripts/controlplane.sh restart --dir DIR COMPONENT [PAUSE-SECONDS]
#   scripts/controlplane.sh build
#
# `up` builds the programs the first time (15 to 30 minutes; later calls reuse
# them), starts everything on free ports, waits until every component is
# healthy and N nodes are registered, and writes:
#   DIR/admin.kubeconfig   cluster-admin by client certificate
#   DIR/env                shell assignments: BIN, API_URL, ETCD_URL, TOXIPROXY_URL, TOKEN_FILE, ...
#   DIR/pki/               the cluster's CA, a second unrelated CA, client certificates
#   DIR/logs/<component>.log
# Whatever ends `up` before the cluster is ready (a component that does not
# come up, a command that fails, INT or TERM) stops everything already started
# and removes DIR/pids; the error names the component and its log.
# With --owner-pid, a watchdog stops the cluster when that process ends, so a
# test that dies does not leave the control plane behind. `down` stops every
# process `up` started and waits until they are gone.
# Nodes named in --not-ready start NotReady; `node-ready` turns one either way.
# --lease-seconds sets the nodes' lease duration (40 s, a kubelet's; the node
# lifecycle controller's grace period follows), longer for thousands of nodes
# on a small machine.
# --real-node adds a node with a real kubelet, kube-proxy and container
# runtime (scripts/controlplane_node.sh), named realnode, tainted
# pod-rebalancer.test/real-node=true:NoSchedule, with each --image archive
# imported into its runtime. It runs only as root in a network namespace of
# its own, e.g. `unshare --net --fork bash`, and then the API server also
# listens on the node's address, 10.99.0.1, which the kubernetes Service's
# endpoints name; kwok keeps to the nodes it made (label type=kwok). What
# the node changes outside that namespace (kernel settings, cgroups, mount
# points) `down` puts back, as does the trap of an `up` that does not finish.
# `restart` returns once the component passes the same health check as in
# `up`; if it does not come back in time, it fails naming it and its log and
# leaves the rest of the cluster running.
#
# Functions take what they need as arguments and hand results back on stdout;
# the only globals are the constants set at the top, and the traps.
set -eEuo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
readonly here

die() { echo "controlplane: $*" >&2; exit 1; }

# shellcheck source=scripts/controlplane_node.sh
source "$here/scripts/controlplane_node.sh"

usage() { sed -n '/^#   scripts/p' "$0" | sed 's/^#  //' >&2; exit 2; }

# A command failing under set -e says which; only the script's own shell
# speaks, as a subshell's failure shows again where its caller sees it.
on_error() {
  [ "$BASHPID" = "$$" ] || return 0
  echo "controlplane: line $2: '${3%%$'\n'*}' failed (exit $1)" >&2
}
trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR

# --- stopping ---------------------------------------------------------------

stop_all() {
  local dir=$1 pids=() name pid status=0
  [ -f "$dir/pids" ] || return 0
  # The real node's containers and shims are no children of anything here;
  # it puts back the machine's settings once they are gone, or says which
  # it could not, and then `down` fails after stopping the rest.
  node_down "$dir" || status=1
  while read -r name pid; do
    [ -n "$pid" ] || continue
    kill -0 "$pid" 2>/dev/null && pids+=("$pid")
  done <"$dir/pids"
  [ ${#pids[@]} -gt 0 ] && kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=()
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
    [ ${#alive[@]} -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$dir/pids"
  # The watchdog, last: it may be the caller.
  if [ -f "$dir/watchdog.pid" ]; then
    pid=$(cat "$dir/watchdog.pid")
    rm -f "$dir/watchdog.pid"
    [ "$pid" != "$$" ] && [ "$pid" != "${BASHPID:-}" ] && kill -TERM "$pid" 2>/dev/null || true
  fi
  return $status
}

# abort_up DIR: the EXIT trap of an `up` that has not finished. Signals wait
# until it is done: it is bounded, and an interrupted one would leave
# processes behind.
abort_up() {
  trap '' INT TERM HUP
  stop_all "$1" || true
}

# --- ports ------------------------------------------------------------------

# Binds N ports on 127.0.0.1 at once, prints them on one line and keeps
# listening on each until its number comes in on stdin, answering with the
# same line once they are closed; the end of stdin closes the rest. All N
# sockets are open together in one process, so the kernel gives N different
# ports, and while one listens no other program can bind it nor get it as a
# free port. The script takes each port back just before the component that
# binds it starts; the holder ends with the script's end, however it ends.
readonly port_holder='import socket, sys
held = {}
while len(held) < int(sys.argv[1]):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    held[s.getsockname()[1]] = s
print(*held, flush=True)
for line in sys.stdin:
    for port in line.split():
        held.pop(int(port)).close()
    print(line.strip(), flush=True)'

# release FROM TO PORT...: has the holder (answering on fd FROM, reading fd
# TO) close those ports; returns once it has.
release() {
  local from=$1 to=$2 answer; shift 2
  echo "$*" >&"$to"
  read -r -t 10 -u "$from" answer && [ "$answer" = "$*" ] || die "the port holder did not release ports $*"
}

port_free() {
  python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError: sys.exit(1)' "$1"
}

# port_of DIR NAME: the port `up` gave NAME (DIR/ports).
port_of() { awk -v n="$2" '$1 == n {print $2}' "$1/ports"; }

# --- starting ---------------------------------------------------------------

# start DIR NAME PORT... -- COMMAND...: runs it in the background with its
# output in DIR/logs/NAME.log, after checking that its ports are free.
start() {
  local dir=$1 name=$2; shift 2
  while [ "$1" != "--" ]; do
    port_free "$1" || fail "$dir" "$name" "port 127.0.0.1:$1 is already taken"
    shift
  done
  shift
  mkdir -p "$dir/cmd"
  printf '%q ' "$@" >"$dir/cmd/$name"
  "$@" >>"$dir/logs/$name.log" 2>&1 </dev/null &
  echo "$name $!" >>"$dir/pids"
}

# restart DIR NAME [PAUSE]: stops one component, waits PAUSE seconds, and
# starts it again with the same command line; returns once it is healthy.
restart() {
  local dir=$1 name=$2 pause=${3:-0} pid
  [ -f "$dir/pids" ] || die "no control plane runs in $dir"
  pid=$(awk -v n="$name" '$1 == n {print $2}' "$dir/pids")
  [ -n "$pid" ] || die "no component $name in $dir/pids"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  sleep "$pause"
  awk -v n="$name" '$1 != n' "$dir/pids" >"$dir/pids.new" && mv "$dir/pids.new" "$dir/pids"
  eval "$(cat "$dir/cmd/$name")" '>>"$dir/logs/$name.log" 2>&1 </dev/null &'
  echo "$name $!" >>"$dir/pids"
  wait_healthy "$dir" "$name"
}

# fail DIR NAME WHY: says why NAME did not come up, with its log's tail.
# Stopping the rest is up to the caller's trap: `up` stops everything, a
# failed `restart` leaves the other components running.
fail() {
  local dir=$1 name=$2 why=$3
  echo "controlplane: $name: $why; its log: $dir/logs/$name.log" >&2
  [ -s "$dir/logs/$name.log" ] && tail -n 15 "$dir/logs/$name.log" | sed 's/^/  | /' >&2
  exit 1
}

# wait_for DIR NAME SECONDS COMMAND...: until COMMAND succeeds, or the
# component exits, or the time is up. COMMAND runs in a subshell, so that
# its output goes nowhere but a signal's trap still reaches stderr.
wait_for() {
  local dir=$1 name=$2 seconds=$3; shift 3
  local pid deadline=$((SECONDS + seconds))
  pid=$(awk -v n="$name" '$1 == n {print $2}' "$dir/pids")
  until ("$@") >/dev/null 2>&1; do
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && fail "$dir" "$name" "exited during start-up"
    [ $SECONDS -ge $deadline ] && fail "$dir" "$name" "not healthy after $seconds s"
    sleep 0.2
  done
}

# healthy DIR NAME: NAME answers its health check.
healthy() {
  local dir=$1 name=$2 port
  port=$(port_of "$dir" "$name")
  [ -n "$port" ] || return 1
  local get=(curl -fsS --max-time 2 --cacert "$dir/pki/ca.crt")
  case "$name" in
    etcd) "${get[@]}" "http://127.0.0.1:$port/health" | grep -q '"health":"true"' ;;
    kube-apiserver) "${get[@]}" "https://127.0.0.1:$port/readyz" | grep -q ok ;;
    kube-controller-manager|kube-scheduler) "${get[@]}" "https://127.0.0.1:$port/healthz" | grep -q ok ;;
    kwok) "${get[@]}" "http://127.0.0.1:$port/healthz" >/dev/null ;;
    toxiproxy) "${get[@]}" "http://127.0.0.1:$port/version" >/dev/null ;;
    *) return 1 ;;
  esac
}

# wait_healthy DIR NAME: until NAME is healthy, within its bound.
wait_healthy() {
  local seconds=60
  case "$2" in etcd|toxiproxy) seconds=30 ;; esac
  wait_for "$1" "$2" "$seconds" healthy "$1" "$2"
}

# --- certificates -------------------------------------------------------------

# cert PKI NAME SUBJECT [SAN]: a key and a certificate signed by the cluster CA.
cert() {
  local pki=$1 name=$2 subj=$3 san=${4:-}
  openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -subj "$subj" \
    -out "$pki/$name.csr" 2>/dev/null
  local ext="$pki/$name.ext"
  if [ -n "$san" ]; then
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$san" >"$ext"
  else
    printf 'extendedKeyUsage=clientAuth\n' >"$ext"
  fi
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -sha256 -extfile "$ext" -out "$pki/$name.crt" 2>/dev/null
  rm -f "$pki/$name.csr" "$ext"
}

# make_pki PKI
make_pki() {
  local pki=$1
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 2 \
    -subj "/CN=pod-rebalancer-test-ca" 2>/dev/null
  # A CA the cluster does not know: tests show that a server it signed is refused.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/other-ca.key" -out "$pki/other-ca.crt" -days 2 \
    -subj "/CN=unrelated-ca" 2>/dev/null
  cert "$pki" apiserver "/CN=kube-apiserver" \
    "IP:127.0.0.1,IP:10.0.0.1,IP:$NODE_IP,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc"
  cert "$pki" admin "/O=system:masters/CN=admin"
  cert "$pki" controller-manager "/CN=system:kube-controller-manager"
  cert "$pki" scheduler "/CN=system:kube-scheduler"
  # Serving certificates of the two, so their health is checked over verified TLS.
  cert "$pki" controller-manager-serving "/CN=kube-controller-manager" "IP:127.0.0.1,DNS:localhost"
  cert "$pki" scheduler-serving "/CN=kube-scheduler" "IP:127.0.0.1,DNS:localhost"
  cert "$pki" kwok "/O=system:masters/CN=kwok"
  # The API server's identity towards a real node's kubelet (logs, stats).
  cert "$pki" apiserver-kubelet-client "/O=system:masters/CN=kube-apiserver-kubelet-client"
  # An ordinary user, authorized only by the RBAC rules a test binds to it.
  cert "$pki" user "/CN=pod-rebalancer-user"
  openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
  openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
  # Static bearer token of that same user, made afresh for each cluster.
  openssl rand -hex 24 >"$pki/user.token"
  printf '%s,pod-rebalancer-user,pod-rebalancer-user-uid\n' "$(cat "$pki/user.token")" >"$pki/tokens.csv"
  chmod 600 "$pki"/*.key "$pki/user.token" "$pki/tokens.csv"
}

# kubeconfig DIR API-URL USER: DIR/USER.kubeconfig, for the API server with
# that user's client certificate.
kubeconfig() {
  local dir=$1 api_url=$2 user=$3
  cat >"$dir/$user.kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: local
  cluster:
    server: $api_url
    certificate-authority: $dir/pki/ca.crt
users:
- name: $user
  user:
    client-certificate: $dir/pki/$user.crt
    client-key: $dir/pki/$user.key
contexts:
- name: local
  context: {cluster: local, user: $user}
current-context: local
EOF
}

# --- nodes ----------------------------------------------------------------

# kwok plays every node's kubelet (tools/controlplane/kwok-stages.yaml): a
# node labelled readiness=NotReady reports NotReady, any other reports Ready.
node_manifest() {
  local name=$1 ready=$2
  cat <<EOF
- apiVersion: v1
  kind: Node
  metadata:
    name: $name
    labels: {kubernetes.io/hostname: $name, kubernetes.io/os: linux, kubernetes.io/arch: amd64, type: kwok$( [ "$ready" = no ] && echo ", readiness: NotReady" )}
  status:
    allocatable: {cpu: "8", memory: 32Gi, pods: "110"}
    capacity: {cpu: "8", memory: 32Gi, pods: "110"}
EOF
}

# create_nodes DIR BIN N NOT-READY
create_nodes() {
  local dir=$1 bin=$2 n=$3 not_ready=",$4," file="$1/nodes.yaml" i name
  echo "apiVersion: v1" >"$file"
  echo "kind: List" >>"$file"
  echo "items:" >>"$file"
  for i in $(seq 1 "$n"); do
    name="node-$i"
    if [[ "$not_ready" == *",$name,"* ]]; then node_manifest "$name" no; else node_manifest "$name" yes; fi
  done >>"$file"
  "$bin/kubectl" --kubeconfig "$dir/admin.kubeconfig" create -f "$file" >/dev/null \
    || fail "$dir" kube-apiserver "creating the $n nodes failed"
}

# env_value DIR KEY: KEY's value in DIR/env.
env_value() { sed -n "s/^$2=//p" "$1/env"; }

# node-ready DIR NODE true|false
node_ready() {
  local dir=$1 node=$2 ready=$3 kubectl
  kubectl="$(env_value "$dir" BIN)/kubectl"
  if [ "$ready" = true ]; then
    "$kubectl" --kubeconfig "$dir/admin.kubeconfig" label node "$node" readiness- >/dev/null
  else
    "$kubectl" --kubeconfig "$dir/admin.kubeconfig" label --overwrite node "$node" readiness=NotReady >/dev/null
  fi
}

# --- up -------------------------------------------------------------------------

up() {
  local dir=${CONTROLPLANE_DIR:-${TMPDIR:-/tmp}/pod-rebalancer-controlplane}
  local nodes=0 not_ready="" owner="" toxiproxy=no watch_cache=yes lease=40 real_node=no bin
  local images=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --nodes) nodes=$2; shift 2 ;;
      --not-ready) not_ready=$2; shift 2 ;;
      --owner-pid) owner=$2; shift 2 ;;
      --toxiproxy) toxiproxy=yes; shift ;;
      --no-watch-cache) watch_cache=no; shift ;;
      --lease-seconds) lease=$2; shift 2 ;;
      --real-node) real_node=yes; shift ;;
      --image) [ -f "${2:-}" ] || die "--image needs an image archive (scripts/image.sh makes one)"; images+=("$2"); shift 2 ;;
      *) usage ;;
    esac
  done
  command -v openssl >/dev/null || die "openssl is missing: run scripts/setup.sh"
  command -v curl >/dev/null || die "curl is missing: run scripts/setup.sh"
  command -v python3 >/dev/null || die "python3 is missing: run scripts/setup.sh"
  bin=$(bash "$here/tools/controlplane/build.sh" | tail -n 1) || die "building the control plane failed (see above)"

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -f "$dir/pids" ] && die "$dir holds a running control plane; stop it first: $0 down --dir $dir"
  # From here on, any end but the last line's stops what has started. The
  # signals end the script through exit, so the EXIT trap does the stopping.
  trap "abort_up $(printf %q "$dir")" EXIT
  trap 'echo "controlplane: interrupted; stopping what has started" >&2; exit 130' INT
  trap 'echo "controlplane: terminated; stopping what has started" >&2; exit 143' TERM
  trap 'exit 129' HUP
  rm -rf "$dir/logs" "$dir/pki" "$dir/etcd"
  if [ $real_node = yes ]; then node_prepare_network; fi
  mkdir -p "$dir/logs"
  : >"$dir/pids"
  local t0=$SECONDS

  make_pki "$dir/pki"
  # Bash drops holder and holder_PID once it reaps the holder: copies.
  local -a holder
  local holder_PID from to holder_pid
  coproc holder { exec python3 -c "$port_holder" 8; }
  from=${holder[0]} to=${holder[1]} holder_pid=$holder_PID
  local etcd_port etcd_peer api_port kcm_port sched_port kwok_port toxi_port proxy_port
  read -r -t 10 -u "$from" etcd_port etcd_peer api_port kcm_port sched_port kwok_port toxi_port proxy_port \
    && [ -n "$proxy_port" ] || die "no free ports on 127.0.0.1"
  printf '%s %s\n' etcd "$etcd_port" etcd-peer "$etcd_peer" kube-apiserver "$api_port" \
    kube-controller-manager "$kcm_port" kube-scheduler "$sched_port" kwok "$kwok_port" \
    toxiproxy "$toxi_port" proxy "$proxy_port" >"$dir/ports"
  local api_url="https://127.0.0.1:$api_port" etcd_url="http://127.0.0.1:$etcd_port"

  release "$from" "$to" "$etcd_port" "$etcd_peer"
  start "$dir" etcd "$etcd_port" "$etcd_peer" -- "$bin/etcd" --name local --data-dir "$dir/etcd" \
    --listen-client-urls "$etcd_url" --advertise-client-urls "$etcd_url" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "local=http://127.0.0.1:$etcd_peer" --quota-backend-bytes 4294967296
  wait_healthy "$dir" etcd

  # Every request of the identities a test gives the controller, with its
  # answer's status: the real server's counterpart of the fake's request log.
  cat >"$dir/audit-policy.yaml" <<EOF
apiVersion: audit.k8s.io/v1
kind: Policy
omitStages: [RequestReceived]
rules:
- level: Metadata
  users: [pod-rebalancer-user]
- level: Metadata
  userGroups: [system:serviceaccounts:pod-rebalancer]
- level: None
EOF
  local extra_flags=() address=127.0.0.1 bind=127.0.0.1
  if [ $watch_cache = no ]; then extra_flags+=(--watch-cache=false); fi
  if [ $real_node = yes ]; then
    # Pods reach it through the kubernetes Service, whose endpoint is the
    # advertised address; the namespace is private, so it listens on all.
    address=$NODE_IP bind=0.0.0.0
    # The kubelet is reached at its address: its host name resolves nowhere.
    extra_flags+=(--kubelet-client-certificate "$dir/pki/apiserver-kubelet-client.crt"
      --kubelet-client-key "$dir/pki/apiserver-kubelet-client.key" --kubelet-preferred-address-types InternalIP)
  elif [[ $("$bin/kube-apiserver" --version) =~ v1\.([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ge 37 ]; then
    # From 1.37 the API server refuses a loopback advertise address while it
    # keeps the kubernetes Service's endpoints (1.36 and older only warn).
    extra_flags+=(--endpoint-reconciler-type=none)
  fi
  release "$from" "$to" "$api_port"
  start "$dir" kube-apiserver "$api_port" -- "$bin/kube-apiserver" \
    --etcd-servers "$etcd_url" --bind-address "$bind" --advertise-address "$address" \
    --secure-port "$api_port" --cert-dir "$dir/pki" \
    --tls-cert-file "$dir/pki/apiserver.crt" --tls-private-key-file "$dir/pki/apiserver.key" \
    --client-ca-file "$dir/pki/ca.crt" --token-auth-file "$dir/pki/tokens.csv" \
    --service-account-key-file "$dir/pki/sa.pub" --service-account-signing-key-file "$dir/pki/sa.key" \
    --service-account-issuer https://kubernetes.default.svc \
    --authorization-mode Node,RBAC --service-cluster-ip-range 10.0.0.0/24 \
    --allow-privileged=false --audit-policy-file "$dir/audit-policy.yaml" \
    --audit-log-path "$dir/logs/audit.log" "${extra_flags[@]}"
  wait_healthy "$dir" kube-apiserver

  local user
  for user in admin controller-manager scheduler kwok user; do kubeconfig "$dir" "$api_url" "$user"; done

  release "$from" "$to" "$kcm_port"
  start "$dir" kube-controller-manager "$kcm_port" -- "$bin/kube-controller-manager" \
    --kubeconfig "$dir/controller-manager.kubeconfig" \
    --authentication-kubeconfig "$dir/controller-manager.kubeconfig" \
    --authorization-kubeconfig "$dir/controller-manager.kubeconfig" \
    --bind-address 127.0.0.1 --secure-port "$kcm_port" --leader-elect=false \
    --tls-cert-file "$dir/pki/controller-manager-serving.crt" \
    --tls-private-key-file "$dir/pki/controller-manager-serving.key" \
    --service-account-private-key-file "$dir/pki/sa.key" --root-ca-file "$dir/pki/ca.crt" \
    --use-service-account-credentials --cluster-signing-cert-file "$dir/pki/ca.crt" \
    --cluster-signing-key-file "$dir/pki/ca.key" \
    --node-monitor-grace-period "$(( lease * 2 > 50 ? lease * 2 : 50 ))s"
  release "$from" "$to" "$sched_port"
  start "$dir" kube-scheduler "$sched_port" -- "$bin/kube-scheduler" \
    --kubeconfig "$dir/scheduler.kubeconfig" \
    --authentication-kubeconfig "$dir/scheduler.kubeconfig" \
    --authorization-kubeconfig "$dir/scheduler.kubeconfig" \
    --bind-address 127.0.0.1 --secure-port "$sched_port" --leader-elect=false \
    --tls-cert-file "$dir/pki/scheduler-serving.crt" --tls-private-key-file "$dir/pki/scheduler-serving.key"
  # Leases carry the heartbeats, as with a kubelet; node status changes only
  # when readiness does.
  local kwok_nodes=(--manage-all-nodes)
  if [ $real_node = yes ]; then kwok_nodes=(--manage-all-nodes=false --manage-nodes-with-label-selector type=kwok); fi
  release "$from" "$to" "$kwok_port"
  start "$dir" kwok "$kwok_port" -- "$bin/kwok" --kubeconfig "$dir/kwok.kubeconfig" \
    --config "$here/tools/controlplane/kwok-stages.yaml" "${kwok_nodes[@]}" \
    --node-lease-duration-seconds "$lease" \
    --server-address "127.0.0.1:$kwok_port" --node-ip 10.1.0.1 --cidr 10.2.0.0/16
  local toxi_url=""
  if [ $toxiproxy = yes ]; then
    toxi_url="http://127.0.0.1:$toxi_port"
    # The proxy port is for a proxy a test creates through toxiproxy later.
    release "$from" "$to" "$toxi_port" "$proxy_port"
    start "$dir" toxiproxy "$toxi_port" "$proxy_port" -- "$bin/toxiproxy-server" -host 127.0.0.1 -port "$toxi_port"
  fi
  # The ports still held are unused; the holder closes them and ends.
  exec {to}>&- {from}<&-
  wait "$holder_pid" 2>/dev/null || true

  wait_healthy "$dir" kube-controller-manager
  wait_healthy "$dir" kube-scheduler
  wait_healthy "$dir" kwok
  if [ $toxiproxy = yes ]; then wait_healthy "$dir" toxiproxy; fi

  cat >"$dir/env" <<EOF
BIN=$bin
DIR=$dir
API_URL=$api_url
API_PORT=$api_port
ETCD_URL=$etcd_url
KUBECONFIG_ADMIN=$dir/admin.kubeconfig
KUBECONFIG_USER=$dir/user.kubeconfig
AUDIT_LOG=$dir/logs/audit.log
TOKEN_FILE=$dir/pki/user.token
CA_FILE=$dir/pki/ca.crt
TOXIPROXY_URL=$toxi_url
PROXY_PORT=$proxy_port
EOF

  # The default ServiceAccount shows that the controllers run.
  wait_for "$dir" kube-controller-manager 60 "$bin/kubectl" --kubeconfig "$dir/admin.kubeconfig" \
    get serviceaccount default -n default
  if [ "$nodes" -gt 0 ]; then
    create_nodes "$dir" "$bin" "$nodes" "$not_ready"
  fi
  if [ $real_node = yes ]; then
    node_up "$dir" "$api_url" "$bin/kubectl" "${images[@]}"
    printf 'NODE_NAME=%s\nNODE_IP=%s\n' "$NODE_NAME" "$NODE_IP" >>"$dir/env"
  fi

  if [ -n "$owner" ]; then
    # Stops the cluster when its owner is gone, however it ended.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" down --dir "$3"' \
      watchdog "$owner" "$here/scripts/controlplane.sh" "$dir" >/dev/null 2>&1 </dev/null &
    echo $! >"$dir/watchdog.pid"
  fi
  trap - EXIT INT TERM HUP
  echo "controlplane: up in $((SECONDS - t0)) s: $api_url; kubectl --kubeconfig $dir/admin.kubeconfig" >&2
  echo "$dir"
}

# down [--dir DIR]
down() {
  local dir=${CONTROLPLANE_DIR:-${TMPDIR:-/tmp}/pod-rebalancer-controlplane}
  if [ "${1:-}" = --dir ]; then dir=$2; fi
  stop_all "$dir"
}

# --- main -----------------------------------------------------------------

cmd=${1:-}
[ -n "$cmd" ] && shift
case "$cmd" in
  up) up "$@" ;;
  down) down "$@" ;;
  node-ready) [ $# -eq 3 ] || usage; node_ready "$@" ;;
  restart) [ "${1:-}" = --dir ] && [ $# -ge 3 ] || usage; shift; restart "$@" ;;
  build) bash "$here/tools/controlplane/build.sh" ;;
  *) usage ;;
esac
