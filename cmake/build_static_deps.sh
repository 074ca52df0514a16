#!/usr/bin/env bash
# Builds the static archives the release binary links, from the Debian source
# packages that scripts/setup.sh fetched:
#   libcurl   with deps_common.sh's options and patches. Debian's own
#             libcurl.a needs krb5 and ldap, which ship no static archives.
#   fmt       Debian ships only the shared library.
# They land in a cache outside the tree, keyed by these scripts, the patches
# and the source versions, so every build directory (release, sanitizers,
# fuzzing) shares one build. Prints the install prefix on its last line.
set -euo pipefail
source "$(dirname "$0")/deps_common.sh"

curl_dsc=$(deps_dsc curl "static deps")
fmt_dsc=$(deps_dsc fmtlib "static deps")

# The deps are always built by the system's default compilers, whatever the
# project's build uses (clang for fuzzing): one cache serves every variant.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
cc_version=$(cc --version | head -n 1)
key=$( (cat "$0"; deps_key_inputs; basename -a "$curl_dsc" "$fmt_dsc"; echo "$cc_version") |
       sha256sum | cut -c1-16)
prefix=$deps_cache/$key
deps_take_or_exit "$prefix"

start=$SECONDS
work=$deps_cache/$key.build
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
    cmake --build "$work/$name" -j"$deps_jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name" >>"$work/$name.log" 2>&1 || {
      tail -n 40 "$work/$name.log" >&2
      echo "static deps: building $name failed; the whole log is $work/$name.log" >&2
      exit 1
    }
}

curl_src=$(deps_curl_source "$curl_dsc" "$work" "static deps")
build curl "$curl_src" "${deps_curl_options[@]}"
build fmt "$(dirname "$fmt_dsc")"/fmtlib-*/ -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON

rm -rf "$work"
touch "$prefix/.done"
echo "static deps: built in $((SECONDS - start)) s into $prefix" >&2
echo "$prefix"
