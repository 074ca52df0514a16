#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/, build-tsan/ when
# VARIANT=asan|tsan), with warnings as errors. Prints the build directory on
# its last line. --configure-only stops after the configure step.
# VARIANT=arm64 cross-builds the release binary, the tests and the tools for
# aarch64 into build-arm64/ with Debian's cross toolchain
# (cmake/aarch64-linux-gnu.cmake; scripts/setup.sh --arm64 installs it), every
# library it links built for aarch64 from Debian's sources; its tests run
# under qemu-user (VARIANT=arm64 scripts/test.sh).
# VARIANT=tsa builds the product (the libraries of src/ and the binary) with
# Debian's clang and -Wthread-safety into build-tsa/, so the compiler checks
# that every member marked GUARDED_BY is touched only with its lock held
# (src/support/thread_annotations.h). The tests, tools and benchmarks are
# left out: they hold no annotated lock, and a second compiler over them
# would double the build for no check.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${VARIANT:-release}
case "$variant" in
  release) dir=build;      flags=(-DWERROR=ON) ;;
  asan)    dir=build-asan; flags=(-DWERROR=ON -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DWERROR=ON -DSANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  arm64)   dir=build-arm64; flags=(-DWERROR=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake") ;;
  tsa)     dir=build-tsa;  flags=(-DWERROR=ON -DTHREAD_SAFETY=ON -DBUILD_TESTS=OFF
                                  -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++) ;;
  *) echo "build: unknown VARIANT '$variant' (release, asan, tsan, arm64, tsa)" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
# One build of a folder at a time: a test that builds what it needs (the
# registry test's arm64 program) may start while CI builds the same folder.
mkdir -p "$dir"
exec 9>"$dir/.build-lock"
flock 9
# Every variant links the static libcurl the product ships (cmake/static_deps.cmake).
cmake -S . -B "$dir" -DSTATIC_DEPS=ON "${flags[@]}" >/dev/null
if [ "${1:-}" = --configure-only ]; then echo "$dir"; exit 0; fi
cmake --build "$dir" -j"$jobs" "$@" >&2
echo "$dir"
