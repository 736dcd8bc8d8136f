#!/usr/bin/env bash
# tavix -x time and peak memory per entry as the entry count grows: 14 to 100-byte files in
# directories of 1,000, with attribute records (the default), extracted at -j 1 and -j 8 beside
# `tar -x` of the same files (uncompressed, so that only placing them is compared). Rounds are
# interleaved; the medians are printed in microseconds an entry.
#
#   bash bench/extract_per_entry.sh [BUILD_DIR]   (COUNTS="1000 10000 100000 1000000" ROUNDS=3
#                                                  WORK=/tmp to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-3}
counts=${COUNTS:-1000 10000 100000}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-xentry.XXXXXX")
trap 'rm -rf "$work"' EXIT

for n in $counts; do
  python3 - "$work/src$n" "$n" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
r = random.Random(n)
for i in range(n):
    d = f"{root}/d{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d)
    with open(f"{d}/f{i % 1000:04d}", "w") as f:
        f.write("x" * r.randint(14, 100))
PY
  (cd "$work" && "$tavix" -c -j 8 "a$n.tavix" "src$n" && tar -cf "a$n.tar" "src$n")
  rm -rf "$work/src$n"
done

x="$work/x"
for r in $(seq "$rounds"); do
  for n in $counts; do
    hyperfine -N --runs 1 --style none --export-json "$work/t.$n.$r.json" \
      --prepare "sh -c 'rm -rf $x && mkdir $x'" \
      -n "$n tar -x" "tar -x -C $x -f $work/a$n.tar" \
      -n "$n tavix -x -j 1" "$tavix -x -j 1 -C $x $work/a$n.tavix" \
      -n "$n tavix -x -j 8" "$tavix -x -j 8 -C $x $work/a$n.tavix" > /dev/null 2>&1
  done
done
for n in $counts; do
  for j in 1 8; do
    rm -rf "$x" && mkdir "$x"
    /usr/bin/time -f "%M" -o "$work/rss.$n.$j" "$tavix" -x -j "$j" -C "$x" "$work/a$n.tavix"
  done
done

python3 - "$work" $counts <<'PY'
import glob, json, statistics, sys
work, counts = sys.argv[1], [int(c) for c in sys.argv[2:]]
t = {}
for path in glob.glob(work + "/t.*.json"):
    for r in json.load(open(path))["results"]:
        t.setdefault(r["command"], []).append(r["mean"])
print(f"{'entries':>9} {'tar us/entry':>13} {'-j 1 us/entry':>14} {'-j 8 us/entry':>14}"
      f" {'-j 1 RSS KiB':>13} {'-j 8 RSS KiB':>13}")
for n in counts:
    us = lambda k: statistics.median(t[f"{n} {k}"]) / n * 1e6
    rss = lambda j: int(open(f"{work}/rss.{n}.{j}").read().split()[-1])
    print(f"{n:9d} {us('tar -x'):13.1f} {us('tavix -x -j 1'):14.1f} {us('tavix -x -j 8'):14.1f}"
          f" {rss(1):13d} {rss(8):13d}")
PY
