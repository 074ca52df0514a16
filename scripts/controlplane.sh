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
# Any component that does not come up stops the start: everything already
# started is stopped again, and the error names the component and its log.
# With --owner-pid, a watchdog stops the cluster when that process ends, so a
# test that dies does not leave the control plane behind. `down` stops every
# process `up` started and waits until they are gone.
# Nodes named in --not-ready start NotReady; `node-ready` turns one either way.
# --lease-seconds sets the nodes' lease duration (40 s, a kubelet's; the node
# lifecycle controller's grace period follows), longer for thousands of nodes
# on a small machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "controlplane: $*" >&2; exit 1; }

usage() { sed -n '/^#   scripts/p' "$0" | sed 's/^#  //' >&2; exit 2; }

# --- stopping ---------------------------------------------------------------

stop_all() {
  local dir=$1 pids=() pid
  [ -f "$dir/pids" ] || return 0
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
}

# --- starting ---------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_free() {
  python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError: sys.exit(1)' "$1"
}

# start NAME PORT... -- COMMAND...: runs it in the background with its output
# in logs/NAME.log, after checking that its ports are free.
start() {
  local name=$1; shift
  while [ "$1" != "--" ]; do
    port_free "$1" || fail "$name" "port 127.0.0.1:$1 is already taken"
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
  dir=$1
  local name=$2 pause=${3:-0} pid
  pid=$(awk -v n="$name" '$1 == n {print $2}' "$dir/pids")
  [ -n "$pid" ] || die "no component $name in $dir/pids"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  sleep "$pause"
  awk -v n="$name" '$1 != n' "$dir/pids" >"$dir/pids.new" && mv "$dir/pids.new" "$dir/pids"
  eval "$(cat "$dir/cmd/$name")" '>>"$dir/logs/$name.log" 2>&1 </dev/null &'
  echo "$name $!" >>"$dir/pids"
  # shellcheck disable=SC1091
  . "$dir/env"
  case "$name" in
    kube-apiserver) wait_for "$name" 60 healthy "$API_URL/readyz" ;;
    etcd) wait_for "$name" 30 healthy "$ETCD_URL/health" '"health":"true"' ;;
  esac
}

fail() {
  local name=$1 why=$2
  echo "controlplane: $name: $why; its log: $dir/logs/$name.log" >&2
  [ -s "$dir/logs/$name.log" ] && tail -n 15 "$dir/logs/$name.log" | sed 's/^/  | /' >&2
  stop_all "$dir"
  exit 1
}

# wait_for NAME SECONDS COMMAND...: until COMMAND succeeds, or the component
# exits, or the time is up.
wait_for() {
  local name=$1 seconds=$2; shift 2
  local pid deadline=$((SECONDS + seconds))
  pid=$(awk -v n="$name" '$1 == n {print $2}' "$dir/pids")
  until "$@" >/dev/null 2>&1; do
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && fail "$name" "exited during start-up"
    [ $SECONDS -ge $deadline ] && fail "$name" "not healthy after $seconds s"
    sleep 0.2
  done
}

healthy() { curl -fsS --max-time 2 --cacert "$dir/pki/ca.crt" "$1" | grep -q "${2:-ok}"; }

# --- certificates -------------------------------------------------------------

# cert NAME SUBJECT [SAN]: a key and a certificate signed by the cluster CA.
cert() {
  local name=$1 subj=$2 san=${3:-}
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

make_pki() {
  pki="$dir/pki"
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 2 \
    -subj "/CN=pod-rebalancer-test-ca" 2>/dev/null
  # A CA the cluster does not know: tests show that a server it signed is refused.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/other-ca.key" -out "$pki/other-ca.crt" -days 2 \
    -subj "/CN=unrelated-ca" 2>/dev/null
  cert apiserver "/CN=kube-apiserver" \
    "IP:127.0.0.1,IP:10.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc"
  cert admin "/O=system:masters/CN=admin"
  cert controller-manager "/CN=system:kube-controller-manager"
  cert scheduler "/CN=system:kube-scheduler"
  # Serving certificates of the two, so their health is checked over verified TLS.
  cert controller-manager-serving "/CN=kube-controller-manager" "IP:127.0.0.1,DNS:localhost"
  cert scheduler-serving "/CN=kube-scheduler" "IP:127.0.0.1,DNS:localhost"
  cert kwok "/O=system:masters/CN=kwok"
  # An ordinary user, authorized only by the RBAC rules a test binds to it.
  cert user "/CN=pod-rebalancer-user"
  openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
  openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
  # Static bearer token of that same user, made afresh for each cluster.
  openssl rand -hex 24 >"$pki/user.token"
  printf '%s,pod-rebalancer-user,pod-rebalancer-user-uid\n' "$(cat "$pki/user.token")" >"$pki/tokens.csv"
  chmod 600 "$pki"/*.key "$pki/user.token" "$pki/tokens.csv"
}

# kubeconfig FILE USER: a kubeconfig for the API server with that client certificate.
kubeconfig() {
  cat >"$1" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: local
  cluster:
    server: $api_url
    certificate-authority: $dir/pki/ca.crt
users:
- name: $2
  user:
    client-certificate: $dir/pki/$2.crt
    client-key: $dir/pki/$2.key
contexts:
- name: local
  context: {cluster: local, user: $2}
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

create_nodes() {
  local n=$1 not_ready=",$2," file="$dir/nodes.yaml" i name
  echo "apiVersion: v1" >"$file"
  echo "kind: List" >>"$file"
  echo "items:" >>"$file"
  for i in $(seq 1 "$n"); do
    name="node-$i"
    if [[ "$not_ready" == *",$name,"* ]]; then node_manifest "$name" no; else node_manifest "$name" yes; fi
  done >>"$file"
  "$bin/kubectl" --kubeconfig "$dir/admin.kubeconfig" create -f "$file" >/dev/null \
    || fail kube-apiserver "creating the $n nodes failed"
}

# node-ready DIR NODE true|false
node_ready() {
  local dir=$1 node=$2 ready=$3
  # shellcheck disable=SC1091
  . "$dir/env"
  if [ "$ready" = true ]; then
    "$BIN/kubectl" --kubeconfig "$dir/admin.kubeconfig" label node "$node" readiness- >/dev/null
  else
    "$BIN/kubectl" --kubeconfig "$dir/admin.kubeconfig" label --overwrite node "$node" readiness=NotReady >/dev/null
  fi
}

# --- up -------------------------------------------------------------------------

up() {
  local nodes=0 not_ready="" owner="" toxiproxy=no watch_cache=yes lease=40
  dir=${CONTROLPLANE_DIR:-${TMPDIR:-/tmp}/pod-rebalancer-controlplane}
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --nodes) nodes=$2; shift 2 ;;
      --not-ready) not_ready=$2; shift 2 ;;
      --owner-pid) owner=$2; shift 2 ;;
      --toxiproxy) toxiproxy=yes; shift ;;
      --no-watch-cache) watch_cache=no; shift ;;
      --lease-seconds) lease=$2; shift 2 ;;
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
  rm -rf "$dir/logs" "$dir/pki" "$dir/etcd"
  mkdir -p "$dir/logs"
  : >"$dir/pids"
  trap 'stop_all "$dir"' INT TERM
  local t0=$SECONDS

  make_pki
  local etcd_port etcd_peer api_port kcm_port sched_port kwok_port toxi_port proxy_port
  etcd_port=$(free_port); etcd_peer=$(free_port); api_port=$(free_port)
  kcm_port=$(free_port); sched_port=$(free_port); kwok_port=$(free_port)
  toxi_port=$(free_port); proxy_port=$(free_port)
  api_url="https://127.0.0.1:$api_port"
  local etcd_url="http://127.0.0.1:$etcd_port"

  start etcd "$etcd_port" "$etcd_peer" -- "$bin/etcd" --name local --data-dir "$dir/etcd" \
    --listen-client-urls "$etcd_url" --advertise-client-urls "$etcd_url" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "local=http://127.0.0.1:$etcd_peer" --quota-backend-bytes 4294967296
  wait_for etcd 30 healthy "$etcd_url/health" '"health":"true"'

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
  local extra_flags=()
  if [ $watch_cache = no ]; then extra_flags+=(--watch-cache=false); fi
  # From 1.37 the API server refuses a loopback advertise address while it
  # keeps the kubernetes Service's endpoints (1.36 and older only warn).
  if [[ $("$bin/kube-apiserver" --version) =~ v1\.([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ge 37 ]; then
    extra_flags+=(--endpoint-reconciler-type=none)
  fi
  start kube-apiserver "$api_port" -- "$bin/kube-apiserver" \
    --etcd-servers "$etcd_url" --bind-address 127.0.0.1 --advertise-address 127.0.0.1 \
    --secure-port "$api_port" --cert-dir "$dir/pki" \
    --tls-cert-file "$dir/pki/apiserver.crt" --tls-private-key-file "$dir/pki/apiserver.key" \
    --client-ca-file "$dir/pki/ca.crt" --token-auth-file "$dir/pki/tokens.csv" \
    --service-account-key-file "$dir/pki/sa.pub" --service-account-signing-key-file "$dir/pki/sa.key" \
    --service-account-issuer https://kubernetes.default.svc \
    --authorization-mode Node,RBAC --service-cluster-ip-range 10.0.0.0/24 \
    --allow-privileged=false --audit-policy-file "$dir/audit-policy.yaml" \
    --audit-log-path "$dir/logs/audit.log" "${extra_flags[@]}"
  wait_for kube-apiserver 60 healthy "$api_url/readyz"

  kubeconfig "$dir/admin.kubeconfig" admin
  kubeconfig "$dir/controller-manager.kubeconfig" controller-manager
  kubeconfig "$dir/scheduler.kubeconfig" scheduler
  kubeconfig "$dir/kwok.kubeconfig" kwok
  kubeconfig "$dir/user.kubeconfig" user

  start kube-controller-manager "$kcm_port" -- "$bin/kube-controller-manager" \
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
  start kube-scheduler "$sched_port" -- "$bin/kube-scheduler" \
    --kubeconfig "$dir/scheduler.kubeconfig" \
    --authentication-kubeconfig "$dir/scheduler.kubeconfig" \
    --authorization-kubeconfig "$dir/scheduler.kubeconfig" \
    --bind-address 127.0.0.1 --secure-port "$sched_port" --leader-elect=false \
    --tls-cert-file "$dir/pki/scheduler-serving.crt" --tls-private-key-file "$dir/pki/scheduler-serving.key"
  # Leases carry the heartbeats, as with a kubelet; node status changes only
  # when readiness does.
  start kwok "$kwok_port" -- "$bin/kwok" --kubeconfig "$dir/kwok.kubeconfig" \
    --config "$here/tools/controlplane/kwok-stages.yaml" --manage-all-nodes \
    --node-lease-duration-seconds "$lease" \
    --server-address "127.0.0.1:$kwok_port" --node-ip 10.1.0.1 --cidr 10.2.0.0/16
  local toxi_url=""
  if [ $toxiproxy = yes ]; then
    toxi_url="http://127.0.0.1:$toxi_port"
    start toxiproxy "$toxi_port" "$proxy_port" -- "$bin/toxiproxy-server" -host 127.0.0.1 -port "$toxi_port"
  fi

  wait_for kube-controller-manager 60 healthy "https://127.0.0.1:$kcm_port/healthz"
  wait_for kube-scheduler 60 healthy "https://127.0.0.1:$sched_port/healthz"
  wait_for kwok 60 curl -fsS --max-time 2 "http://127.0.0.1:$kwok_port/healthz"
  [ $toxiproxy = yes ] && wait_for toxiproxy 30 curl -fsS --max-time 2 "$toxi_url/version"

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
  wait_for kube-controller-manager 60 "$bin/kubectl" --kubeconfig "$dir/admin.kubeconfig" \
    get serviceaccount default -n default
  if [ "$nodes" -gt 0 ]; then
    create_nodes "$nodes" "$not_ready"
  fi

  if [ -n "$owner" ]; then
    # Stops the cluster when its owner is gone, however it ended.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" down --dir "$3"' \
      watchdog "$owner" "$here/scripts/controlplane.sh" "$dir" >/dev/null 2>&1 </dev/null &
    echo $! >"$dir/watchdog.pid"
  fi
  trap - INT TERM
  echo "controlplane: up in $((SECONDS - t0)) s: $api_url; kubectl --kubeconfig $dir/admin.kubeconfig" >&2
  echo "$dir"
}

# --- main -----------------------------------------------------------------

cmd=${1:-}
[ -n "$cmd" ] && shift
case "$cmd" in
  up) up "$@" ;;
  down)
    dir=${CONTROLPLANE_DIR:-${TMPDIR:-/tmp}/pod-rebalancer-controlplane}
    [ "${1:-}" = --dir ] && dir=$2
    stop_all "$dir" ;;
  node-ready) [ $# -eq 3 ] || usage; node_ready "$@" ;;
  restart) [ "${1:-}" = --dir ] && [ $# -ge 3 ] || usage; shift; restart "$@" ;;
  build) bash "$here/tools/controlplane/build.sh" ;;
  *) usage ;;
esac
