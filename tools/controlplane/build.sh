#!/usr/bin/env bash
# Builds the real control plane's programs from the pinned Go modules beside
# this script: etcd, kube-apiserver, kube-controller-manager, kube-scheduler,
# kubectl, kwok and toxiproxy. They land in a cache folder outside the source
# tree, keyed by the modules' go.sum, so a machine builds them once; a second
# call returns at once. Prints the folder of the programs on its last line.
#
#   build.sh               the pinned Kubernetes release (kube/go.mod)
#   build.sh --minor 1.34  another minor, pinned by minors/1.34/go.mod: its
#                          etcd and Kubernetes programs, beside the pinned
#                          kwok and toxiproxy, under the same program names
#   build.sh --helm        helm alone (helm/go.mod), in a folder of its own
#   build.sh --node        a real node's programs, in a folder of their own:
#                          kubelet and kube-proxy from the pinned Kubernetes
#                          (kube/go.mod), containerd 2, its runc shim and ctr
#                          (containerd/go.mod)
#
# CONTROLPLANE_MINOR=1.34 selects a minor as --minor does (the tests and
# scripts/controlplane.sh pass it through); the pinned minor or an empty value
# means the pinned set. CONTROLPLANE_CACHE overrides the cache folder
# (default ${XDG_CACHE_HOME:-~/.cache}/pod-rebalancer/controlplane).
#
# Progress goes to stderr: one updating line on a terminal, a line about every
# 30 s and one per finished program in a log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
me="controlplane build"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "$me: $*" >&2; exit 1; }

minor=${CONTROLPLANE_MINOR:-}
helm=false
node=false
while [ $# -gt 0 ]; do
  case $1 in
    --minor) [ $# -ge 2 ] || die "--minor needs a minor version, such as --minor 1.34"; minor=$2; shift 2 ;;
    --minor=*) minor=${1#--minor=}; shift ;;
    --helm) helm=true; shift ;;
    --node) node=true; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument '$1'; run '$0 --help'" ;;
  esac
done

# The Kubernetes release pinned by kube/go.mod; /version reports it.
kube_version_of() { awk '$1 == "k8s.io/kubernetes" && $2 ~ /^v1\./ {print $2; exit}' "$1"; }
pinned_version=$(kube_version_of "$here/kube/go.mod")
[ -n "$pinned_version" ] || die "no k8s.io/kubernetes requirement in $here/kube/go.mod"
pinned_minor=${pinned_version#v}; pinned_minor=${pinned_minor%.*}
[ "$minor" != "$pinned_minor" ] || minor=""

cache=${CONTROLPLANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/controlplane}
hash_of() { (cd "$here" && cat "$@" | sha256sum | cut -c1-16); }

if $helm; then
  # helm is the same for every minor: CONTROLPLANE_MINOR, set for a whole
  # test run, leaves it alone.
  minor=""
  what="helm"
  moddir=$here/helm
  # What Helm's own release build links in (its Makefile): the version that
  # `helm version` prints, and the Kubernetes version assumed without a
  # cluster (`helm template`'s capabilities, `helm lint`'s deprecation
  # checks), that of the client-go linked in. Left out, the latter is 1.20,
  # which a chart's kubeVersion of 1.34 or newer refuses.
  client_go_minor=$(awk '$1 == "k8s.io/client-go" && $2 ~ /^v0\./ {split($2, v, "."); print v[2]; exit}' "$moddir/go.mod")
  [ -n "$client_go_minor" ] || die "no k8s.io/client-go requirement in $moddir/go.mod"
  helm_ldflags="-s -w -X helm.sh/helm/v3/internal/version.version=$(awk '$1 == "require" && $2 == "helm.sh/helm/v3" {print $3; exit}' "$moddir/go.mod")"
  for pkg in helm.sh/helm/v3/pkg/chartutil helm.sh/helm/v3/pkg/lint/rules; do
    helm_ldflags+=" -X $pkg.k8sVersionMajor=1 -X $pkg.k8sVersionMinor=$client_go_minor"
  done
  # Folder names other than the pinned set's say what they hold; the flags
  # are part of the key, so a change of them builds anew.
  key=helm-$( (cd "$here" && cat helm/go.mod helm/go.sum && echo "$helm_ldflags") | sha256sum | cut -c1-16)
  programs=(helm)
elif $node; then
  # The node runs beside the pinned control plane, whatever CONTROLPLANE_MINOR says.
  minor=""
  kube_version=$pinned_version
  what="the real node's kubelet, kube-proxy ($kube_version) and containerd"
  moddir=$here/kube
  key=node-$(hash_of kube/go.mod kube/go.sum containerd/go.mod containerd/go.sum)
  programs=(kubelet kube-proxy containerd containerd-shim-runc-v2 ctr)
elif [ -n "$minor" ]; then
  [[ $minor =~ ^1\.[0-9]+$ ]] || die "'$minor' is no Kubernetes minor; give one such as 1.34"
  moddir=$here/minors/$minor
  if [ ! -f "$moddir/go.mod" ]; then
    have=$(cd "$here/minors" 2>/dev/null && ls -d */ 2>/dev/null | tr -d / | tr '\n' ' ')
    die "no pinned modules for Kubernetes $minor in $moddir; pinned minors: ${have}$pinned_minor (the default)"
  fi
  kube_version=$(kube_version_of "$moddir/go.mod")
  [ -n "$kube_version" ] || die "no k8s.io/kubernetes requirement in $moddir/go.mod"
  what="Kubernetes $kube_version and etcd (kwok and toxiproxy from the pinned set)"
  key=$minor-$(hash_of "minors/$minor/go.mod" "minors/$minor/go.sum")
  programs=(etcd kube-apiserver kube-controller-manager kube-scheduler kubectl kwok toxiproxy-server toxiproxy-cli)
else
  kube_version=$pinned_version
  moddir=$here/kube
  what="Kubernetes $kube_version, etcd, kwok and toxiproxy"
  # Keyed by the modules of the programs built here alone (other folders
  # beside them pin other tools and other minors, with caches of their own).
  key=$(hash_of kube/go.mod kwok/go.mod toxiproxy/go.mod kube/go.sum kwok/go.sum toxiproxy/go.sum)
  programs=(etcd kube-apiserver kube-controller-manager kube-scheduler kubectl kwok toxiproxy-server toxiproxy-cli)
fi
bin="$cache/$key/bin"

complete() { for p in "${programs[@]}"; do [ -x "$bin/$p" ] || return 1; done; }
if complete; then echo "$bin"; exit 0; fi

if ! command -v go >/dev/null 2>&1; then
  echo "$me: no 'go' command on PATH; the control plane is built from Go modules and needs Go 1.26 or newer" >&2
  exit 1
fi

mkdir -p "$cache/$key"
# One build at a time per key: two test programs starting together wait for
# the first build instead of racing it.
exec 9>"$cache/$key/.lock"
if ! flock -n 9; then
  echo "$me: another build of $bin is running; waiting for it" >&2
  flock 9
fi
if complete; then echo "$bin"; exit 0; fi

# A go.mod that names a newer toolchain than the machine's Go gets it from
# the module proxy; the machine's Go ignores that line unless told.
toolchain=$(awk '$1 == "toolchain" {print $2; exit}' "$moddir/go.mod")
if [ -n "$toolchain" ]; then
  export GOTOOLCHAIN=$toolchain
  echo "$me: $moddir/go.mod needs $toolchain (GOTOOLCHAIN=$toolchain; the go command fetches it once from the module proxy)" >&2
fi

start=$SECONDS
tmp="$cache/$key/bin.partial"
rm -rf "$tmp"
mkdir -p "$tmp"
if $helm; then
  echo "$me: building helm into $bin (about 3 to 6 minutes the first time on two cores)" >&2
else
  echo "$me: building $what into $bin (the first build takes 15 to 30 minutes on two cores)" >&2
fi

export CGO_ENABLED=0 GOFLAGS="-mod=readonly -trimpath"

tty=false
[ -t 2 ] && tty=true
clock() { local s=$((SECONDS - start)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

# Reads the go command's stderr: a bare import path is a package just
# compiled (`go build -v`); module downloads are counted; anything else is the
# go command speaking, errors mostly, and is passed on as is.
progress() {
  local label=$1 total=$2 compiled=0 downloads=0 line="" part rc eof=false
  local last_log=$SECONDS last_tty=-1 shown=false status line_open=false
  while ! $eof; do
    if IFS= read -r -t 1 part; then
      line+=$part
    else
      rc=$?
      line+=$part
      part=""
      if [ $rc -le 128 ]; then eof=true; else line_open=true; fi
    fi
    if [ -n "$line" ] && { $eof || ! $line_open; }; then
      if [[ $line == "go: downloading "* ]]; then
        downloads=$((downloads + 1))
      elif [[ $line != *" "* && $line != "#"* ]]; then
        compiled=$((compiled + 1))
      else
        $shown && printf '\r\033[K' >&2
        shown=false last_tty=-1
        printf '%s\n' "$line" >&2
      fi
      line=""
    fi
    line_open=false
    if [ $compiled -eq 0 ] && [ $downloads -gt 0 ]; then
      status="fetching modules, $downloads so far"
    elif [ "$total" -gt 0 ] && [ $compiled -ge "$total" ]; then
      status="all $total packages compiled, linking"
    elif [ "$total" -gt 0 ]; then
      status="$compiled of at most $total packages compiled"
    else
      status="listing packages"
    fi
    if $tty; then
      if [ $SECONDS -ne $last_tty ]; then
        printf '\r\033[K%s: %s: %s, %s' "$me" "$label" "$status" "$(clock)" >&2
        last_tty=$SECONDS shown=true
      fi
    elif [ $((SECONDS - last_log)) -ge 30 ]; then
      printf '%s: %s: %s, %s\n' "$me" "$label" "$status" "$(clock)" >&2
      last_log=$SECONDS
    fi
  done
  if $shown; then printf '\r\033[K' >&2; fi
  return 0
}

step=0 steps=0
# build LABEL DIR OUTPUT PACKAGE [go build flags...]: one program, with
# progress; a finished program gets a line of its own.
build() {
  local label=$1 dir=$2 out=$3 pkg=$4 total
  shift 4
  step=$((step + 1))
  label="$label ($step of $steps)"
  # The packages the build compiles at most: those already in the Go build
  # cache are not compiled again, so a warm build ends short of the total.
  if ! (cd "$dir" && go list -deps "$pkg" 2>&1 >"$tmp/.deps") | progress "$label" 0; then
    die "listing the packages of $pkg in $dir failed (see above)"
  fi
  total=$(wc -l <"$tmp/.deps")
  rm -f "$tmp/.deps"
  if ! (cd "$dir" && go build -v "$@" -o "$out" "$pkg" 2>&1) | progress "$label" "$total"; then
    die "building $pkg in $dir failed (see above); run again to resume: the Go build cache keeps what was compiled"
  fi
  echo "$me: $label built, $(clock)" >&2
}

if $node; then
  steps=5
  kube_minor=${kube_version#v1.}; kube_minor=${kube_minor%%.*}
  vflags=""
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    vflags+=" -X $pkg.gitVersion=$kube_version -X $pkg.gitMajor=1 -X $pkg.gitMinor=$kube_minor"
    vflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  done
  # kubelet and kube-proxy are packages of the same k8s.io/kubernetes module
  # as the control plane; its go.sum covers them.
  for cmd in kubelet kube-proxy; do
    build "$cmd" "$moddir" "$tmp/$cmd" "k8s.io/kubernetes/cmd/$cmd" -ldflags "-s -w $vflags"
  done
  # Without cgo: the snapshotters that need it (btrfs, zfs, devmapper) are
  # left out; the node uses overlayfs.
  ctrd=github.com/containerd/containerd/v2
  ctrd_version=$(awk -v m="$ctrd" '$1 == m {print $2; exit}' "$here/containerd/go.mod")
  for cmd in containerd containerd-shim-runc-v2 ctr; do
    build "$cmd" "$here/containerd" "$tmp/$cmd" "$ctrd/cmd/$cmd" -tags "no_btrfs no_zfs no_devmapper" \
      -ldflags "-s -w -X $ctrd/version.Version=$ctrd_version"
  done
elif $helm; then
  steps=1
  build helm "$moddir" "$tmp/helm" helm.sh/helm/v3/cmd/helm -ldflags "$helm_ldflags"
else
  kube_minor=${kube_version#v1.}; kube_minor=${kube_minor%%.*}
  build_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  vflags=""
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    vflags+=" -X $pkg.gitVersion=$kube_version -X $pkg.gitMajor=1 -X $pkg.gitMinor=$kube_minor"
    vflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$build_date"
  done
  if [ -n "$minor" ]; then steps=5; else steps=8; fi
  for cmd in kube-apiserver kube-controller-manager kube-scheduler kubectl; do
    build "$cmd" "$moddir" "$tmp/$cmd" "k8s.io/kubernetes/cmd/$cmd" -ldflags "-s -w $vflags"
  done
  build etcd "$moddir" "$tmp/etcd" go.etcd.io/etcd/server/v3 -ldflags "-s -w"
  if [ -n "$minor" ]; then
    # Another minor's kwok and toxiproxy are the pinned set's (which takes
    # its own lock, never this one).
    echo "$me: kwok and toxiproxy come from the pinned set" >&2
    pinned_bin=$(CONTROLPLANE_MINOR="" bash "$0" | tail -n 1) ||
      die "building the pinned set for its kwok and toxiproxy failed (see above)"
    for p in kwok toxiproxy-server toxiproxy-cli; do
      ln -f "$pinned_bin/$p" "$tmp/$p" 2>/dev/null || cp -p "$pinned_bin/$p" "$tmp/$p"
    done
  else
    build kwok "$here/kwok" "$tmp/kwok" sigs.k8s.io/kwok/cmd/kwok -ldflags "-s -w"
    build toxiproxy-server "$here/toxiproxy" "$tmp/toxiproxy-server" github.com/Shopify/toxiproxy/v2/cmd/server -ldflags "-s -w"
    build toxiproxy-cli "$here/toxiproxy" "$tmp/toxiproxy-cli" github.com/Shopify/toxiproxy/v2/cmd/cli -ldflags "-s -w"
  fi
fi

rm -rf "$bin"
mv "$tmp" "$bin"
# How long this cold build took, for scripts/matrix.sh's table.
echo "$((SECONDS - start))" >"$cache/$key/build-seconds"
echo "$me: done in $((SECONDS - start)) s" >&2
echo "$bin"
