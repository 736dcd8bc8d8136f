#!/usr/bin/env bash
# Error correction of many small files: 100,000 files of 14 to 100 bytes (the tree of
# bench/create_small.sh) packed by `tavix -c -j 4` at each protection level; prints the ECC
# overhead tavix_stat reports ("overall ECC overhead"), the archive's size, and the share of
# `tavix -t` runs that verify every entry after random bit flips at the level's rates, over the
# entries' stored bytes only ("blobs", what the codes promise) and over the whole archive
# (headers and paths too, which their own checks mend). BASE=DIR runs a second build (its tavix
# and tavix_stat) on the same tree and the same damage, in the same run.
#
#   bash bench/ecc_small.sh [BUILD_DIR]   (BASE=DIR, RUNS=N trials a cell (20), JOBS=N (4),
#   LEVELS="4 1 6", RATES="1e-5 1e-4", FILES=N (100000), WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d "${WORK:-/tmp}/tavix-ecc-small.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WORK_DIR="$work" BUILD="$build" BASE="${BASE:+$(realpath "$BASE")}" RUNS="${RUNS:-20}"
export JOBS="${JOBS:-4}" LEVELS="${LEVELS:-4 1 6}" RATES="${RATES:-1e-5 1e-4}"
export FILES="${FILES:-100000}"
python3 - <<'PY'
import bisect, os, random, re, struct, subprocess
from concurrent.futures import ThreadPoolExecutor

work, runs, jobs = os.environ["WORK_DIR"], int(os.environ["RUNS"]), int(os.environ["JOBS"])
rates = [float(r) for r in os.environ["RATES"].split()]
builds = [("this", os.environ["BUILD"])]
if os.environ["BASE"]:
    builds.append(("base", os.environ["BASE"]))

# The tree of bench/create_small.sh: words, 14 to 100 bytes a file, 1,000 files a directory.
root = os.path.join(work, "small")
r = random.Random(1)
words = "the of and to in archive entry data file block parity code level".split()
files = int(os.environ["FILES"])
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d)
    n = r.randint(14, 100)
    s = ""
    while len(s) < n:
        s += r.choice(words) + " "
    with open(os.path.join(d, "f%04d" % (i % 1000)), "w") as f:
        f.write(s[:n])

def spans(data):
    """(offset, length) of the stored bytes of every entry."""
    at, out = 16, []
    while True:
        n = struct.unpack_from("<H", data, at)[0]
        if n == 0:
            return out
        stored = struct.unpack_from("<Q", data, at + 14)[0]
        if stored:
            out.append((at + 80 + n, stored))
        at += 80 + n + stored

def poisson(rng, lam):
    if lam > 50:
        return max(0, int(round(rng.gauss(lam, lam ** 0.5))))
    n, acc = 0, rng.expovariate(1.0)
    while acc < lam:
        n += 1
        acc += rng.expovariate(1.0)
    return n

def trial(args):
    tavix, data, regions, rate, seed = args
    rng = random.Random(seed)
    starts, total = [], 0
    for off, length in regions:
        starts.append(total)
        total += length * 8
    damaged = bytearray(data)
    for _ in range(poisson(rng, rate * total)):
        bit = rng.randrange(total)
        i = bisect.bisect_right(starts, bit) - 1
        pos = regions[i][0] * 8 + bit - starts[i]
        damaged[pos // 8] ^= 0x80 >> (pos % 8)
    path = os.path.join(work, "t%d.tavix" % seed)
    with open(path, "wb") as f:
        f.write(damaged)
    ok = subprocess.run([tavix, "-t", path], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode in (0, 4)  # 4: repaired
    os.unlink(path)
    return ok

print("%-5s %-6s %9s %12s  %s" % ("build", "level", "ECC", "archive",
      "  ".join("%-9s" % ("%s %.0e" % (m, r)) for m in ("blobs", "archive") for r in rates)))
for level in os.environ["LEVELS"].split():
    for name, bdir in builds:
        tavix, stat = os.path.join(bdir, "tavix"), os.path.join(bdir, "tavix_stat")
        archive = os.path.join(work, "%s.tavix" % name)
        subprocess.run([tavix, "-c", "-e", level, "-j", "4", archive, "small"], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        out = subprocess.run([stat, archive], capture_output=True, text=True, check=True).stdout
        overhead = re.search(r"overall ECC overhead: ([0-9.]+%)", out).group(1)
        with open(archive, "rb") as f:
            data = f.read()
        cells = []
        seed = 1
        for model in ("blobs", "archive"):
            regions = spans(data) if model == "blobs" else [(0, len(data))]
            for rate in rates:
                tasks = [(tavix, data, regions, rate, seed + i) for i in range(runs)]
                seed += runs  # the same damage for every build
                with ThreadPoolExecutor(jobs) as pool:
                    ok = sum(pool.map(trial, tasks))
                cells.append("%3d/%-5d" % (ok, runs))
        print("%-5s %-6s %9s %12d  %s" % (name, "-e " + level, overhead, len(data),
                                         "  ".join(cells)), flush=True)
PY
