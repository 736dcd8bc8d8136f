#!/usr/bin/env bash
# Sets everything up, then builds and runs every test, plainly and under ASan/UBSan, and the
# tests labelled threads under ThreadSanitizer, then each fuzz target for a while. Tests carry
# ctest labels (tests/labels.cmake): quick or slow, fuse (they mount), threads (they run
# threads, the mount's tests among them); `ctest -L quick` is the fast loop while working.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Includes must follow the link graph of the libraries before anything is built.
bash scripts/check-layering.sh

bash scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/setup.sh build-asan -DTAVIX_SANITIZE=ON -DTAVIX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

# Only the tests that run threads: the others gain nothing from it. So only the test programs that
# hold such tests (as the plain build lists them) are built, with the programs they run.
tsan_targets=$(cd build && ctest -N -L threads |
  sed -n 's/^ *Test *#[0-9]*: \([a-z_]*\)\..*/\1_tests/p' | sort -u | tr '\n' ' ')
TAVIX_BUILD_TARGETS=$tsan_targets bash scripts/setup.sh build-tsan -DTAVIX_SANITIZE=thread \
  -DTAVIX_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# A test that fails here is run once more: the mount's tests run under the sanitizer's slower
# threads and, on a loaded machine, a kernel request can time out. A second failure fails the run.
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L threads --repeat until-pass:2)

# Ten seconds a target keeps the whole run within half an hour on a two-core machine.
bash scripts/fuzz.sh 10
