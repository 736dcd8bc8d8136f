#!/usr/bin/env bash
# Deep repair, two builds side by side: deep_repair_trials of BEFORE and AFTER run in turns on
# the same configurations (one thread each, so the rounds interleave on a loaded machine), and
# the median over the rounds of after's time divided by before's: the processor time of each
# run (user + system, all its threads), which a loaded machine disturbs less than wall time.
#
#   bash bench/deep_repair_ab.sh BEFORE_BIN AFTER_BIN
#   (ROUNDS=5, BUDGET=10 seconds per blob)
set -euo pipefail
before=$1
after=$2
rounds=${ROUNDS:-5}
budget=${BUDGET:-10}
# "id extra trials threads": one and two bits beyond t on short codes (m = 9 .. 12), one beyond
# at m = 22; the last one with the two-flip search on four threads. Each takes about a second.
configs=("16 1 3000 1" "7 2 1000 1" "11 2 200 1" "16 2 200 1" "22 2 80 1" "77 1 2 1" "79 1 1 1"
  "82 1 1 1" "22 2 80 4")
out=$(mktemp)
trap 'rm -f "$out" "$out.time"' EXIT
for ((r = 0; r < rounds; r++)); do
  for c in "${configs[@]}"; do
    for side in before after; do
      bin=$before
      [[ $side == after ]] && bin=$after
      read -r id extra trials threads <<<"$c"
      line=$(/usr/bin/time -f '%U %S' -o "$out.time" "$bin" "$id" "$extra" "$trials" "$budget" 0 \
        "$threads")
      read -r user sys <"$out.time"
      echo "$side $r $threads $line $(echo "$user + $sys" | bc)" >>"$out"
    done
  done
done
python3 - "$out" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    side, r, threads, cid, m, t, extra, n, ok, mean, worst, wall = line.split()
    key = (int(cid), int(extra), int(threads))
    rows.setdefault(key, {}).setdefault(side, []).append((float(wall), int(ok), int(n)))
print(f"{'id':>3} {'+bits':>5} {'thr':>3} {'recovered b/a':>15} {'before s':>9} {'after s':>9} {'ratio':>6}")
ratios = []
for key in sorted(rows):
    b, a = rows[key]["before"], rows[key]["after"]
    per_round = [x[0] / y[0] for x, y in zip(a, b) if y[0] > 0]
    ratio = statistics.median(per_round)
    ratios.append(ratio)
    print(f"{key[0]:>3} {key[1]:>5} {key[2]:>3} {sum(x[1] for x in b):>7}/{sum(x[1] for x in a):<7} "
          f"{statistics.median(x[0] for x in b):>9.4f} {statistics.median(x[0] for x in a):>9.4f} "
          f"{ratio:>6.3f}")
print(f"median of the per-configuration ratios (after / before): {statistics.median(ratios):.3f}")
PY
