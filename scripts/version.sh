#!/usr/bin/env bash
# Prints the release version, kept in one place: CMakeLists.txt's project().
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(pod_rebalancer VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "version: no 'project(pod_rebalancer VERSION x.y.z ...)' line in CMakeLists.txt" >&2; exit 1; }
echo "$version"
