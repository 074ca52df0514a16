#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/, build-tsan/ when
# VARIANT=asan|tsan), with warnings as errors. Prints the build directory on
# its last line. --configure-only stops after the configure step.
# VARIANT=arm64 cross-builds the release binary, the tests and the tools for
# aarch64 into build-arm64/ with Debian's cross toolchain
# (cmake/aarch64-linux-gnu.cmake; scripts/setup.sh --arm64 installs it), every
# library it links built for aarch64 from Debian's sources; its tests run
# under qemu-user (VARIANT=arm64 scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${VARIANT:-release}
case "$variant" in
  release) dir=build;      flags=(-DWERROR=ON) ;;
  asan)    dir=build-asan; flags=(-DWERROR=ON -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DWERROR=ON -DSANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  arm64)   dir=build-arm64; flags=(-DWERROR=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake") ;;
  *) echo "build: unknown VARIANT '$variant' (release, asan, tsan, arm64)" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
# Every variant links the static libcurl the product ships (cmake/static_deps.cmake).
cmake -S . -B "$dir" -DSTATIC_DEPS=ON "${flags[@]}" >/dev/null
if [ "${1:-}" = --configure-only ]; then echo "$dir"; exit 0; fi
cmake --build "$dir" -j"$jobs" "$@" >&2
echo "$dir"
