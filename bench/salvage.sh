#!/usr/bin/env bash
# Salvage walk of a 1 GiB archive with one damaged header in the middle against the strict scan
# of the same archive undamaged (goal: at most 1.2x), both warm in the page cache; then the
# search's worst case, a header-like pattern at every offset, against a damaged region of
# random bytes of the same size (both linear: the ratio is the cost of the CRC-32 per offset).
# bench/salvage_program.sh measures the same goal through tavix -t itself.
#
#   bash bench/salvage.sh [BUILD_DIR]   (COUNT=16384 entries of ENTRY=65536 bytes; PATTERN=64 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-16384}
entry=${ENTRY:-65536}
pattern_bytes=${PATTERN:-67108864}
bin=$(realpath "$build/salvage_walk")
[[ -x "$bin" ]] || { echo "missing $build/salvage_walk (build it first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" gen "$work/clean.tavix" "$count" "$entry"
cp "$work/clean.tavix" "$work/damaged.tavix"
"$bin" damage "$work/damaged.tavix"
"$bin" pattern "$work/pattern.tavix" "$pattern_bytes"
# One huge entry whose header is damaged: the search runs over all of its random blob.
"$bin" gen "$work/random.tavix" 1 "$pattern_bytes"
"$bin" damage "$work/random.tavix"
"$bin" salvage "$work/damaged.tavix"

hyperfine --warmup 2 --runs 15 --export-json "$work/walk.json" \
  -n "strict scan, clean" "$bin scan $work/clean.tavix" \
  -n "salvage, one damaged header" "$bin salvage $work/damaged.tavix" \
  -n "salvage, clean" "$bin salvage $work/clean.tavix"
hyperfine --warmup 1 --runs 5 --export-json "$work/search.json" \
  -n "search, pattern at every offset" "$bin salvage $work/pattern.tavix" \
  -n "search, random bytes" "$bin salvage $work/random.tavix"

python3 - "$work/walk.json" "$work/search.json" "$pattern_bytes" <<'PY'
import json, sys
w = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
s = {r["command"]: r["median"] for r in json.load(open(sys.argv[2]))["results"]}
scan, dmg, cln = w["strict scan, clean"], w["salvage, one damaged header"], w["salvage, clean"]
print(f"strict scan {scan*1e3:.1f} ms; salvage damaged {dmg*1e3:.1f} ms (ratio {dmg/scan:.2f}, "
      f"goal <= 1.2); salvage clean {cln*1e3:.1f} ms (ratio {cln/scan:.2f})")
p, r = s["search, pattern at every offset"], s["search, random bytes"]
mib = int(sys.argv[3]) / 2**20
print(f"search over {mib:.0f} MiB: pattern {p:.2f} s ({mib/p:.0f} MiB/s), random {r:.2f} s "
      f"({mib/r:.0f} MiB/s), ratio {p/r:.1f}")
PY
