#!/usr/bin/env bash
# tavix -c -6 -j 1 of 1 GiB of random bytes (stored as they are once their head does not
# compress) against -c -0 -j 1 of the same, in interleaved rounds (hyperfine), in MB/s.
#
#   bash bench/create_incompressible.sh [BUILD_DIR]   (ROUNDS=3 WORK=/tmp SIZE_MIB=1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-3}
mib=${SIZE_MIB:-1024}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-incompressible.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((mib << 20))" /dev/urandom > "$work/random.bin"
for r in $(seq "$rounds"); do
  hyperfine -N --runs 1 --style none --export-json "$work/r$r.json" \
    -n "tavix -c -6 -j 1" "$tavix -c -6 -j 1 $work/a6.tavix $work/random.bin" \
    -n "tavix -c -0 -j 1" "$tavix -c -0 -j 1 $work/a0.tavix $work/random.bin" > /dev/null 2>&1
done
python3 - "$work" "$mib" <<'PY'
import glob, json, statistics, sys
t = {}
for p in glob.glob(sys.argv[1] + "/r*.json"):
    for r in json.load(open(p))["results"]:
        t.setdefault(r["command"], []).append(r["mean"])
mb = int(sys.argv[2]) * 1048576 / 1e6
for k, v in sorted(t.items()):
    m = statistics.median(v)
    print(f"{k}: {m:.2f} s, {mb / m:.0f} MB/s (median of {len(v)})")
six, zero = statistics.median(t["tavix -c -6 -j 1"]), statistics.median(t["tavix -c -0 -j 1"])
print(f"-6 / -0 = {six / zero:.2f}; -6: {mb / six:.0f} MB/s (want >= 200)")
PY
