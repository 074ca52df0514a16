# Sourced by build_static_deps.sh and build_tsan_deps.sh: where the Debian
# sources and the cache live, one build per key at a time, and how libcurl is
# configured and patched. Each script's cache key covers this file and the
# patches (deps_key_inputs), so a change here rebuilds both.
# STATIC_DEPS_CACHE overrides the cache folder
# (default ${XDG_CACHE_HOME:-~/.cache}/pod-rebalancer/static-deps).

deps_cache=${STATIC_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pod-rebalancer/static-deps}
deps_src=$deps_cache/src
deps_jobs=${STATIC_DEPS_JOBS:-2}
deps_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Our changes to Debian's libcurl, applied in order on a copy of its source.
deps_curl_patches=("$deps_here"/patches/curl-*.patch)

# The .dsc of a fetched Debian source package. label: the caller's name in
# messages.
deps_dsc() {  # name label
  local f
  f=$(ls "$deps_src/$1"/*.dsc 2>/dev/null | head -n 1)
  if [ -z "$f" ]; then
    echo "$2: no Debian source of $1 in $deps_src/$1; run scripts/setup.sh first" >&2
    exit 1
  fi
  echo "$f"
}

# Everything a cache key must cover besides the caller's own inputs.
deps_key_inputs() {
  cat "${BASH_SOURCE[0]}" "${deps_curl_patches[@]}"
}

# Exits printing the prefix when its build is done; otherwise returns holding
# the key's lock (file descriptor 9), so two builds never share a folder.
deps_take_or_exit() {  # prefix
  local prefix=$1
  if [ -f "$prefix/.done" ]; then
    echo "$prefix"
    exit 0
  fi
  mkdir -p "$deps_cache"
  exec 9>"$prefix.lock"
  flock 9
  if [ -f "$prefix/.done" ]; then
    echo "$prefix"
    exit 0
  fi
}

# A patched copy of libcurl's source under work; prints its path. The fetched
# source stays as Debian ships it, for every key that builds from it.
deps_curl_source() {  # curl .dsc, work folder, label
  local from to=$2/curl-src p
  from=$(ls -d "$(dirname "$1")"/curl-*/ | head -n 1)
  rm -rf "$to"
  cp -a "$from" "$to"
  for p in "${deps_curl_patches[@]}"; do
    patch -s -d "$to" -p1 <"$p" >&2 || { echo "$3: patch $(basename "$p") does not apply to $from" >&2; exit 1; }
  done
  echo "$to"
}

# libcurl as the product needs it: http and https only, HTTP/2 (nghttp2),
# proxies (http, https, socks5), OpenSSL, the threaded resolver; no LDAP,
# Kerberos, SSH, IDN, PSL, zlib, cookies or other extras.
deps_curl_options=(
  -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DENABLE_THREADED_RESOLVER=ON
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_DISABLE_GETOPTIONS=ON -DOPENSSL_USE_STATIC_LIBS=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
)
