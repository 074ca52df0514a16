#!/usr/bin/env bash
# Runs the tests against a real control plane (CTest label `real`) on each
# Kubernetes minor that tools/controlplane pins: the default one
# (tools/controlplane/kube) and every folder under tools/controlplane/minors/.
# For each minor it builds the control plane (tools/controlplane/build.sh
# with CONTROLPLANE_MINOR, cached after the first time), runs the tests from
# the release build in build/, and at the end prints a table: minor, the
# version the API server reports, build and test times, result.
#
#   scripts/matrix.sh                  every minor, the whole `real` label
#   scripts/matrix.sh 1.34             one minor
#   scripts/matrix.sh --tests 'real_rebalance_test|real_deploy_test' 1.34 1.37
#                                      only the tests whose names match
#   scripts/matrix.sh --write          also refreshes the table in README.md
#                                      (between its matrix markers)
#
# A cold build of one minor takes 15 to 30 minutes on two cores, so the whole
# matrix is an hour or more there; minors are built one at a time. A minor
# built before shows as cached, with the time its cold build took. Each
# minor's test output goes to $MATRIX_LOGS (default
# ${TMPDIR:-/tmp}/pod-rebalancer-matrix/<minor>.log). Exits non-zero when a
# minor failed to build or a test failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
me=matrix
die() { echo "$me: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

write=false
tests=""
minors=()
while [ $# -gt 0 ]; do
  case $1 in
    --write) write=true; shift ;;
    --tests) [ $# -ge 2 ] || die "--tests needs a regular expression of test names"; tests=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option '$1'; run '$0 --help'" ;;
    *) minors+=("$1"); shift ;;
  esac
done

pinned=$(awk '$1 == "k8s.io/kubernetes" && $2 ~ /^v1\./ {print $2; exit}' tools/controlplane/kube/go.mod)
pinned=${pinned#v}; pinned=${pinned%.*}
[ -n "$pinned" ] || die "no k8s.io/kubernetes requirement in tools/controlplane/kube/go.mod"
if [ ${#minors[@]} -eq 0 ]; then
  mapfile -t minors < <({ echo "$pinned"; for d in tools/controlplane/minors/*/; do [ -f "$d/go.mod" ] && basename "$d"; done; } |
                         sort -u -t. -k1,1n -k2,2n)
fi
for m in "${minors[@]}"; do
  [ "$m" = "$pinned" ] || [ -f "tools/controlplane/minors/$m/go.mod" ] ||
    die "no pinned modules for Kubernetes $m (tools/controlplane/minors/$m/go.mod); pinned: $pinned $(ls tools/controlplane/minors 2>/dev/null | tr '\n' ' ')"
done
if $write && ! grep -q '^<!-- matrix:begin' README.md; then
  die "--write: README.md has no '<!-- matrix:begin -->' marker to write the table after"
fi

# The tests run from the release build. One that is there is used as it is
# (another build may be running in it); a missing one is built first.
if ! ls build/tests/real/real_*_test >/dev/null 2>&1; then
  echo "$me: no real tests in build/ yet; building it with scripts/build.sh" >&2
  bash scripts/build.sh >/dev/null || die "scripts/build.sh failed (see above)"
fi
ls build/tests/real/real_*_test >/dev/null 2>&1 || die "build/ has no tests/real/real_*_test after scripts/build.sh; is the real label configured?"

logs=${MATRIX_LOGS:-${TMPDIR:-/tmp}/pod-rebalancer-matrix}
mkdir -p "$logs"
fmt() { local s=$1; if [ "$s" -lt 60 ]; then echo "${s} s"; else printf '%d min %02d s' $((s / 60)) $((s % 60)); fi; }

rows=()
failed=0
today=$(date -u +%Y-%m-%d)
for m in "${minors[@]}"; do
  minor_env=$m
  [ "$m" != "$pinned" ] || minor_env=""
  echo "$me: Kubernetes $m: building the control plane" >&2
  t0=$SECONDS
  if ! bin=$(CONTROLPLANE_MINOR=$minor_env bash tools/controlplane/build.sh | tail -n 1) || [ -z "$bin" ]; then
    rows+=("| $m | | $(fmt $((SECONDS - t0))) | | build failed | $today |")
    failed=1
    continue
  fi
  build_s=$((SECONDS - t0))
  build_txt=$(fmt $build_s)
  if [ $build_s -lt 5 ]; then
    # Built before: the time of that cold build, when the cache kept it.
    cold=$(cat "$(dirname "$bin")/build-seconds" 2>/dev/null || true)
    build_txt="cached${cold:+ (built in $(fmt "$cold"))}"
  fi
  version=$("$bin/kube-apiserver" --version 2>/dev/null | awk '{print $2}')

  log="$logs/$m.log"
  echo "$me: Kubernetes $m ($version): running the real tests${tests:+ matching '$tests'}; output in $log" >&2
  t0=$SECONDS
  args=(-L real --output-on-failure)
  [ -z "$tests" ] || args+=(-R "$tests")
  # Each test's line as it ends; the whole output in the log.
  set +e
  (cd build && CONTROLPLANE_MINOR=$minor_env ctest "${args[@]}") 2>&1 | tee "$log" |
    { grep --line-buffered -E '^ *[0-9]+/[0-9]+ Test ' | sed -u "s/^ */$me: $m: /" >&2; true; }
  rc=${PIPESTATUS[0]}
  set -e
  run_s=$((SECONDS - t0))
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  nfail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  if [ -z "$summary" ]; then
    result="no tests ran (see $log)"
    failed=1
  elif [ "$rc" -eq 0 ] && [ "$nfail" = 0 ]; then
    result="$total of $total passed"
  else
    names=$(sed -n '/The following tests FAILED/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/p' | paste -sd, - | sed 's/,/, /g')
    result="$nfail of $total failed: ${names:-see $log}"
    failed=1
  fi
  [ -z "$tests" ] || result+=" (tests matching \`${tests//|/\\|}\`)"
  rows+=("| $m | ${version:-?} | $build_txt | $(fmt $run_s) | $result | $today |")
done

header="| minor | API server reports | control plane build | test run | result | measured |"
rule="|---|---|---|---|---|---|"
table=$(printf '%s\n' "$header" "$rule" "${rows[@]}")
echo "$table"

if $write; then
  # Rows of minors not run this time stay as they were measured.
  declare -A row
  while IFS= read -r line; do
    [[ $line =~ ^\|\ (1\.[0-9]+)\ \| ]] && row[${BASH_REMATCH[1]}]=$line
  done < <(sed -n '/^<!-- matrix:begin/,/^<!-- matrix:end/p' README.md)
  for line in "${rows[@]}"; do
    [[ $line =~ ^\|\ (1\.[0-9]+)\ \| ]] && row[${BASH_REMATCH[1]}]=$line
  done
  block=$(printf '%s\n' "$header" "$rule"
          for k in $(printf '%s\n' "${!row[@]}" | sort -t. -k1,1n -k2,2n); do printf '%s\n' "${row[$k]}"; done)
  tmp=$(mktemp README.md.XXXXXX)
  BLOCK=$block awk '
    /^<!-- matrix:begin/ { print; print ""; print ENVIRON["BLOCK"]; print ""; skip = 1; next }
    /^<!-- matrix:end/   { skip = 0 }
    !skip' README.md >"$tmp"
  chmod --reference=README.md "$tmp"
  mv "$tmp" README.md
  echo "$me: README.md: the table between the matrix markers refreshed" >&2
fi
exit $failed
