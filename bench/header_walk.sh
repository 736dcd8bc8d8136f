#!/usr/bin/env bash
# Header walk of tavix_stat: 1,000,000 small entries against `tar -tvf` over a tar of the
# same entries (both outputs to /dev/null), then a sparse archive whose entries claim
# 1 GiB each against one of tiny entries with the same count.
#
#   bash bench/header_walk.sh [BUILD_DIR]      (default: build; COUNT=... to change the size)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-1000000}
sparse_count=${SPARSE_COUNT:-10000}
for prog in tavix_stat header_walk_gen; do
  [[ -x "$build/$prog" ]] || { echo "missing $build/$prog (build it first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stat_bin=$(realpath "$build/tavix_stat")

"$build/header_walk_gen" small "$count" "$work/walk.tavix" "$work/walk.tar"
"$build/header_walk_gen" sparse "$sparse_count" 1073741824 "$work/sparse.tavix"
"$build/header_walk_gen" sparse "$sparse_count" 100 "$work/tiny.tavix"

hyperfine --warmup 1 --runs 10 --export-json "$work/walk.json" \
  -n tavix_stat "$stat_bin $work/walk.tavix" \
  -n "tar -tvf" "tar -tvf $work/walk.tar"
hyperfine --warmup 2 --runs 20 --export-json "$work/sparse.json" \
  -n "sparse (1 GiB entries)" "$stat_bin $work/sparse.tavix" \
  -n "tiny entries" "$stat_bin $work/tiny.tavix"

python3 - "$work/walk.json" "$work/sparse.json" "$count" "$sparse_count" <<'PY'
import json, sys
walk = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
sparse = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
n, m = int(sys.argv[3]), int(sys.argv[4])
s, t = walk["tavix_stat"]["median"], walk["tar -tvf"]["median"]
print(f"tavix_stat: {s / n * 1e9:.0f} ns/entry, tar -tvf: {t / n * 1e9:.0f} ns/entry, "
      f"ratio {s / t:.3f} (target <= 0.3)")
a, b = sparse["sparse (1 GiB entries)"]["median"], sparse["tiny entries"]["median"]
print(f"sparse {m} x 1 GiB: {a * 1e3:.1f} ms, tiny: {b * 1e3:.1f} ms, ratio {a / b:.2f}")
PY
