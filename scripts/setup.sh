#!/usr/bin/env bash
# Installs every Debian package the project, its tests and its tools use
# (with --product: only what building the controller itself needs; with
# --demo: that and what the simulated cluster of scripts/run.sh needs; with
# --arm64: everything, and what the aarch64 cross build and its run under
# emulation need: Debian's cross toolchain, qemu-user-static, the arm64 C and
# C++ run time through multiarch, and the sources of the libraries built for
# aarch64 by cmake/build_static_deps.sh).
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
  python3 python3-kubernetes python3-yaml
  openssl procps curl
  valgrind
  ca-certificates dpkg-dev buildah
  debootstrap
  runc containernetworking-plugins iptables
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

# Debian 12 source packages built here (see below): the product's fmt, and
# for the full set also cpp-httplib, which the test library compiles in from
# its whole header; for --arm64 also what the aarch64 build builds for itself
# (yaml-cpp, which Debian ships as a static archive for the build machine
# only, and the test programs' simdjson and Google Benchmark).
source_packages=(fmtlib)
# libcurl, OpenSSL and nghttp2 come from the next Debian release's sources,
# for every build and target: libcurl 8's HTTP/2 layer copies less, and
# OpenSSL 3.5 and nghttp2 1.64 are what that release tests it with. Each is
# held to one upstream series (package=series); within it, the newest Debian
# revision the mirror serves (its security updates).
next_release=trixie
next_packages=(curl=8.14.1 openssl=3.5 nghttp2=1.64.0)
foreign=""
case "${1:-}" in
  "") source_packages+=(cpp-httplib) ;;
  --product) packages=("${product[@]}") ;;
  --demo) packages=("${demo[@]}"); source_packages+=(cpp-httplib) ;;
  --arm64)
    packages+=("${arm64[@]}")
    source_packages+=(cpp-httplib yaml-cpp simdjson benchmark)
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

# Every build links libcurl, OpenSSL, nghttp2 and fmt statically, built from
# Debian's source packages (Debian's libcurl.a needs krb5 and ldap, which
# have no static archives; fmt ships none); the test library compiles
# cpp-httplib's whole header in, against that OpenSSL. The ThreadSanitizer
# build builds OpenSSL and libcurl again, instrumented
# (cmake/build_tsan_deps.sh). The sources are fetched here, once, into a
# cache outside the tree; cmake/static_deps.cmake builds them. Source lines
# for the same Debian registry are added if missing.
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

# The next release's sources, through an apt state of their own under the
# source cache whose only entries are that release's deb-src lines, checked
# against the keys Debian 12's debian-archive-keyring already holds. The
# machine's apt never sees that release, so none of its binary packages can
# be installed. The index is downloaded when a source is missing, and again
# when it is a day old (security updates).
next_dir=$src_cache/$next_release
next_apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$next_dir/apt/sources.list.d"
          -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
          -o Dir::State::Lists="$next_dir/apt/lists" -o Dir::Cache="$next_dir/apt/cache"
          -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] ||
  { echo "setup: no $keyring to check the $next_release sources with; install debian-archive-keyring" >&2; exit 1; }
mkdir -p "$next_dir/apt/sources.list.d" "$next_dir/apt/lists/partial" "$next_dir/apt/cache/archives/partial"
printf '%s\n' \
  "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: $next_release $next_release-updates" \
  "Components: main" "Signed-By: $keyring" "" \
  "Types: deb-src" "URIs: http://deb.debian.org/debian-security" "Suites: $next_release-security" \
  "Components: main" "Signed-By: $keyring" >"$next_dir/apt/sources.list.d/$next_release-src.sources"

next_versions() {  # package series: the index's versions in that series, newest first
  { apt-cache "${next_apt[@]}" showsrc --only-source "$1" 2>/dev/null || true; } |
    sed -n 's/^Version: //p' | { grep -E "^([0-9]+:)?${2//./\\.}[.~+-]" || true; } | sort -urV
}
stale_index=""
[ -n "$(find "$next_dir/apt/lists" -maxdepth 1 -name '*_Sources*' -mmin -1440)" ] || stale_index=1
for pv in "${next_packages[@]}"; do
  ls "$next_dir/${pv%%=*}"/*.dsc >/dev/null 2>&1 || stale_index=1
done
if [ -n "$stale_index" ]; then
  echo "setup: downloading the $next_release source index into $next_dir/apt" >&2
  apt-get "${next_apt[@]}" update -q >/dev/null || {
    echo "setup: downloading the $next_release source index failed (network, keys); apt's messages are above" >&2
    exit 1
  }
fi
for pv in "${next_packages[@]}"; do
  p=${pv%%=*} series=${pv#*=}
  versions=$(next_versions "$p" "$series")
  if [ -z "$versions" ]; then
    echo "setup: the $next_release index has no source of $p $series; update next_packages in scripts/setup.sh" >&2
    exit 1
  fi
  fetched=""
  for v in $versions; do
    if [ -f "$next_dir/$p/${p}_${v#*:}.dsc" ]; then
      fetched=kept
      break
    fi
    echo "setup: fetching the $next_release source of $p $v into $next_dir/$p" >&2
    rm -rf "$next_dir/$p.partial"
    mkdir -p "$next_dir/$p.partial"
    if (cd "$next_dir/$p.partial" && apt-get "${next_apt[@]}" source -q "$p=$v" >/dev/null 2>&1); then
      fetched=$v
      break
    fi
    echo "setup: the $next_release source of $p $v could not be fetched; trying an older version" >&2
  done
  case $fetched in
    "")
      echo "setup: no version of the $next_release source of $p $series could be fetched;" \
           "'apt-get ${next_apt[*]} source $p' shows why" >&2
      exit 1 ;;
    kept) rm -rf "$next_dir/$p.partial" ;;
    *)
      rm -rf "$next_dir/$p"
      mv "$next_dir/$p.partial" "$next_dir/$p" ;;
  esac
done
