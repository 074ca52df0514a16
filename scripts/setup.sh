#!/usr/bin/env bash
# Installs every Debian package the project, its tests and its tools use
# (with --product: only what building the controller itself needs).
# Idempotent: packages already present are left alone, and apt-get update runs
# only when something is missing.
set -euo pipefail

product=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  libyaml-cpp-dev libfmt-dev
)

packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  libsimdjson-dev libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  nghttp2-proxy tinyproxy microsocks
  python3 python3-kubernetes python3-yaml
  openssl procps curl
  valgrind
)

if [ "${1:-}" = --product ]; then
  packages=("${product[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
