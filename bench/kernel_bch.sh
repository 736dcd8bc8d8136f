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
  --benchmark_display_aggregates_only=true --benchmark_out="$out" \
  --benchmark_out_format=json "$@" >/dev/null
# Every case of the run in one table, each side's median over the repetitions (also for REPS=1,
# where there are no aggregates); a case that a side could not run is named, not left out.
python3 - "$out" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rates, failed, order = {}, {}, []
for r in runs:
    if r.get("run_type", "iteration") != "iteration":
        continue
    side, case = r["run_name"].split("/", 1)
    if case not in order:
        order.append(case)
    if r.get("error_occurred"):
        failed[(side, case)] = r.get("error_message", "failed")
        continue
    rates.setdefault((side, case), []).append(r["items_per_second"])
print(f"{'case':<22}{'ours/s':>14}{'kernel/s':>14}{'ratio':>8}")
for case in order:
    o, k = rates.get(("BM_Ours", case)), rates.get(("BM_Kernel", case))
    if o and k:
        v, w = statistics.median(o), statistics.median(k)
        print(f"{case:<22}{v:>14.0f}{w:>14.0f}{v / w:>8.2f}")
    else:
        why = failed.get(("BM_Ours", case)) or failed.get(("BM_Kernel", case)) or "not run"
        print(f"{case:<22}{'-':>14}{'-':>14}{'-':>8}  ({why})")
PY
