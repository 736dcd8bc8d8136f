#!/usr/bin/env bash
# Deep repair before and after: share of blobs recovered with t + 1 and t + 2 wrong bits in one
# codeword, and the time per blob, for t = 1 .. 32 at the shortest code of each t and at m = 22.
# "Before" is deep_repair_trials built against BEFORE (default: where this branch left main),
# "after" against the working tree's build; both run in the same session, one core per run.
#
#   bash bench/deep_repair.sh [BUILD_DIR]
#   (BUDGET=10 seconds per blob, TRIALS=100 short-code trials, LONG_TRIALS=5, JOBS=6)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
budget=${BUDGET:-10}
trials=${TRIALS:-100}
long_trials=${LONG_TRIALS:-5}
jobs=${JOBS:-6}
before=${BEFORE:-$(git merge-base HEAD main)}
[[ -x "$build/deep_repair_trials" ]] || { echo "missing $build/deep_repair_trials" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
git archive "$before" | tar -x -C "$work/src"
# The trials program of that commit when it has one (this one passes a thread count that older
# deep repair lacks).
[[ -f "$work/src/bench/deep_repair_trials.cpp" ]] || cp bench/deep_repair_trials.cpp "$work/src/bench/"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_TESTS=OFF \
  >/dev/null
cmake --build "$work/build" --target deep_repair_trials -j "$(nproc)" >/dev/null

# id extra trials: shortest code per t (m = 7, 7, 9, 10, 11, 12), then m = 22. Two extra bits
# at m = 22 would need ~N^2/2 attempts; they are run to show the budget ending them.
configs=()
for id in 1 2 7 11 16 22; do
  configs+=("$id 1 $trials" "$id 2 $((trials / 5))")
done
for id in 77 78 79 80 81 82; do
  configs+=("$id 1 $long_trials" "$id 2 1")
done
run() {
  local bin=$1 label=$2
  printf '%s\n' "${configs[@]}" |
    xargs -P "$jobs" -L 1 sh -c "$bin \$0 \$1 \$2 $budget | sed 's/^/$label /'"
}
{
  run "$work/build/deep_repair_trials" before
  run "$(realpath "$build/deep_repair_trials")" after
} >"$work/results.txt"

python3 - "$work/results.txt" "$budget" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, cid, m, t, extra, n, ok, mean, worst = line.split()
    rows[(label, int(cid), int(extra))] = (int(m), int(t), int(n), int(ok), float(mean), float(worst))
print(f"budget {sys.argv[2]} s per blob; recovered/trials, mean and worst seconds per blob")
print(f"{'m':>3} {'t':>3} {'bits':>5} | {'before':>22} | {'after':>22}")
for (label, cid, extra) in sorted(k for k in rows if k[0] == "after"):
    m, t, _, _, _, _ = rows[(label, cid, extra)]
    cells = []
    for side in ("before", "after"):
        r = rows.get((side, cid, extra))
        cells.append(f"{r[3]:>3}/{r[2]:<3} {r[4]:7.3f} {r[5]:7.3f}" if r else "-")
    print(f"{m:>3} {t:>3} {'t+' + str(extra):>5} | {cells[0]:>22} | {cells[1]:>22}")
PY
