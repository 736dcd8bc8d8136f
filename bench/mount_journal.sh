#!/usr/bin/env bash
# What the mount's journal costs: `cp -r` of FILES (default 8,000) small text files into a
# mount of an empty archive plus `tavix_mount -u` (commit, wait), timed for this build and for
# main's build (built from `git archive main` into build/main-src unless MAIN_MOUNT names a
# tavix_mount), rounds interleaved in the same run; the median of each and their ratio.
#
#   bash bench/mount_journal.sh        (ROUNDS=5 FILES=8000 JOBS=n MAIN_MOUNT=path)
set -euo pipefail
cd "$(dirname "$0")/.."
tavix=$PWD/build/tavix mine=$PWD/build/tavix_mount
[ -x "$tavix" ] && [ -x "$mine" ] || { echo "build first (bash scripts/setup.sh build)" >&2; exit 1; }
main=${MAIN_MOUNT:-}
if [ -z "$main" ]; then
  src=$PWD/build/main-src
  rm -rf "$src" && mkdir -p "$src"
  git archive main | tar -x -C "$src"
  cmake -S "$src" -B "$src/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_TESTS=OFF \
    -DTAVIX_BENCH=OFF >/dev/null
  cmake --build "$src/b" -j "${JOBS:-6}" --target tavix_mount >/dev/null
  main=$src/b/tavix_mount
fi
work=$(mktemp -d "$PWD/build/mount_journal.XXXXXX")
mp="$work/mnt"
cleanup() {
  mountpoint -q "$mp" && fusermount3 -u "$mp" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
rounds=${ROUNDS:-5} files=${FILES:-8000} jobs=${JOBS:-$(nproc)}
# The state directory (the journal's home) on the same file system as the archive.
export XDG_STATE_HOME=$work/state
mkdir -p "$work/tree" "$mp" "$work/empty"
(cd "$work/empty" && "$tavix" -c "$work/empty.tavix" . >/dev/null)
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
for i in range(files):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(2000, 24000)
    text, size = [], 0
    while size < n:
        w = rng.choice(words)
        text.append(w)
        size += len(w) + 1
    with open(os.path.join(d, f"f{i:05d}.txt"), "w") as out:
        out.write(" ".join(text))
PY
echo "files: $files, $(du -sm "$work/tree" | cut -f1) MiB, -j $jobs, $rounds rounds"
one() {  # one timed run of build $1: cp -r into a fresh mount, then tavix_mount -u
  cp "$work/empty.tavix" "$work/m.tavix"
  "$1" -j "$jobs" "$work/m.tavix" "$mp"
  local t0 t1
  t0=$(date +%s.%N)
  cp -r "$work/tree/." "$mp/"
  "$1" -u "$mp" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
: >"$work/times"
for ((r = 0; r < rounds; ++r)); do
  # Alternate which goes first, so that neither always runs on a warmer machine.
  if ((r % 2)); then order="main journal"; else order="journal main"; fi
  for which in $order; do
    bin=$mine
    [ "$which" = main ] && bin=$main
    echo "$which $(one "$bin")" >>"$work/times"
  done
done
python3 - "$work/times" <<'PY'
import statistics, sys
t = {"main": [], "journal": []}
for line in open(sys.argv[1]):
    k, v = line.split()
    t[k].append(float(v))
m, j = statistics.median(t["main"]), statistics.median(t["journal"])
print(f"main    cp -r + -u: median {m:.3f} s  ({', '.join(f'{x:.2f}' for x in t['main'])})")
print(f"journal cp -r + -u: median {j:.3f} s  ({', '.join(f'{x:.2f}' for x in t['journal'])})")
print(f"ratio journal/main: {j / m:.3f}")
PY
