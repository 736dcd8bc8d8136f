#!/usr/bin/env bash
# tavix -c on 100,000 files of 14 to 100 bytes (100 directories of 1,000): -6 -j 8 against
# `tar -cf - | plzip -6 -n 8` (hyperfine), and peak resident memory at every level
# (/usr/bin/time).
#
#   bash bench/create_small.sh [BUILD_DIR]   (RUNS=5 WORK=/tmp to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-small.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 bench/small_files.py "$work/small"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/small.json" \
  -n "tar | plzip -6 -n 8" "cd $work && tar -cf - small | plzip -6 -n 8 > $work/s.tar.lz" \
  -n "tavix -c -6 -j 8" "cd $work && $tavix -c -6 -j 8 $work/s.tavix small" \
  -n "tavix -c -6 -j 1" "cd $work && $tavix -c -6 -j 1 $work/s1.tavix small"
cmp "$work/s.tavix" "$work/s1.tavix"

for level in 0 1 6 9; do
  /usr/bin/time -f "tavix -c -$level -j 8: %e s, %M KiB peak" \
    "$tavix" -c "-$level" -j 8 "$work/l.tavix" "$work/small"
done
/usr/bin/time -f "tar | plzip -6 -n 8: %e s, %M KiB peak (plzip)" \
  sh -c "tar -cf - -C $work small | plzip -6 -n 8 > $work/p.lz"
python3 - "$work/small.json" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"tavix -c -6 -j 8 / tar|plzip -6 -n 8 = {t['tavix -c -6 -j 8'] / t['tar | plzip -6 -n 8']:.2f} (want <= 2)")
PY
