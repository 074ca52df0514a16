#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# VARIANT=asan or VARIANT=tsan runs the suite under the sanitizers.
# VARIANT=arm64 cross-builds for aarch64 and runs the suite under qemu-user
# (scripts/setup.sh --arm64 installs it; scripts/qemu_binfmt.sh registers it
# with binfmt_misc, so the programs the tests start run too), always without
# the `real` label: those tests run the build machine's control plane.
# TESTS="a_test b_test" builds and runs only those test programs.
# EXCLUDE_LABEL=real leaves out the tests with that CTest label (`real`: the
# end-to-end tests against a real control plane, whose first run builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VARIANT:-}" = arm64 ]; then
  bash scripts/setup.sh --arm64
  bash scripts/qemu_binfmt.sh
  EXCLUDE_LABEL=real
else
  bash scripts/setup.sh
fi

filter=()
if [ -n "${TESTS:-}" ]; then
  # A test may be a script with no program to build (controlplane_cleanup_test):
  # only the names that are build targets are built.
  dir=$(bash scripts/build.sh --configure-only | tail -n 1)
  targets=()
  for t in $TESTS; do
    if [ -n "$(find "$dir" -type d -path "*/CMakeFiles/$t.dir" -print -quit)" ]; then
      targets+=(--target "$t")
    fi
  done
  [ ${#targets[@]} -eq 0 ] || bash scripts/build.sh "${targets[@]}" >/dev/null
  filter=(-R "^($(echo $TESTS | tr ' ' '|'))\$")
else
  dir=$(bash scripts/build.sh | tail -n 1)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

jobs=$(nproc 2>/dev/null || echo 2)
root=$PWD
cd "$dir"
exclude=()
[ -n "${EXCLUDE_LABEL:-}" ] && exclude=(-LE "$EXCLUDE_LABEL")
# No tests at all (a configure without GoogleTest) is a failure here.
status=0
ctest --output-on-failure --no-tests=error -j"$jobs" "${filter[@]}" "${exclude[@]}" || status=$?
# A skip is not a pass: every skipped case is named here, with its reason.
bash "$root/scripts/skip_summary.sh" Testing/Temporary/LastTest.log
exit "$status"
