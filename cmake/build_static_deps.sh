#!/usr/bin/env bash
# Builds the static archives the release binary links, from the Debian source
# packages that scripts/setup.sh fetched:
#   libcurl   http and https only, HTTP/2 (nghttp2), proxies (http, https,
#             socks5), OpenSSL; no LDAP, Kerberos, SSH, IDN, PSL or zlib.
#             Debian's own libcurl.a needs krb5 and ldap, which ship no static
#             archives.
#   fmt       Debian ships only the shared library.
# They land in a cache outside the tree, keyed by this script and the source
# versions, so every build directory (release, sanitizers, fuzzing) shares one
# build. Prints the install prefix on its last line.
# STATIC_DEPS_CACHE overrides the cache folder
# (default ${XDG_CACHE_HOME:-~/.cache}/pod-rebalancer/static-deps).
set -euo pipefail

cache=${STATIC_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/static-deps}
src=$cache/src
jobs=${STATIC_DEPS_JOBS:-2}

dsc() {
  local f
  f=$(ls "$src/$1"/*.dsc 2>/dev/null | head -n 1)
  if [ -z "$f" ]; then
    echo "static deps: no Debian source of $1 in $src/$1; run scripts/setup.sh first" >&2
    exit 1
  fi
  echo "$f"
}
curl_dsc=$(dsc curl)
fmt_dsc=$(dsc fmtlib)

# The deps are always built by the system's default compilers, whatever the
# project's build uses (clang for fuzzing): one cache serves every variant.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
cc_version=$(cc --version | head -n 1)
key=$( (cat "$0"; basename -a "$curl_dsc" "$fmt_dsc"; echo "$cc_version") |
       sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/$key.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

start=$SECONDS
work=$cache/$key.build
rm -rf "$work" "$prefix"
mkdir -p "$work"
# Sections per function, so the product's --gc-sections drops what it never calls.
flags="-O2 -g0 -ffunction-sections -fdata-sections"
common=(-G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        "-DCMAKE_C_FLAGS_RELEASE=$flags" "-DCMAKE_CXX_FLAGS_RELEASE=$flags")

build() {  # name, source dir, cmake options...
  local name=$1 dir=$2
  shift 2
  echo "static deps: building $name from $dir" >&2
  cmake -S "$dir" -B "$work/$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name" -j"$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name" >>"$work/$name.log" 2>&1 || {
      tail -n 40 "$work/$name.log" >&2
      echo "static deps: building $name failed; the whole log is $work/$name.log" >&2
      exit 1
    }
}

build curl "$(dirname "$curl_dsc")"/curl-*/ \
  -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DENABLE_THREADED_RESOLVER=ON \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_DISABLE_GETOPTIONS=ON \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
build fmt "$(dirname "$fmt_dsc")"/fmtlib-*/ -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON

rm -rf "$work"
touch "$prefix/.done"
echo "static deps: built in $((SECONDS - start)) s into $prefix" >&2
echo "$prefix"
