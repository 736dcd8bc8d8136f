#!/usr/bin/env bash
# Sets everything up, then builds and runs every test, plainly and under ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/setup.sh build-asan -DTAVIX_SANITIZE=ON -DTAVIX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")
bash scripts/fuzz.sh 20
