#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan/UBSan, with the programs linked the
# same way) into build-fuzz/, then runs each for a bounded time on its own corpus.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 20; FUZZ_BUILD=dir to change the dir)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_dir=${FUZZ_BUILD:-build-fuzz}

# clang and its libFuzzer runtime.
packages=(clang libclang-rt-14-dev)
bash scripts/install-packages.sh "${packages[@]}"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAVIX_FUZZ=ON -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  # The grammar fuzzer starts from archives of every kind the tools write.
  if [ "$name" = fuzz_archive_grammar ] && [ -z "$(ls -A "$corpus")" ]; then
    bash scripts/fuzz-seeds.sh "$build_dir/tavix" "$corpus"
  fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$build_dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" >"$build_dir/$name.log" 2>&1; then
    echo "fuzz: $name failed; see $build_dir/$name.log" >&2
    tail -40 "$build_dir/$name.log" >&2
    status=1
  fi
done
exit $status
