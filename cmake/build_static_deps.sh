#!/usr/bin/env bash
# Builds the static archives the release binary links, from the Debian source
# packages that scripts/setup.sh fetched:
#   libcurl   with deps_common.sh's options and patches. Debian's own
#             libcurl.a needs krb5 and ldap, which ship no static archives.
#   fmt       Debian ships only the shared library.
# They land in a cache outside the tree, keyed by these scripts, the patches,
# the source versions, the compiler and the target, so every build directory
# (release, sanitizers, fuzzing) shares one build. Prints the install prefix
# on its last line.
#   cmake/build_static_deps.sh [TARGET]
# TARGET aarch64-linux-gnu cross-builds for arm64 with Debian's cross
# toolchain (cmake/aarch64-linux-gnu.cmake), and then builds from Debian's
# sources also what the build machine's own packages give the x86-64 build:
#   OpenSSL, nghttp2, yaml-cpp   the product's (Debian's static archives
#             are installed for the build machine's architecture only);
#   GoogleTest, simdjson, cpp-httplib (its whole header), Google Benchmark
#             the test programs', tools' and benchmarks' (setup.sh --arm64
#             fetches them; GoogleTest is the source libgtest-dev ships).
set -euo pipefail
source "$(dirname "$0")/deps_common.sh"

target=${1:-}
case "$target" in
  "") ;;
  aarch64-linux-gnu) toolchain=$deps_here/aarch64-linux-gnu.cmake ;;
  *) echo "static deps: unknown target '$target' (aarch64-linux-gnu, or none for this machine)" >&2; exit 2 ;;
esac

curl_dsc=$(deps_dsc curl "static deps")
fmt_dsc=$(deps_dsc fmtlib "static deps")
sources=("$curl_dsc" "$fmt_dsc")
if [ -n "$target" ]; then
  openssl_dsc=$(deps_dsc openssl "static deps for $target (scripts/setup.sh --arm64)")
  nghttp2_dsc=$(deps_dsc nghttp2 "static deps for $target (scripts/setup.sh --arm64)")
  yaml_dsc=$(deps_dsc yaml-cpp "static deps for $target (scripts/setup.sh --arm64)")
  simdjson_dsc=$(deps_dsc simdjson "static deps for $target (scripts/setup.sh --arm64)")
  httplib_dsc=$(deps_dsc cpp-httplib "static deps for $target (scripts/setup.sh --arm64)")
  benchmark_dsc=$(deps_dsc benchmark "static deps for $target (scripts/setup.sh --arm64)")
  sources+=("$openssl_dsc" "$nghttp2_dsc" "$yaml_dsc" "$simdjson_dsc" "$httplib_dsc" "$benchmark_dsc")
  gtest_src=/usr/src/googletest
  [ -f "$gtest_src/CMakeLists.txt" ] ||
    { echo "static deps: no GoogleTest source in $gtest_src; run scripts/setup.sh --arm64" >&2; exit 1; }
fi

# The deps are always built by the system's default compilers (for a target,
# Debian's cross compilers), whatever the project's build uses (clang for
# fuzzing): one cache serves every variant.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
if [ -n "$target" ]; then
  command -v "$target-gcc" >/dev/null ||
    { echo "static deps: no $target-gcc; run scripts/setup.sh --arm64" >&2; exit 1; }
  cc_version="$target $("$target-gcc" --version | head -n 1) googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)"
  key_inputs=("$0" "$toolchain")
else
  cc_version=$(cc --version | head -n 1)
  key_inputs=("$0")
fi
key=${target:+$target-}$( (cat "${key_inputs[@]}"; deps_key_inputs; basename -a "${sources[@]}"; echo "$cc_version") |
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
if [ -n "$target" ]; then
  # What an earlier step built is found in the prefix, and only there.
  common+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix")
fi

fail() {  # name
  tail -n 40 "$work/$1.log" >&2
  echo "static deps: building $1 failed; the whole log is $work/$1.log" >&2
  exit 1
}

build() {  # name, source dir, cmake options...
  local name=$1 dir=$2
  shift 2
  echo "static deps: building $name${target:+ for $target} from $dir" >&2
  cmake -S "$dir" -B "$work/$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name" -j"$deps_jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name" >>"$work/$name.log" 2>&1 || fail "$name"
}

source_of() { ls -d "$(dirname "$1")"/*-*/ | head -n 1; }  # a .dsc's unpacked source

curl_target=()
if [ -n "$target" ]; then
  # OpenSSL's static libraries only: no programs, tests, manuals or loadable
  # modules. The configuration folder is Debian's, so the library reads the
  # same openssl.cnf as the system's.
  echo "static deps: building openssl for $target from $(dirname "$openssl_dsc")" >&2
  mkdir -p "$work/openssl"
  (cd "$work/openssl" &&
    "$(source_of "$openssl_dsc")/Configure" linux-aarch64 --cross-compile-prefix="$target-" \
      no-shared no-tests no-module $flags \
      --prefix="$prefix" --libdir=lib --openssldir=/usr/lib/ssl &&
    make -j"$deps_jobs" build_libs &&
    make install_dev) >"$work/openssl.log" 2>&1 || fail openssl
  build nghttp2 "$(source_of "$nghttp2_dsc")" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF
  build yaml-cpp "$(source_of "$yaml_dsc")" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF
  curl_target=(-DOPENSSL_ROOT_DIR="$prefix" -DNGHTTP2_INCLUDE_DIR="$prefix/include"
               -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a")
fi

curl_src=$(deps_curl_source "$curl_dsc" "$work" "static deps")
build curl "$curl_src" "${deps_curl_options[@]}" "${curl_target[@]}"
build fmt "$(dirname "$fmt_dsc")"/fmtlib-*/ -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON

if [ -n "$target" ]; then
  # What the test programs, tools and benchmarks link, as Debian's -dev
  # packages give it to the x86-64 build.
  build googletest "$gtest_src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  build simdjson "$(source_of "$simdjson_dsc")" -DSIMDJSON_DEVELOPER_MODE=OFF
  # Its version comes from git, which a source package is not: given as Debian does.
  benchmark_version=$(basename "$benchmark_dsc" .dsc | sed 's/^benchmark_\([0-9.]*\).*/\1/')
  build benchmark "$(source_of "$benchmark_dsc")" -DGIT_VERSION="$benchmark_version" \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_INSTALL_DOCS=OFF
  # cpp-httplib compiled into the test library from its whole header
  # (Debian's -dev package holds only the declarations of its shared
  # library), with OpenSSL, and found through pkg-config as Debian's is. No
  # zlib or brotli: the product never asks for compressed answers.
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$(source_of "$httplib_dsc")/httplib.h" "$prefix/include/"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/httplib.h")
  {
    echo "prefix=$prefix"
    echo "includedir=\${prefix}/include"
    echo
    echo "Name: cpp-httplib"
    echo "Description: A C++ HTTP/HTTPS server and client library (its whole header)"
    echo "Version: ${version:-0}"
    echo "Libs: -pthread"
    echo "Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT"
  } >"$prefix/lib/pkgconfig/cpp-httplib.pc"
fi

rm -rf "$work"
touch "$prefix/.done"
echo "static deps: built in $((SECONDS - start)) s into $prefix" >&2
echo "$prefix"
