#!/usr/bin/env bash
# tavix -c's descriptor walk and the streaming archive names, as same-run ratios (hyperfine):
#   - -c -0 -j 1 of a tree of many small files (with links and FIFOs) against tar -cf, and
#     against an older tavix binary when BASE=path/to/tavix is given (the path-name walk);
#   - -c to a pipe ("-") against -c to a file, -t and -l of a pipe against a file.
#
#   bash bench/links_walk.sh [BUILD_DIR]   (FILES=20000 RUNS=5 WORK=/tmp BASE=... to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-20000}
runs=${RUNS:-5}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-walk.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 100 directories of FILES/100 files of 1 to 2 KiB, one link and one FIFO each.
python3 - "$work/tree" "$files" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
random.seed(1)
for d in range(100):
    p = os.path.join(root, "dir%03d" % d)
    os.makedirs(p)
    for f in range(n // 100):
        with open(os.path.join(p, "f%05d" % f), "wb") as out:
            out.write(os.urandom(random.randint(1024, 2048)))
    os.symlink("f00000", os.path.join(p, "link"))
    os.mkfifo(os.path.join(p, "fifo"))
PY

cmds=(-n "tavix -c -0 -j 1" "$tavix -c -0 -j 1 $work/t.tavix -C $work tree"
      -n "tar -cf" "tar -cf $work/t.tar -C $work tree")
if [[ -n ${BASE:-} ]]; then
  cmds+=(-n "base tavix -c -0 -j 1" "cd $work && ${BASE} -c -0 -j 1 b.tavix tree")
fi
hyperfine --warmup 1 --runs "$runs" --export-json "$work/walk.json" "${cmds[@]}"

"$tavix" -c -0 -j 1 "$work/t.tavix" -C "$work" tree
hyperfine --warmup 1 --runs "$runs" --export-json "$work/stream.json" \
  -n "create file" "$tavix -c -0 -j 1 $work/s.tavix -C $work tree" \
  -n "create pipe" "$tavix -c -0 -j 1 - -C $work tree | cat > $work/p.tavix" \
  -n "test file" "$tavix -t -j 1 $work/t.tavix" \
  -n "test pipe" "cat $work/t.tavix | $tavix -t -j 1 -" \
  -n "list file" "$tavix -l $work/t.tavix > /dev/null" \
  -n "list pipe" "cat $work/t.tavix | $tavix -l - > /dev/null"
cmp "$work/s.tavix" "$work/p.tavix"

python3 - "$work/walk.json" "$work/stream.json" <<'PY'
import json, sys
t = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = r["median"]
print(f"tavix -c -0 -j 1 / tar -cf = {t['tavix -c -0 -j 1'] / t['tar -cf']:.2f}")
if "base tavix -c -0 -j 1" in t:
    print(f"tavix -c (descriptor walk) / base tavix -c = "
          f"{t['tavix -c -0 -j 1'] / t['base tavix -c -0 -j 1']:.2f}")
for op in ("create", "test", "list"):
    print(f"{op} pipe / file = {t[op + ' pipe'] / t[op + ' file']:.2f}")
PY
