#!/usr/bin/env bash
# Reads of a tavix_mount mount while a commit runs, against the same reads with no commit, in
# the same run: 4 KiB reads at fresh offsets of an archived 16 MiB file (decoded once by the
# server; the kernel's copy dropped, so that every read is a request) while the fsync of a
# held BIG_MIB (default 1024) MiB file commits it at LEVEL (default -1) on JOBS threads
# (default 4). Prints the reads' 50th and 99th percentiles and their worst, and how long the
# commit took. ROUNDS (default 3) rounds, each with and without a commit, interleaved.
# MOUNT_BIN=PATH measures another build of tavix_mount the same way (an older one, say).
set -euo pipefail
cd "$(dirname "$0")/.."
tavix=build/tavix mount_bin=${MOUNT_BIN:-build/tavix_mount}
[ -x "$tavix" ] && [ -x "$mount_bin" ] || { echo "build first (bash scripts/setup.sh build)" >&2; exit 1; }
work=$(mktemp -d "$PWD/build/mount_commit_reads.XXXXXX")
mp="$work/mnt"
cleanup() {
  mountpoint -q "$mp" && "$mount_bin" -u "$mp" >/dev/null 2>&1 || true
  mountpoint -q "$mp" && fusermount3 -u "$mp" || true
  rm -rf "$work"
}
trap cleanup EXIT
big=${BIG_MIB:-1024} level=${LEVEL:-1} jobs=${JOBS:-4} rounds=${ROUNDS:-3}
mkdir -p "$work/tree" "$mp"
python3 -c 'import base64, os, sys; sys.stdout.buffer.write(base64.encodebytes(os.urandom(12 << 20)))' >"$work/tree/other.txt"
(cd "$work/tree" && "../../../$tavix" -c "$work/a.tavix" . >/dev/null)
# Text that compresses as files do: random words.
python3 - "$work/big.txt" "$big" <<'PY'
import random, sys
rng = random.Random(3)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(20000)]
block = b" ".join(rng.choice(words) for _ in range(200000)) + b"\n"
with open(sys.argv[1], "wb") as out:
    left = int(sys.argv[2]) << 20
    while left > 0:
        out.write(block[:left])
        left -= len(block)
PY

for round in $(seq "$rounds"); do
  for commit in 1 0; do
    "$mount_bin" -$level -j$jobs "$work/a.tavix" "$mp"
    cp "$work/big.txt" "$mp/big.txt"
    python3 - "$mp" "$commit" "$work/result.txt" <<'PY'
import os, random, sys, threading, time
mp, commit, result = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
fd = os.open(os.path.join(mp, "other.txt"), os.O_RDONLY)
size = os.fstat(fd).st_size
while os.read(fd, 1 << 20):  # the server decodes it once and keeps it
    pass
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
offsets = list(range(0, size, 4096))
random.Random(5).shuffle(offsets)
done = threading.Event()
took = [0.0]
def fsync():
    big = os.open(os.path.join(mp, "big.txt"), os.O_RDONLY)
    t = time.monotonic()
    os.fsync(big)
    took[0] = time.monotonic() - t
    os.close(big)
    done.set()
if commit:
    threading.Thread(target=fsync).start()
    time.sleep(0.05)
lat = []
for off in offsets:
    if commit and done.is_set():
        break
    t = time.monotonic()
    os.pread(fd, 4096, off)
    lat.append(time.monotonic() - t)
    if not commit and len(lat) >= 2000:
        break
    time.sleep(0.001)
if commit:
    done.wait()
with open(result, "a") as out:
    out.write(f"{'commit' if commit else 'idle'} {took[0]:.3f} " + " ".join(f"{x:.6f}" for x in lat) + "\n")
PY
    "$mount_bin" -u "$mp" >/dev/null
  done
done
python3 - "$work/result.txt" <<'PY'
import sys
runs = {"commit": [], "idle": []}
took = []
for line in open(sys.argv[1]):
    kind, t, *lat = line.split()
    runs[kind] += [float(x) for x in lat]
    if kind == "commit":
        took.append(float(t))
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p / 100))] * 1000 if v else float("nan")
for kind in ("commit", "idle"):
    v = runs[kind]
    print(f"reads {kind:6s} n={len(v):6d}  p50 {pct(v, 50):8.3f} ms  p99 {pct(v, 99):8.3f} ms  max {pct(v, 100):8.3f} ms")
print(f"p99 during a commit / idle: {pct(runs['commit'], 99) / pct(runs['idle'], 99):.2f}")
print("commit took " + ", ".join(f"{t:.1f} s" for t in took))
PY
