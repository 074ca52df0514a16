#!/usr/bin/env bash
# Builds a release build and measures: the micro benchmarks (bench/*_bench.cpp)
# and the scale scenarios (bench/scale), printed as one markdown table.
#   scripts/bench.sh [--smoke] [--write] [--no-micro] [scenario options]
#   scripts/bench.sh --real [--write] [--nodes 1000,5000] ...   (a real control plane)
# --smoke   tiny sizes and a short storm: checks the harness end to end (CI)
# --write   also puts the table into bench/README.md
# Scenario options (sizes, durations) go to scale_scenarios; see
# `build-bench/bench/scale_scenarios --help`. Exits non-zero only when the
# harness breaks, never because a figure is slow.
set -euo pipefail
cd "$(dirname "$0")/.."

# --real [--write] [driver options]: the controller against a real control
# plane with kwok nodes (bench/real/real_bench.py --help tells the options).
if [ "${1:-}" = --real ]; then
  shift
  real=()
  for a in "$@"; do [ "$a" = --write ] && real+=(--write bench/README.md) || real+=("$a"); done
  dir=$(bash scripts/build.sh --target pod-rebalancer | tail -n 1)
  exec python3 bench/real/real_bench.py --controller "$dir/pod-rebalancer" "${real[@]}"
fi

smoke=0 write=0 micro=1
pass=()
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1; pass+=("$a") ;;
    --write) write=1 ;;
    --no-micro) micro=0 ;;
    *) pass+=("$a") ;;
  esac
done

dir=${BENCH_BUILD_DIR:-build-bench}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Warnings are CI's business; g++ 12 at -O3 warns falsely inside std::string.
if [ -n "${BENCH_BUILD_DIR:-}" ] && [ -f "$dir/CMakeCache.txt" ]; then
  # An existing build (CI's smoke run reuses the test build): keep its settings.
  cmake -S . -B "$dir" >/dev/null
else
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWERROR=OFF -DSTATIC_DEPS=ON "${launcher[@]}" >/dev/null
fi

benches=()
for f in bench/*_bench.cpp; do
  [ -e "$f" ] && benches+=("$(basename "$f" .cpp)")
done
cmake --build "$dir" -j"${BENCH_JOBS:-2}" --target pod-rebalancer scale_scenarios "${benches[@]}" >&2

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
micro_args=()
if [ "$micro" = 1 ]; then
  min_time=()
  [ "$smoke" = 1 ] && min_time=(--benchmark_min_time=0.01)
  for b in "${benches[@]}"; do
    echo "bench: $b" >&2
    "$dir/bench/$b" "${min_time[@]}" --benchmark_out="$out/$b.json" --benchmark_out_format=json >&2
    micro_args+=("--micro=$out/$b.json")
  done
fi

write_args=()
[ "$write" = 1 ] && write_args=(--write=bench/README.md)
"$dir/bench/scale_scenarios" "${pass[@]}" "${micro_args[@]}" "${write_args[@]}"
