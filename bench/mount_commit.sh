#!/usr/bin/env bash
# Commit speed of tavix_mount against `tavix -c` of the same files with the same -j, in the
# same run; JOBS sets the threads (default: all processors).
#  files  8,000 files (about 100 MiB of text) are copied into a mount of an empty archive
#         (untimed), then `tavix_mount -u` (unmount, commit, wait) is timed; -j1 as well.
#  big    one file of BIG_MIB (default 4096) MiB written through the mount, then
#         `tavix_mount -u` timed against tavix -c of the same file: text at -1, and random
#         bytes at RAW_LEVEL (default -0, with -e 2: lzip takes minutes a GiB on random
#         bytes, and so does tavix -c); the server's peak RSS (VmHWM, and its anonymous part
#         sampled) while writing and committing, against the target 256 MiB + -cache (64).
#
#   bash bench/mount_commit.sh [files|big]...   (JOBS=n RUNS=3 FILES=8000 BIG_MIB=4096)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tavix=build/tavix mount_bin=build/tavix_mount
[ -x "$tavix" ] && [ -x "$mount_bin" ] || { echo "build first (bash scripts/setup.sh build)" >&2; exit 1; }
work=$(mktemp -d "$PWD/build/mount_commit.XXXXXX")
mp="$work/mnt"
cleanup() {
  mountpoint -q "$mp" && "$mount_bin" -u "$mp" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
jobs=${JOBS:-$(nproc)} runs=${RUNS:-3} files=${FILES:-8000}
parts=${*:-files big}
mkdir -p "$work/tree" "$mp" "$work/empty"
(cd "$work/empty" && "../../../$tavix" -c "$work/empty.tavix" . >/dev/null)

if [[ $parts == *files* ]]; then
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
for i in range(files):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(2000, 24000)
    text = []
    size = 0
    while size < n:
        w = rng.choice(words)
        text.append(w)
        size += len(w) + 1
    with open(os.path.join(d, f"f{i:05d}.txt"), "w") as out:
        out.write(" ".join(text))
PY
echo "files: $files, $(du -sm "$work/tree" | cut -f1) MiB, -j $jobs"
fill() {  # the prepare step: a fresh mount of the empty archive holding a copy of the tree
  echo "cp $work/empty.tavix $work/m.tavix && $mount_bin $1 $work/m.tavix $mp && cp -r $work/tree/. $mp/"
}
hyperfine -N --runs "$runs" --export-json "$work/commit.json" \
  --prepare "rm -f $work/c.tavix" -n "tavix -c -j$jobs" "$tavix -c -j $jobs $work/c.tavix $work/tree" \
  --prepare "sh -c '$(fill -j"$jobs")'" -n "mount commit -j$jobs" "$mount_bin -u $mp" \
  --prepare "rm -f $work/c.tavix" -n "tavix -c -j1" "$tavix -c -j 1 $work/c.tavix $work/tree" \
  --prepare "sh -c '$(fill -j1)'" -n "mount commit -j1" "$mount_bin -u $mp" \
  >/dev/null
python3 - "$work/commit.json" "$jobs" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
j = sys.argv[2]
for name, peer in ((f"mount commit -j{j}", f"tavix -c -j{j}"), ("mount commit -j1", "tavix -c -j1")):
    print(f"{name:22s} {t[name]*1000:9.1f} ms   {peer:16s} {t[peer]*1000:9.1f} ms   ratio {t[name]/t[peer]:.2f}")
PY
fi

now() { date +%s.%N; }
if [[ $parts == *big* ]]; then
  big=${BIG_MIB:-4096}
  python3 bench/tavix_corpus.py "$work/corpus" 64 1 >/dev/null
  cat "$work"/corpus/d00/* | head -c $((64 << 20)) > "$work/corpus.txt"
  rm -rf "$work/corpus"
  mkdir -p "$work/text" "$work/random"
  for _ in $(seq $((big / 64))); do cat "$work/corpus.txt"; done > "$work/text/big.dat"
  head -c $((big << 20)) /dev/urandom > "$work/random/big.dat"
  raw=${RAW_LEVEL:--0}
  for kind in text random; do
    opts=(-1)
    [[ $kind == random ]] && opts=("$raw" -e 2)
    for r in $(seq "${BIG_RUNS:-1}"); do
      rm -f "$work/c.tavix"
      t0=$(now)
      (cd "$work/$kind" && "$root/$tavix" -c -j "$jobs" "${opts[@]}" "$work/c.tavix" big.dat >/dev/null)
      t1=$(now)
      cp "$work/empty.tavix" "$work/m.tavix"
      "$mount_bin" -f -j"$jobs" "${opts[@]}" -cache 64 "$work/m.tavix" "$mp" 2>"$work/server.err" &
      server=$!
      for _ in $(seq 100); do mountpoint -q "$mp" && break; sleep 0.05; done
      (peak=0; while [[ -r /proc/$server/status ]]; do
         a=$(awk '/RssAnon/ {print $2}' /proc/$server/status 2>/dev/null || echo 0)
         h=$(awk '/VmHWM/ {print $2}' /proc/$server/status 2>/dev/null || echo 0)
         ((a > peak)) && peak=$a
         echo "$peak ${h:-0}" > "$work/rss.txt.new" && mv "$work/rss.txt.new" "$work/rss.txt"
         sleep 0.2
       done) &
      sampler=$!
      cat "$work/$kind/big.dat" > "$mp/big.dat"
      t2=$(now)
      "$mount_bin" -u "$mp"
      t3=$(now)
      wait "$server" || true
      wait "$sampler" || true
      read -r anon hwm < "$work/rss.txt"
      cmp <("$tavix" -x -C "$work" "$work/m.tavix" >/dev/null && cat "$work/big.dat") "$work/$kind/big.dat" ||
        { echo "the committed content differs" >&2; exit 1; }
      rm -f "$work/big.dat"
      awk -v k="$kind ${opts[*]}" -v a="$t0" -v b="$t1" -v m0="$t2" -v m1="$t3" \
        -v hwm="$hwm" -v anon="$anon" 'BEGIN {
          tc = b - a; tm = m1 - m0
          printf "%-16s commit %6.1f s  tavix -c %6.1f s  ratio %.2f (target 1.2)  server peak RSS %d MiB, anonymous %d MiB (target 320)\n",
            k, tm, tc, tm / tc, hwm / 1024, anon / 1024 }'
    done
  done
fi
