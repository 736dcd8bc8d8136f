#!/usr/bin/env bash
# Runs writer_bench (built into build/) from a scratch directory on the build's file system and
# prints each writer case as a ratio to its stdio peer measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/writer_bench
[ -x "$bin" ] || { echo "build $bin first (bash scripts/setup.sh build)" >&2; exit 1; }
work=$(mktemp -d build/writer_bench_run.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/result.json"
(cd "$work" && "../../$bin" --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_out=result.json --benchmark_out_format=json >/dev/null 2>&1)
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def show(name, peer):
    print(f"{name:32s} {rows[name]:9.2f} ms   {peer:28s} {rows[peer]:9.2f} ms   ratio {rows[name] / rows[peer]:.3f}")
show("BM_SmallEntries_Writer", "BM_SmallEntries_Stdio")
show("BM_CopyEntries_CopyFileRange", "BM_CopyEntries_Stdio")
show("BM_CopyEntries_PreadPwrite", "BM_CopyEntries_Stdio")
PY
