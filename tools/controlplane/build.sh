#!/usr/bin/env bash
# Builds the real control plane's programs from the pinned Go modules beside
# this script: etcd, kube-apiserver, kube-controller-manager, kube-scheduler,
# kubectl, kwok and toxiproxy. They land in a cache folder outside the source
# tree, keyed by the modules' go.sum, so a machine builds them once; a second
# call returns at once. Prints the folder of the programs on its last line.
#
# CONTROLPLANE_CACHE overrides the cache folder
# (default ${XDG_CACHE_HOME:-~/.cache}/pod-rebalancer/controlplane).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The Kubernetes release pinned by kube/go.mod; /version reports it.
kube_version=$(awk '$1 == "k8s.io/kubernetes" && $2 ~ /^v1\./ {print $2; exit}' "$here/kube/go.mod")
[ -n "$kube_version" ] || { echo "controlplane build: no k8s.io/kubernetes requirement in $here/kube/go.mod" >&2; exit 1; }

# Keyed by the modules of the programs built here alone (other folders beside
# them pin other tools and other minors, with caches of their own).
key=$(cd "$here" && cat kube/go.mod kwok/go.mod toxiproxy/go.mod kube/go.sum kwok/go.sum toxiproxy/go.sum |
      sha256sum | cut -c1-16)
cache=${CONTROLPLANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/controlplane}
bin="$cache/$key/bin"
programs=(etcd kube-apiserver kube-controller-manager kube-scheduler kubectl kwok toxiproxy-server toxiproxy-cli)

complete() { for p in "${programs[@]}"; do [ -x "$bin/$p" ] || return 1; done; }
if complete; then echo "$bin"; exit 0; fi

if ! command -v go >/dev/null 2>&1; then
  echo "controlplane build: no 'go' command on PATH; the control plane is built from Go modules and needs Go 1.26 or newer" >&2
  exit 1
fi

mkdir -p "$cache/$key"
# One build at a time per machine: two test programs starting together wait
# for the first build instead of racing it.
exec 9>"$cache/$key/.lock"
flock 9
if complete; then echo "$bin"; exit 0; fi

start=$SECONDS
tmp="$cache/$key/bin.partial"
rm -rf "$tmp"
mkdir -p "$tmp"
echo "controlplane build: building Kubernetes $kube_version, etcd, kwok and toxiproxy into $bin (the first build takes 15 to 30 minutes on two cores)" >&2

export CGO_ENABLED=0 GOFLAGS="-mod=readonly -trimpath"
minor=${kube_version#v1.}; minor=${minor%%.*}
build_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
vflags=""
for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
  vflags+=" -X $pkg.gitVersion=$kube_version -X $pkg.gitMajor=1 -X $pkg.gitMinor=$minor"
  vflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$build_date"
done

(cd "$here/kube" && go build -ldflags "-s -w $vflags" -o "$tmp/" \
  k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kube-controller-manager \
  k8s.io/kubernetes/cmd/kube-scheduler k8s.io/kubernetes/cmd/kubectl)
(cd "$here/kube" && go build -ldflags "-s -w" -o "$tmp/etcd" go.etcd.io/etcd/server/v3)
(cd "$here/kwok" && go build -ldflags "-s -w" -o "$tmp/" sigs.k8s.io/kwok/cmd/kwok)
(cd "$here/toxiproxy" && go build -ldflags "-s -w" -o "$tmp/toxiproxy-server" github.com/Shopify/toxiproxy/v2/cmd/server)
(cd "$here/toxiproxy" && go build -ldflags "-s -w" -o "$tmp/toxiproxy-cli" github.com/Shopify/toxiproxy/v2/cmd/cli)

rm -rf "$bin"
mv "$tmp" "$bin"
echo "controlplane build: done in $((SECONDS - start)) s" >&2
echo "$bin"
