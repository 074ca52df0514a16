#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang 14, ASan and UBSan, and
# runs each for a bounded time on a scratch copy of its seed corpus, two at a
# time. Fails when any target finds a crash, printing the reproducer.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  "a_fuzz b_fuzz" to run only those
#   FUZZ_JOBS     targets run at once (default 2)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
# The committed corpus is never changed; reproducers are kept under
# <build dir>/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DFUZZ=ON -DBUILD_TESTS=OFF -DWERROR=OFF -DSTATIC_DEPS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "$t"); done
cmake --build "$dir" -j"$jobs" "${build_targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$dir/fuzz-artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its log and any reproducer stay in the scratch dir.
run_one() {
  local name=$1 work=$scratch/$1
  mkdir -p "$work/corpus" "$work/out"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$work/corpus/"; fi
  local dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then dict=(-dict="tests/fuzz/$name.dict"); fi
  local rc=0
  "$dir/tests/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/out/" -print_final_stats=1 "${dict[@]}" "$work/corpus" \
    >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

echo "fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

failed=0
for t in "${targets[@]}"; do
  work=$scratch/$t
  rc=$(cat "$work/rc" 2>/dev/null || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  found=$(find "$work/out" -type f | sort)
  if [ "$rc" = "0" ] && [ -z "$found" ]; then
    echo "ok    $t (${runs:-?} runs)"
    continue
  fi
  failed=1
  echo "FAIL  $t (exit $rc)"
  tail -n 40 "$work/log" | sed 's/^/    /'
  mkdir -p "$artifacts/$t"
  for f in $found; do
    cp "$f" "$artifacts/$t/"
    echo "    reproducer: $artifacts/$t/$(basename "$f") (base64: $(base64 -w0 "$f" | head -c 2000))"
    echo "    replay: $dir/tests/fuzz/$t $artifacts/$t/$(basename "$f")"
  done
done
exit "$failed"
