#!/usr/bin/env bash
# Checks that no file of src/ includes a header of a layer it may not use.
# The table is the layer order of ARCHITECTURE.md; CMakeLists.txt links the
# libraries the same way. The product never includes the test library, the
# tests or the tools.
set -euo pipefail
cd "$(dirname "$0")/.."

# layer: the layers its files may include (besides its own).
declare -A allowed=(
  [support]=""
  [kube/json]="support"
  [kube/http]="support"
  [kube/config]="kube/http support"
  [kube/auth]="kube/config kube/json support"
  [kube/client]="kube/auth kube/config kube/http support"
  [kube/api]="support"
  [kube/corev1]="kube/api kube/client kube/http kube/json support"
  [kube/watch]="kube/api support"
  [rebalance]="kube/api support"
  [preview]="kube/api kube/client kube/config kube/corev1 rebalance support"
  [main]="kube/api kube/client kube/config kube/corev1 kube/watch preview rebalance support"
)

bad=0
while IFS= read -r file; do
  layer=${file#src/}
  layer=${layer%/*}
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "check_layers: $file is in no known layer; add src/$layer to the table in $0" >&2
    bad=1
    continue
  fi
  while IFS= read -r included; do
    target=${included%/*}
    [ "$target" = "$included" ] && target=$layer  # a bare name: same folder
    [ "$target" = "$layer" ] && continue
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *)
        echo "check_layers: $file includes \"$included\": $layer may not use $target" >&2
        bad=1
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$bad" -ne 0 ]; then
  echo "check_layers: includes against the layer order (see ARCHITECTURE.md)" >&2
  exit 1
fi
echo "check_layers: every include of src/ follows the layer order"
