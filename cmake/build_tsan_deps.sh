#!/usr/bin/env bash
# Builds, for the ThreadSanitizer variant only, OpenSSL (libssl, libcrypto)
# and libcurl with -fsanitize=thread, from the Debian source packages that
# scripts/setup.sh fetched. TSan sees no happens-before in code it did not
# instrument: with Debian's OpenSSL the atomic reference counts of sessions,
# certificates and contexts shared between our threads look like races. Built
# with the same libcurl options as build_static_deps.sh, against this OpenSSL.
# Also installs cpp-httplib's whole header (Debian's -dev package has only
# the declarations of its shared library) into include/httplib/, so the fake
# API server compiles it in, instrumented, against this OpenSSL.
# Lands in the same cache, keyed by these scripts, the patches, the source
# versions and the compiler; prints the install prefix on its last line.
set -euo pipefail
source "$(dirname "$0")/deps_common.sh"

curl_dsc=$(deps_dsc curl "tsan deps")
openssl_dsc=$(deps_dsc openssl "tsan deps")
httplib_dsc=$(deps_dsc cpp-httplib "tsan deps")

unset CC CXX CFLAGS CXXFLAGS LDFLAGS
cc_version=$(cc --version | head -n 1)
# -O1 keeps the stacks TSan prints readable and the handshakes quick enough.
flags="-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer"
# OpenSSL 3.0 drops a reference with a relaxed decrement and then an acquire
# fence; TSan does not model fences, so every object freed by another thread
# than the one that last used it would be reported. Its fallback counts with
# acquire-release atomics, which TSan sees, and costs the same on x86.
openssl_flags="$flags -DOPENSSL_DEV_NO_ATOMICS"
key=tsan-$( (cat "$0"; deps_key_inputs; basename -a "$curl_dsc" "$openssl_dsc" "$httplib_dsc"; echo "$cc_version $openssl_flags") |
            sha256sum | cut -c1-16)
prefix=$deps_cache/$key
deps_take_or_exit "$prefix"

start=$SECONDS
work=$deps_cache/$key.build
rm -rf "$work" "$prefix"
mkdir -p "$work/openssl"

fail() {  # name
  tail -n 40 "$work/$1.log" >&2
  echo "tsan deps: building $1 failed; the whole log is $work/$1.log" >&2
  exit 1
}

# Static libraries only, no programs, tests or manuals. The configuration
# folder is Debian's, so the library reads the same openssl.cnf as the
# system's. No loadable modules: the legacy provider and dynamic engines are
# nothing our client loads.
echo "tsan deps: building openssl from $(dirname "$openssl_dsc")" >&2
openssl_src=$(ls -d "$(dirname "$openssl_dsc")"/openssl-*/ | head -n 1)
(cd "$work/openssl" &&
  CFLAGS="$openssl_flags" LDFLAGS="-fsanitize=thread" \
    "$openssl_src/Configure" linux-x86_64 no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib --openssldir=/usr/lib/ssl &&
  make -j"$deps_jobs" build_libs &&
  make install_dev) >"$work/openssl.log" 2>&1 || fail openssl

# The link flag too: curl's configure checks link test programs, which fail
# (and so turn features off) if the objects want the TSan run time and the
# link does not bring it.
echo "tsan deps: building curl from $(dirname "$curl_dsc")" >&2
curl_src=$(deps_curl_source "$curl_dsc" "$work" "tsan deps")
{ cmake -S "$curl_src" -B "$work/curl" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "-DCMAKE_C_FLAGS_RELEASE=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
    "${deps_curl_options[@]}" -DOPENSSL_ROOT_DIR="$prefix" &&
  cmake --build "$work/curl" -j"$deps_jobs" &&
  cmake --install "$work/curl"; } >"$work/curl.log" 2>&1 || fail curl

mkdir -p "$prefix/include/httplib"
cp "$(dirname "$httplib_dsc")"/cpp-httplib-*/httplib.h "$prefix/include/httplib/"

rm -rf "$work"
touch "$prefix/.done"
echo "tsan deps: built in $((SECONDS - start)) s into $prefix" >&2
echo "$prefix"
