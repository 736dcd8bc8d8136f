#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks (when root) and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libgtest-dev libbenchmark-dev liblz-dev
          libfuse3-dev fuse3 zlib1g-dev lzip plzip groff-base mandoc libisal-dev par2
          attr acl)
bash scripts/install-packages.sh "${packages[@]}"

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
