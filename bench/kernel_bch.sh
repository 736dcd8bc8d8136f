#!/usr/bin/env bash
# Per-codeword BCH against the Linux kernel's lib/bch.c: builds the peer into build/kernel-bch
# (from the peer sources, default /work/shared/peers/kernel-bch), then kernel_bch_bench, runs
# it and prints ours / kernel per case (>1 means ours is faster), both measured in this run.
#   bash bench/kernel_bch.sh [BUILD_DIR] [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
peer=${KBCH_PEER_SRC:-/work/shared/peers/kernel-bch}
bash "$peer/build.sh" "$build/kernel-bch" >/dev/null
cmake -S . -B "$build" -DKBCH_PEER_SRC="$peer" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kernel_bch_bench >/dev/null
out="$build/kernel_bch_bench.json"
"$build/kernel_bch_bench" --benchmark_repetitions="${REPS:-3}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" \
  --benchmark_out_format=json "$@" >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    side, case = r["run_name"].split("/", 1)
    rate[(side, case)] = r["items_per_second"]
print(f"{'case':<22}{'ours/s':>14}{'kernel/s':>14}{'ratio':>8}")
for (side, case), v in rate.items():
    if side != "BM_Ours":
        continue
    k = rate.get(("BM_Kernel", case))
    if k:
        print(f"{case:<22}{v:>14.0f}{k:>14.0f}{v / k:>8.2f}")
PY
