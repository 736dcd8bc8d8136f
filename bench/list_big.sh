#!/usr/bin/env bash
# tavix -l of 1,000,000 small entries against tar -tf over a tar of the same entries (both
# outputs to /dev/null) in the same run: median time (hyperfine) and peak memory (/usr/bin/time).
#
#   bash bench/list_big.sh [BUILD_DIR]      (default: build; COUNT=... to change the size)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-1000000}
for prog in tavix header_walk_gen; do
  [[ -x "$build/$prog" ]] || { echo "missing $build/$prog (build it first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tavix=$(realpath "$build/tavix")

"$build/header_walk_gen" small "$count" "$work/walk.tavix" "$work/walk.tar"

hyperfine --warmup 1 --runs 10 --export-json "$work/list.json" \
  -n "tavix -l" "TZ=UTC $tavix -l $work/walk.tavix" \
  -n "tar -tf" "tar -tf $work/walk.tar" \
  -n "tavix -l --json" "TZ=UTC $tavix -l --json $work/walk.tavix" >/dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
tavix_kb=$(rss env TZ=UTC "$tavix" -l "$work/walk.tavix")
tar_kb=$(rss tar -tf "$work/walk.tar")

python3 - "$work/list.json" "$count" "$tavix_kb" "$tar_kb" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
n, tv, tr = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
l, t, j = r["tavix -l"]["median"], r["tar -tf"]["median"], r["tavix -l --json"]["median"]
print(f"{n} entries: tavix -l {l:.3f} s, tar -tf {t:.3f} s, ratio {l / t:.3f} (target <= 1); "
      f"--json {j:.3f} s ({j / t:.3f}x tar)")
print(f"peak RSS: tavix -l {tv / 1024:.1f} MiB, tar -tf {tr / 1024:.1f} MiB, ratio {tv / tr:.2f}")
PY
