#!/usr/bin/env bash
# Deep repair over every code: t + 1 wrong bits in one random codeword of a two-codeword blob,
# the share recovered and the worst time per blob, as a table of m (rows) by t (columns).
# The working tree's build only; bench/deep_repair.sh compares before and after.
#
#   bash bench/deep_repair_table.sh [BUILD_DIR]   (TRIALS=20 per code, BUDGET=10 s, JOBS=6)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
trials=${TRIALS:-20}
budget=${BUDGET:-10}
jobs=${JOBS:-6}
bin=$(realpath "$build/deep_repair_trials")
[[ -x "$bin" ]] || { echo "missing $bin" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seq 1 82 | xargs -P "$jobs" -I{} "$bin" {} 1 "$trials" "$budget" >"$work/results.txt"
python3 - "$work/results.txt" "$budget" <<'PY'
import sys
cells, total, ok = {}, 0, 0
for line in open(sys.argv[1]):
    cid, m, t, extra, n, rec, mean, worst = line.split()
    cells[(int(m), int(t))] = (int(rec), int(n), float(worst))
    total += int(n); ok += int(rec)
ts = [1, 2, 4, 8, 16, 32]
print(f"t + 1 wrong bits in one codeword, budget {sys.argv[2]} s: recovered/trials, worst s")
print("  m | " + " | ".join(f"{'t=' + str(t):>12}" for t in ts))
for m in range(7, 23):
    row = []
    for t in ts:
        c = cells.get((m, t))
        row.append(f"{c[0]:>3}/{c[1]:<3}{c[2]:6.2f}" if c else f"{'-':>12}")
    print(f"{m:>3} | " + " | ".join(row))
print(f"all codes: {ok}/{total} recovered ({100.0 * ok / max(total, 1):.1f}%)")
PY
