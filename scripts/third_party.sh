#!/usr/bin/env bash
# Lists the third-party software one architecture's image ships, from what its
# build actually used: the archives and C++ runtime the controller was linked
# with (its build directory's link command), and the system files laid out
# beside it (glibc, the CA bundle). One tab-separated line per Debian source
# package:
#   ARCH SOURCE VERSION LICENCE NAME SHIPPED FROM TEXTS
# ARCH amd64 or arm64; SOURCE and VERSION the Debian source package the
# software was built from; LICENCE an SPDX expression; SHIPPED the image paths
# it is in; FROM what the build took it from; TEXTS the files holding its
# copyright and licence texts (colon-separated). SHIPPED and FROM are
# "; "-separated lists.
#   scripts/third_party.sh BINARY [HOST_PATH=IMAGE_PATH ...]
# BINARY is the controller as built (its build directory holds the link
# command); each HOST_PATH=IMAGE_PATH is a file copied into the image.
# A library, archive or file whose licence this script does not know fails
# it: a new dependency needs its entry in the table below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../cmake/deps_common.sh"
me="third party"
die() { echo "$me: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: $0 BINARY [HOST_PATH=IMAGE_PATH ...]"
binary=$1
shift
[ -x "$binary" ] || die "no program at $binary; build it first (scripts/build.sh)"
name=$(basename "$binary")
link=$(dirname "$binary")/CMakeFiles/$name.dir/link.txt
[ -f "$link" ] || die "no link command at $link: $binary must be the one its CMake build directory made"
# The static libraries' cache as the build used it, which need not be this
# HOME's (a test runs this with a HOME of its own).
built_cache=$(grep -o '/[^ ]*/pod-rebalancer/static-deps/' "$link" | head -n 1 || true)
if [ -n "$built_cache" ]; then
  deps_cache=${built_cache%/}
  deps_src=$deps_cache/src
fi
case "$(LC_ALL=C readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" in
  "Advanced Micro Devices X86-64") arch=amd64 ;;
  AArch64) arch=arm64 ;;
  *) die "$binary is neither an x86-64 nor an aarch64 program" ;;
esac

# What each Debian source package is licensed under (for the parts that
# ship: libraries, not their tools or tests; worked out from its copyright
# file), its name, the upstream licence files of its source tree, and the
# common licences its copyright file names without quoting them.
licence_of() {  # source package -> LICENCE|NAME|UPSTREAM FILES|COMMON LICENCES
  case $1 in
    curl) echo "curl|libcurl|COPYING|" ;;
    openssl) echo "Apache-2.0|OpenSSL (libssl, libcrypto)|LICENSE.txt|Apache-2.0" ;;
    nghttp2) echo "MIT|nghttp2 (libnghttp2)|COPYING|" ;;
    yaml-cpp) echo "MIT|yaml-cpp|LICENSE|" ;;
    fmtlib) echo "MIT WITH fmt-exception|{fmt}|LICENSE.rst|" ;;
    gcc-[0-9]*) echo "GPL-3.0-or-later WITH GCC-exception-3.1|GCC run-time (libstdc++, libgcc)||GPL-3" ;;
    glibc|cross-toolchain-base*)
      echo "LGPL-2.1-or-later AND BSD-3-Clause AND ISC|GNU C Library (glibc)||LGPL-2.1" ;;
    ca-certificates) echo "MPL-2.0|Mozilla's CA certificates||" ;;
    *) return 1 ;;
  esac
}

# The archives a static build links, by file name: their Debian source package.
source_of_archive() {
  case $1 in
    libcurl.a) echo curl ;;
    libssl.a|libcrypto.a) echo openssl ;;
    libnghttp2.a) echo nghttp2 ;;
    libyaml-cpp.a) echo yaml-cpp ;;
    libfmt.a) echo fmtlib ;;
    *) return 1 ;;
  esac
}

declare -A version shipped from texts
sources=()
add() {  # source version shipped from texts
  local src=$1
  if [ -z "${version[$src]+x}" ]; then
    sources+=("$src")
    version[$src]=$2
    shipped[$src]=$3
    from[$src]=$4
    texts[$src]=$5
    return
  fi
  [ "${version[$src]}" = "$2" ] ||
    die "$src comes in two versions for $arch (${version[$src]}, $2): one build links one of each"
  case "; ${shipped[$src]}; " in *"; $3; "*) ;; *) shipped[$src]="${shipped[$src]}; $3" ;; esac
  case "; ${from[$src]}; " in *"; $4; "*) ;; *) from[$src]="${from[$src]}; $4" ;; esac
}

# The Debian package that installed FILE: "package source version".
package_of() {
  local f=$1 pkg="" try
  for try in "$f" "$(realpath "$f")" "${f#/usr}" "/usr$f"; do
    pkg=$(dpkg-query -S "$try" 2>/dev/null | head -n 1 | sed 's/: .*//') && [ -n "$pkg" ] && break
  done
  if [ -z "$pkg" ] && [ "$f" = /etc/ssl/certs/ca-certificates.crt ]; then
    # Not a packaged file: update-ca-certificates writes it from the
    # certificates of the ca-certificates package.
    pkg=ca-certificates
  fi
  [ -n "$pkg" ] || die "no Debian package installed $f, so its licence is unknown"
  echo "$pkg $(dpkg-query -W -f='${source:Package} ${source:Version}' "$pkg")"
}

# A file from an installed package: its copyright file, and the common
# licences its source needs.
from_package() {  # file, what it ships as
  local pkg src ver info licence common t
  read -r pkg src ver <<<"$(package_of "$1")"
  info=$(licence_of "$src") || die "$1 comes from Debian's $src, whose licence this script does not know; add it to licence_of"
  IFS='|' read -r licence _ _ common <<<"$info"
  t=/usr/share/doc/${pkg%%:*}/copyright
  [ -f "$t" ] || die "$pkg has no copyright file at $t"
  for c in $common; do t="$t:/usr/share/common-licenses/$c"; done
  add "$src" "$ver" "$2" "Debian package $pkg $(dpkg-query -W -f='${Version}' "$pkg")" "$t"
}

# An archive built from a Debian source package in the static-deps cache
# (cmake/build_static_deps.sh): that source's copyright and licence files.
from_source() {  # source package, what it ships as
  local dsc dir ver info licence upstream common t f c
  dsc=$(deps_dsc "$1" "$me")
  dir=$(ls -d "$(dirname "$dsc")/$1"-*/ 2>/dev/null | head -n 1)
  [ -d "$dir" ] || dir=$(ls -d "$(dirname "$dsc")"/*-*/ | head -n 1)
  ver=$(sed -n 's/^Version: //p' "$dsc")
  info=$(licence_of "$1") || die "no licence known for Debian's $1; add it to licence_of"
  IFS='|' read -r licence _ upstream common <<<"$info"
  t=${dir%/}/debian/copyright
  [ -f "$t" ] || die "the source of $1 in $dir has no debian/copyright"
  for f in $upstream; do
    [ -f "${dir%/}/$f" ] || die "the source of $1 in $dir has no $f"
    t="$t:${dir%/}/$f"
  done
  for c in $common; do t="$t:/usr/share/common-licenses/$c"; done
  local how="built by cmake/build_static_deps.sh"
  [ "$1" != curl ] || how="$how with our patches (cmake/patches)"
  add "$1" "$ver" "$2" "Debian source package $1 $ver, $how" "$t"
}

# The link command: compiler first, then options and archives.
read -r -a words <"$link"
compiler=${words[0]}
into="statically linked into /usr/local/bin/pod-rebalancer"
for w in "${words[@]:1}"; do
  w=${w#\"}; w=${w%\"}
  case $w in
    -static-libstdc++)
      from_package "$("$compiler" -print-file-name=libstdc++.a)" "$into" ;;
    -static-libgcc)
      from_package "$("$compiler" -print-libgcc-file-name)" "$into"
      from_package "$("$compiler" -print-file-name=libgcc_eh.a)" "$into" ;;
    -ldl|-lpthread|-lrt|-lm) ;;  # glibc's, in libc.so.6 since 2.34
    -l*) die "$binary links $w, whose licence this script does not know; add it" ;;
    /*.a)
      src=$(source_of_archive "$(basename "$w")") ||
        die "$binary links $w, whose licence this script does not know; add it to source_of_archive"
      case $w in
        "$deps_cache"/*) from_source "$src" "$into" ;;
        *) from_package "$w" "$into" ;;
      esac ;;
    *.a) ;;  # the project's own libraries, relative to the build directory
  esac
done

for pair in "$@"; do
  case $pair in *=/*) ;; *) die "'$pair' is not HOST_PATH=IMAGE_PATH" ;; esac
  from_package "${pair%%=*}" "${pair#*=}"
done

for src in "${sources[@]}"; do
  IFS='|' read -r licence title _ _ <<<"$(licence_of "$src")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$arch" "$src" "${version[$src]}" "$licence" "$title" \
    "${shipped[$src]}" "${from[$src]}" "${texts[$src]}"
done
