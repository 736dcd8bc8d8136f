#!/usr/bin/env bash
# tavix -x against tar with lzip and plzip, in interleaved rounds (hyperfine, one run of each
# command a round; the medians over the rounds are compared):
#  1. 100,000 files of 14 to 100 bytes (100 directories of 1,000): -x -j 8 against
#     `plzip -d -n 8 | tar -x`, -x -j 1 against `lzip.lzip -d | tar -x`, and -j 2, 4, 8 against
#     -j 1;
#  2. a real tree (/usr/share/doc, /usr/include and the larger libraries of
#     /usr/lib/x86_64-linux-gnu): -x -j 8 against `plzip -d -n 8 | tar -x`.
# tavix's archives carry attribute records (the default); the same files archived with
# --no-attributes are extracted too, to show what the records cost. The system calls a file
# costs (strace -c -f, -j 1) are printed beside tar's.
#
#   bash bench/extract_speed.sh [BUILD_DIR]   (ROUNDS=5 WORK=/tmp SKIP_TREE=1 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-5}
tavix=$(realpath "$build/tavix")
plzip_bin=$(command -v plzip || command -v lzip.plzip)
lzip_bin=$(command -v lzip.lzip || command -v lzip)
work=$(mktemp -d "${WORK:-/tmp}/tavix-xspeed.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(1)
words = "the of and to in archive entry data file block parity code level".split()
for d in range(100):
    os.makedirs(f"{root}/d{d:03d}")
    for i in range(1000):
        n = r.randint(14, 100)
        s = ""
        while len(s) < n:
            s += r.choice(words) + " "
        with open(f"{root}/d{d:03d}/f{i:04d}", "w") as f:
            f.write(s[:n])
PY
(cd "$work" && tar -cf - small | "$plzip_bin" -6 -n 8 > s.tar.lz && "$tavix" -c -6 -j 8 s.tavix small &&
  "$tavix" -c -6 -j 8 --no-attributes sn.tavix small)

if [[ -z "${SKIP_TREE:-}" ]]; then
  mkdir -p "$work/tree/lib"
  cp -a /usr/share/doc /usr/include "$work/tree/"
  # About 100 MB of shared libraries beside the text.
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +1M -size -20M -printf '%s %p\n' |
    sort -k2 | awk '(t += $1) < 100e6 {print $2}' | xargs -I{} cp -a {} "$work/tree/lib/"
  (cd "$work" && tar -cf - tree | "$plzip_bin" -6 -n 8 > t.tar.lz && "$tavix" -c -6 -j 8 t.tavix tree)
  echo "tree: $(find "$work/tree" | wc -l) entries, $(du -sm "$work/tree" | cut -f1) MB"
fi

x="$work/x"
prep="rm -rf $x && mkdir $x"
round() {
  local json=$1
  shift
  hyperfine -N --runs 1 --style none --export-json "$json" --prepare "sh -c '$prep'" "$@" \
    > /dev/null 2>&1
}
for r in $(seq "$rounds"); do
  round "$work/small.$r.json" \
    -n "plzip -d -n 8 | tar -x" "sh -c '$plzip_bin -d -n 8 < $work/s.tar.lz | tar -x -C $x'" \
    -n "lzip.lzip -d | tar -x" "sh -c '$lzip_bin -d < $work/s.tar.lz | tar -x -C $x'" \
    -n "tavix -x -j 1" "$tavix -x -j 1 -C $x $work/s.tavix" \
    -n "tavix -x -j 2" "$tavix -x -j 2 -C $x $work/s.tavix" \
    -n "tavix -x -j 4" "$tavix -x -j 4 -C $x $work/s.tavix" \
    -n "tavix -x -j 8" "$tavix -x -j 8 -C $x $work/s.tavix" \
    -n "no records: tavix -x -j 1" "$tavix -x -j 1 -C $x $work/sn.tavix" \
    -n "no records: tavix -x -j 8" "$tavix -x -j 8 -C $x $work/sn.tavix"
  if [[ -z "${SKIP_TREE:-}" ]]; then
    round "$work/tree.$r.json" \
      -n "tree: plzip -d -n 8 | tar -x" "sh -c '$plzip_bin -d -n 8 < $work/t.tar.lz | tar -x -C $x'" \
      -n "tree: tavix -x -j 8" "$tavix -x -j 8 -C $x $work/t.tavix"
  fi
done

rm -rf "$x" && mkdir "$x"
(cd "$x" && strace -c -f -o "$work/strace.tavix" "$tavix" -x -j 1 -C "$x" "$work/s.tavix")
rm -rf "$x" && mkdir "$x"
"$lzip_bin" -d < "$work/s.tar.lz" > "$work/s.tar"
strace -c -f -o "$work/strace.tar" tar -x -C "$x" -f "$work/s.tar"
for who in tavix tar; do
  awk -v who="$who" '$NF == "total" {printf "%s -x: %.2f system calls a file\n", who, $4 / 100000}' \
    "$work/strace.$who"
done

python3 - "$work" <<'PY'
import glob, json, statistics, sys
t = {}
for path in glob.glob(sys.argv[1] + "/*.json"):
    for r in json.load(open(path))["results"]:
        t.setdefault(r["command"], []).append(r["mean"])
m = {k: statistics.median(v) for k, v in t.items()}
for k in sorted(m):
    print(f"{k:32s} {m[k]:7.3f} s  (median of {len(t[k])})")
def ratio(a, b, want):
    print(f"{a} / {b} = {m[a] / m[b]:.2f}  (want <= {want})")
print()
ratio("tavix -x -j 8", "plzip -d -n 8 | tar -x", 1.2)
ratio("tavix -x -j 1", "lzip.lzip -d | tar -x", 1.2)
for j in (2, 4, 8):
    ratio(f"tavix -x -j {j}", "tavix -x -j 1", 1.0)
for j in (1, 8):
    ratio(f"tavix -x -j {j}", f"no records: tavix -x -j {j}", 1.05)
if "tree: tavix -x -j 8" in m:
    ratio("tree: tavix -x -j 8", "tree: plzip -d -n 8 | tar -x", 1.0)
PY
