#!/usr/bin/env bash
# Speed of the tavix archiver against Debian lzip and plzip on generated corpora (hyperfine):
#  1. a 32 MiB mixed corpus in 8 files: tavix -c -j 1 (without and with -e 4, t = 8) against
#     lzip -6 over the same files, and tavix -x (-j 1 and default) against lzip -d;
#  2. 32 MiB in 512 files: tavix -c -j 2 against -j 1, next to plzip -6 -n 2 against -n 1 on the
#     files' concatenation.
#
#   bash bench/tavix_speed.sh [BUILD_DIR]      (default: build; RUNS=... to change the count)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
[[ -x "$build/tavix" ]] || { echo "missing $build/tavix (build it first)" >&2; exit 1; }
lzip_bin=$(command -v lzip.lzip || command -v lzip)
plzip_bin=$(command -v plzip || command -v lzip.plzip)
tavix=$(realpath "$build/tavix")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/tavix_corpus.py "$work/mixed" 32 8
python3 bench/tavix_corpus.py "$work/many" 32 512
files=$(cd "$work/mixed" && find . -type f | sort | tr '\n' ' ')
(cd "$work/many" && find . -type f | sort | xargs cat) > "$work/many.cat"

hyperfine --runs "$runs" --export-json "$work/create.json" \
  -n "lzip -6" "cd $work/mixed && $lzip_bin -6 -c $files > $work/all.lz" \
  -n "tavix -c -j 1" "cd $work/mixed && $tavix -c -j 1 $work/a.tavix ." \
  -n "tavix -c -j 1 -e 4" "cd $work/mixed && $tavix -c -j 1 -e 4 $work/e.tavix ."

hyperfine --warmup 1 --runs "$((runs * 3))" --export-json "$work/extract.json" \
  --prepare "rm -rf $work/x && mkdir $work/x" \
  -n "lzip -d" "$lzip_bin -d -c $work/all.lz > $work/x/all" \
  -n "tavix -x -j 1" "$tavix -x -j 1 -C $work/x $work/a.tavix" \
  -n "tavix -x -j 1 (-e 4 archive)" "$tavix -x -j 1 -C $work/x $work/e.tavix" \
  -n "tavix -x" "$tavix -x -C $work/x $work/a.tavix" \
  -n "tavix -x (-e 4 archive)" "$tavix -x -C $work/x $work/e.tavix"

hyperfine --runs "$runs" --export-json "$work/threads.json" \
  -n "plzip -6 -n 1" "$plzip_bin -6 -n 1 -c $work/many.cat > /dev/null" \
  -n "plzip -6 -n 2" "$plzip_bin -6 -n 2 -c $work/many.cat > /dev/null" \
  -n "tavix -c -j 1 (512 files)" "cd $work/many && $tavix -c -j 1 $work/m1.tavix ." \
  -n "tavix -c -j 2 (512 files)" "cd $work/many && $tavix -c -j 2 $work/m2.tavix ."

cmp "$work/m1.tavix" "$work/m2.tavix"
python3 - "$work/create.json" "$work/extract.json" "$work/threads.json" <<'PY'
import json, sys
t = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = r["median"]
def ratio(a, b):
    return t[a] / t[b]
print()
print("tavix -c -j 1        / lzip -6 : %.3f  (target <= 1.10)" % ratio("tavix -c -j 1", "lzip -6"))
print("tavix -c -j 1 -e 4   / lzip -6 : %.3f  (target <= 1.25)" % ratio("tavix -c -j 1 -e 4", "lzip -6"))
print("tavix -x -j 1        / lzip -d : %.3f" % ratio("tavix -x -j 1", "lzip -d"))
print("tavix -x -j 1 (-e 4) / lzip -d : %.3f" % ratio("tavix -x -j 1 (-e 4 archive)", "lzip -d"))
print("tavix -x             / lzip -d : %.3f  (target <= 1.10)" % ratio("tavix -x", "lzip -d"))
print("tavix -x (-e 4)      / lzip -d : %.3f  (target <= 1.25)" % ratio("tavix -x (-e 4 archive)", "lzip -d"))
print("plzip -n 1 / -n 2 speed-up     : %.3f" % ratio("plzip -6 -n 1", "plzip -6 -n 2"))
print("tavix -j 1 / -j 2 speed-up     : %.3f  (target >= 1.9)" %
      ratio("tavix -c -j 1 (512 files)", "tavix -c -j 2 (512 files)"))
PY
