#!/usr/bin/env bash
# tavix -t of a 1 GiB archive with one damaged entry header in the middle (strict scan fails,
# salvage reading, one entry skipped) against tavix -t of the same archive undamaged, both warm
# in the page cache and in the same run (goal: at most 1.2x).
#
#   bash bench/salvage_program.sh [BUILD_DIR]   (COUNT=4096 files of ENTRY=262144 random bytes,
#                                                stored by tavix -c -0; JOBS=-j for -t, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-4096}
entry=${ENTRY:-262144}
jobs=${JOBS:-4}
tavix=$(realpath "$build/tavix")
walk=$(realpath "$build/salvage_walk")
for b in "$tavix" "$walk"; do [[ -x "$b" ]] || { echo "missing $b (build it first)" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/d"
python3 - "$work/src/d" "$count" "$entry" <<'PY'
import os, random, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = random.Random(7)
for i in range(n):
    with open(f"{d}/f{i:05d}", "wb") as f:
        f.write(r.randbytes(size))
PY
(cd "$work/src" && "$tavix" -c -0 "$work/clean.tavix" d)
rm -rf "$work/src"
cp "$work/clean.tavix" "$work/damaged.tavix"
"$walk" damage "$work/damaged.tavix"
ls -l "$work/clean.tavix"
"$tavix" -t -j "$jobs" "$work/damaged.tavix" | tail -1 || true

# -t of the damaged archive exits 3 (an entry was skipped): -i keeps hyperfine going.
hyperfine -i --warmup 2 --runs 10 --export-json "$work/t.json" \
  -n "tavix -t, clean" "$tavix -t -j $jobs $work/clean.tavix" \
  -n "tavix -t, one damaged header" "$tavix -t -j $jobs $work/damaged.tavix"

python3 - "$work/t.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
c, d = r["tavix -t, clean"], r["tavix -t, one damaged header"]
print(f"tavix -t clean {c:.3f} s; one damaged header {d:.3f} s; ratio {d/c:.3f} (goal <= 1.2)")
PY
