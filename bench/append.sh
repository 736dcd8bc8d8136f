#!/usr/bin/env bash
# tavix -r of one small file onto a large archive against a plain full copy of that archive,
# synced as the archive writer syncs (cp --reflink=never; sync), in the same run and directory:
# where the file system shares blocks (XFS, Btrfs) the old entries are cloned and -r costs next
# to nothing; elsewhere it copies them.
#
#   bash bench/append.sh [BUILD_DIR] [DIR]   (default: build, $TMPDIR; MIB=... archive size)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dir=${2:-${TMPDIR:-/tmp}}
mib=${MIB:-100}
[[ -x "$build/tavix" ]] || { echo "missing $build/tavix (build it first)" >&2; exit 1; }
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "$dir/append-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
head -c $((mib << 20)) /dev/urandom >"$work/src/big"
echo small >"$work/small"
(cd "$work" && "$tavix" -c -0 base.tavix src)
echo "file system: $(stat -f -c %T "$work")"
hyperfine --warmup 1 --runs 10 --export-json "$work/r.json" \
  --prepare "cp --reflink=never $work/base.tavix $work/a.tavix && sync" \
  -n "tavix -r" "cd $work && $tavix -r a.tavix small" \
  -n "full copy" "cp --reflink=never $work/base.tavix $work/copy.tavix && sync $work/copy.tavix" \
  >/dev/null
python3 - "$work/r.json" "$mib" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, c = r["tavix -r"]["median"], r["full copy"]["median"]
print(f"{sys.argv[2]} MiB archive: tavix -r {a * 1e3:.1f} ms, full copy {c * 1e3:.1f} ms, "
      f"ratio {a / c:.3f}")
PY
