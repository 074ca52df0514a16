#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/, build-tsan/ when
# VARIANT=asan|tsan), with warnings as errors. Prints the build directory on
# its last line. --configure-only stops after the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${VARIANT:-release}
case "$variant" in
  release) dir=build;      flags=(-DWERROR=ON) ;;
  asan)    dir=build-asan; flags=(-DWERROR=ON -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DWERROR=ON -DSANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "build: unknown VARIANT '$variant' (release, asan, tsan)" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
# Every variant links the static libcurl the product ships (cmake/static_deps.cmake).
cmake -S . -B "$dir" -DSTATIC_DEPS=ON "${flags[@]}" >/dev/null
if [ "${1:-}" = --configure-only ]; then echo "$dir"; exit 0; fi
cmake --build "$dir" -j"$jobs" "$@" >&2
echo "$dir"
