#!/usr/bin/env bash
# Sets everything up, builds, archives the shipped sample folder and shows its statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/tavix -c "$out/sample.tavix" sample
./build/tavix_stat "$out/sample.tavix"
