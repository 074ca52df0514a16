#!/usr/bin/env bash
# Installs every Debian package the project, its tests and its tools use
# (with --product: only what building the controller itself needs; with
# --demo: that and what the simulated cluster of scripts/run.sh needs; with
# --arm64: everything, and what the aarch64 cross build and its run under
# emulation need: Debian's cross toolchain, qemu-user-static, the arm64 C and
# C++ run time through multiarch, and the sources of the libraries built for
# aarch64 by cmake/build_static_deps.sh). Without --product or --demo it also
# installs spdx-tools from PyPI, at the version pinned below, in a virtual
# environment of its own (the release's SBOM check, scripts/sbom_check.sh).
# Idempotent: packages already present are left alone, and apt-get update runs
# only when something is missing.
set -euo pipefail
trap 'echo "setup: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

product=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  libyaml-cpp-dev libfmt-dev
  ca-certificates dpkg-dev
)

# tools/fakecluster is built on the test library (the fake API server) and
# makes its TLS files with the openssl program.
demo=(
  "${product[@]}"
  libgtest-dev libgmock-dev libsimdjson-dev libcpp-httplib-dev openssl
)

packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  libsimdjson-dev libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  nghttp2-proxy tinyproxy microsocks
  python3 python3-yaml python3-venv
  openssl procps curl
  valgrind
  ca-certificates dpkg-dev buildah
  debootstrap
  runc containernetworking-plugins iptables
  docker-registry apache2-utils skopeo
)

# The aarch64 build (VARIANT=arm64 scripts/build.sh): the cross compilers,
# and for running its programs here qemu-user-static (registered with
# binfmt_misc by scripts/qemu_binfmt.sh) and the arm64 glibc, libstdc++ and
# libgcc at the paths an arm64 system has them (/lib/ld-linux-aarch64.so.1),
# which the image's arm64 root file system copies too. Only these run-time
# packages come from the arm64 architecture: the libraries the programs link
# are built from Debian's sources (cmake/build_static_deps.sh), since
# libsimdjson-dev and libyaml-cpp-dev cannot be installed for two
# architectures at once.
arm64=(crossbuild-essential-arm64 qemu-user-static libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64)

# Debian source packages built here (see below): the product's, and for the
# full set also those of the ThreadSanitizer build; for --arm64 also what
# the aarch64 build builds for itself (OpenSSL, nghttp2 and yaml-cpp, which
# Debian ships as static archives for the build machine only, and the test
# programs' simdjson and Google Benchmark).
source_packages=(curl fmtlib)
foreign=""
spdx_tools=true
case "${1:-}" in
  "") source_packages+=(openssl cpp-httplib) ;;
  --product) packages=("${product[@]}"); spdx_tools=false ;;
  --demo) packages=("${demo[@]}"); spdx_tools=false ;;
  --arm64)
    packages+=("${arm64[@]}")
    source_packages+=(openssl cpp-httplib nghttp2 yaml-cpp simdjson benchmark)
    foreign=arm64 ;;
  *) echo "usage: $0 [--product | --demo | --arm64]" >&2; exit 2 ;;
esac

# apt-get and the source lines need root: as root directly, else through sudo
# (which passes no environment on, hence env for apt-get's).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: '$1' needs root and there is no sudo here: run scripts/setup.sh as root" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    echo "setup: adding the $foreign architecture to dpkg (multiarch) for its run-time libraries" >&2
    as_root dpkg --add-architecture "$foreign"
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The release build links libcurl and fmt statically, built from Debian's
# source packages (Debian's libcurl.a needs krb5 and ldap, which have no
# static archives; fmt ships none). The ThreadSanitizer build also builds
# OpenSSL from source and compiles cpp-httplib's whole header in, both
# instrumented (cmake/build_tsan_deps.sh). The sources are
# fetched here, once, into a cache outside the tree; cmake/static_deps.cmake
# builds them. Source lines for the same Debian registry are added if missing.
src_cache=${STATIC_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/static-deps}/src
need_src=()
for p in "${source_packages[@]}"; do
  # Fetched again when apt knows a newer version (a security update).
  # apt-cache fails outright on a machine with no source lines yet (a fresh
  # one): that means "no newer version known", not an error.
  newest=$({ apt-cache showsrc --only-source "$p" 2>/dev/null || true; } |
           sed -n 's/^Version: \([0-9]*:\)\{0,1\}//p' | sort -V | tail -n 1)
  if ! ls "$src_cache/$p"/*.dsc >/dev/null 2>&1 ||
     { [ -n "$newest" ] && [ ! -f "$src_cache/$p/${p}_$newest.dsc" ]; }; then
    need_src+=("$p")
  fi
done
if [ ${#need_src[@]} -gt 0 ]; then
  if ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "setup: adding Debian source lines (deb-src) for ${need_src[*]}" >&2
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        as_root tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    as_root apt-get update -q
  elif [ -z "$(apt-cache showsrc --only-source "${need_src[0]}" 2>/dev/null || true)" ]; then
    # Source lines, but their indexes never downloaded (or thrown away).
    echo "setup: downloading the source package indexes" >&2
    as_root apt-get update -q
  fi
  for p in "${need_src[@]}"; do
    echo "setup: fetching Debian's source of $p into $src_cache/$p" >&2
    # Newest first: a mirror may list a security update before it serves
    # its files, and then the version before it will do.
    fetched=""
    for v in $({ apt-cache showsrc --only-source "$p" 2>/dev/null || true; } |
               sed -n 's/^Version: //p' | sort -rV) ""; do
      if [ -n "$v" ] && [ -f "$src_cache/$p/${p}_${v#*:}.dsc" ]; then
        fetched=kept
        break
      fi
      rm -rf "$src_cache/$p.partial"
      mkdir -p "$src_cache/$p.partial"
      if (cd "$src_cache/$p.partial" &&
          apt-get source -q -o APT::Sandbox::User=root "$p${v:+=$v}" >/dev/null 2>&1); then
        fetched=${v:-newest}
        break
      fi
      echo "setup: Debian's source of $p ${v:-(newest)} could not be fetched; trying an older version" >&2
    done
    case $fetched in
      "")
        echo "setup: no version of Debian's source of $p could be fetched; 'apt-get source $p' shows why (deb-src lines, network)" >&2
        exit 1 ;;
      kept)
        rm -rf "$src_cache/$p.partial"
        echo "setup: keeping the source of $p already in $src_cache/$p" >&2 ;;
      *)
        rm -rf "$src_cache/$p"
        mv "$src_cache/$p.partial" "$src_cache/$p" ;;
    esac
  done
fi

# The SPDX validator of the release's SBOM: spdx-tools from PyPI, pinned, in
# a virtual environment outside the tree (Debian's Python takes no pip
# installs of its own). scripts/sbom_check.sh reads the pin from here.
spdx_tools_version=0.8.5
if $spdx_tools; then
  venv=${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/spdx-tools-$spdx_tools_version
  if [ ! -f "$venv/.done" ]; then
    echo "setup: installing spdx-tools $spdx_tools_version from PyPI into $venv" >&2
    rm -rf "$venv"
    python3 -m venv "$venv"
    "$venv/bin/pip" install -q --disable-pip-version-check "spdx-tools==$spdx_tools_version"
    touch "$venv/.done"
  fi
fi
