#!/usr/bin/env bash
# What error correction on by default costs: tavix -c and -t of the same tree at -e 4 (levels'
# codes, m = 16), -e 0, and --poly 80 (t = 8 in one m = 22 field, the old -e 4 choice), as
# ratios of medians measured in the same hyperfine run. The tree: 256 MiB of a tar of /usr/share
# and /usr/lib cut into 64 files of 4 MiB (compressible), plus 16 MiB of random bytes.
#
#   bash bench/ecc_default_cost.sh [BUILD_DIR]   (RUNS=5 JOBS=4 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
jobs=${JOBS:-4}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-eccost.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree"
tar -cf - /usr/share /usr/lib 2>/dev/null | head -c $((256 << 20)) > "$work/corpus" || true
split -b $((4 << 20)) -a 3 "$work/corpus" "$work/tree/part."
rm "$work/corpus"
head -c $((16 << 20)) /dev/urandom > "$work/tree/random.bin"

c() { echo "$tavix -c -j $jobs $1 $work/$2.tavix $work/tree"; }
hyperfine --runs "$runs" --export-json "$work/c.json" \
  -n "c -e 0" "$(c '-e 0' e0)" -n "c -e 4" "$(c '-e 4' e4)" -n "c --poly 80" "$(c '--poly 80' p80)"
hyperfine --runs "$runs" --export-json "$work/t.json" \
  -n "t -e 0" "$tavix -t -j $jobs $work/e0.tavix" -n "t -e 4" "$tavix -t -j $jobs $work/e4.tavix" \
  -n "t --poly 80" "$tavix -t -j $jobs $work/p80.tavix"
ls -l "$work"/e0.tavix "$work"/e4.tavix "$work"/p80.tavix | awk '{print $5, $9}'
python3 - "$work/c.json" "$work/t.json" <<'PY'
import json, sys
t, cpu = {}, {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = r["median"]
        cpu[r["command"]] = r["user"] + r["system"]
# CPU time (user + system) is the steadier figure on a shared machine; wall time as well.
for mode in ("c", "t"):
    for name, m in (("wall", t), ("cpu", cpu)):
        base = m[f"{mode} -e 0"]
        print(f"-{mode} {name}: -e 4 / -e 0 = {m[f'{mode} -e 4'] / base:.3f}, "
              f"--poly 80 / -e 0 = {m[f'{mode} --poly 80'] / base:.3f}")
PY
