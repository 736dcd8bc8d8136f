#!/usr/bin/env bash
# tavix -u of an unchanged tree of FILES small files (default 100,000) against its archive,
# against tar -c of the same tree to /dev/null (which reads no contents either): ROUNDS
# hyperfine runs of both, their order swapped each round; prints each round's ratio of medians.
# Usage: bench/update_unchanged.sh [BUILD_DIR]    (FILES=, RUNS=, ROUNDS= in the environment)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tavix=$build/tavix
files=${FILES:-100000}
runs=${RUNS:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-update.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = "tree/d%03d/e%02d" % (i % 1000, (i // 1000) % 100)
    os.makedirs(d, exist_ok=True)
    with open("%s/f%06d" % (d, i), "w") as f:
        f.write("content of file %d\n" % i * (1 + i % 7))
PY
"$tavix" -c -0 -e 0 a.tavix tree
before=$(stat -c %Y:%i a.tavix)
rounds=${ROUNDS:-3}
for ((round = 1; round <= rounds; round++)); do
  u=(-n "tavix -u" "$tavix -u a.tavix tree")
  t=(-n "tar -c /dev/null" "tar -cf /dev/null tree")
  if ((round % 2)); then order=("${u[@]}" "${t[@]}"); else order=("${t[@]}" "${u[@]}"); fi
  hyperfine --warmup 1 --runs "$runs" -N --export-json "u$round.json" "${order[@]}" >/dev/null
  python3 - "u$round.json" "$round" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("round %s: tavix -u / tar -c to /dev/null (medians): %.2f  (%.3f s / %.3f s)" %
      (sys.argv[2], r["tavix -u"] / r["tar -c /dev/null"], r["tavix -u"], r["tar -c /dev/null"]))
PY
done
[ "$(stat -c %Y:%i a.tavix)" = "$before" ] || echo "tavix -u rewrote the archive" >&2
