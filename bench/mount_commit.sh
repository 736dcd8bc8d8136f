#!/usr/bin/env bash
# Commit speed of tavix_mount against `tavix -c` of the same files with the same -j, in the
# same run: 8,000 files (about 100 MiB of text) are copied into a mount of an empty archive
# (untimed), then `tavix_mount -u` (unmount, commit, wait) is timed. JOBS sets the threads
# (default: all processors); -j1 is measured as well.
set -euo pipefail
cd "$(dirname "$0")/.."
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
mkdir -p "$work/tree" "$mp" "$work/empty"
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
(cd "$work/empty" && "../../../$tavix" -c "$work/empty.tavix" . >/dev/null)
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
