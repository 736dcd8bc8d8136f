#!/usr/bin/env bash
# tavix -t and -x of many small entries, every entry and one selected, with the headers taken
# from the one strict scan (this tree) against a build that reads the selected headers again
# (BASE, e.g. a build of the commit before), in the same hyperfine runs.
#
#   bash bench/select_after_check.sh BASE_BUILD_DIR [BUILD_DIR]   (COUNT=... entries, 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(realpath "${1:?base build dir}/tavix")
new=$(realpath "${2:-build}/tavix")
count=${COUNT:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/d"
(cd "$work/src/d" && seq "$count" | xargs -n 1000 sh -c 'for i; do echo "$i" > "f$i"; done' _)
(cd "$work/src" && "$new" -c -e 0 -0 "$work/a.tavix" d)
mkdir "$work/x"
hyperfine --warmup 1 --runs 10 -N --export-json "$work/r.json" \
  -n "base -t" "$base -t -j 1 $work/a.tavix" -n "new -t" "$new -t -j 1 $work/a.tavix" \
  -n "base -t one" "$base -t -j 1 $work/a.tavix d/f77" \
  -n "new -t one" "$new -t -j 1 $work/a.tavix d/f77" \
  -n "base -x one" "$base -x -j 1 -C $work/x $work/a.tavix d/f77" \
  -n "new -x one" "$new -x -j 1 -C $work/x $work/a.tavix d/f77" > /dev/null
python3 - "$work/r.json" "$count" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for what in ("-t", "-t one", "-x one"):
    b, n = r["base " + what], r["new " + what]
    print(f"{what:7s} of {sys.argv[2]} entries: base {b * 1e3:.1f} ms, new {n * 1e3:.1f} ms, "
          f"new/base {n / b:.3f}")
PY
