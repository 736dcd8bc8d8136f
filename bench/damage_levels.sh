#!/usr/bin/env bash
# Damage study of the error-correction levels: for each level, entries of 1, 8 and 64 MiB of
# incompressible content get random bit flips at 1e-6, 1e-5 and 1e-4 of their stored bits;
# prints the parity overhead and the share of `tavix -t` runs that recover the entry.
# Usage: bench/damage_levels.sh [BUILD_DIR]   (RUNS=N runs a cell, default 10; JOBS=N at once;
# LEVELS="1 4 ..."; SIZES_MIB="1 8 64"; EXTRA="--poly 80" adds rows for explicit codes)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-damage.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TAVIX="$build/tavix" WORK="$work" RUNS="${RUNS:-10}" JOBS="${JOBS:-4}"
export LEVELS="${LEVELS:-1 2 3 4 5 6 7}" SIZES_MIB="${SIZES_MIB:-1 8 64}"
export RATES="${RATES:-1e-6 1e-5 1e-4}" EXTRA="${EXTRA:---poly 80}"
python3 - <<'PY'
import os, random, struct, subprocess, shutil
from concurrent.futures import ThreadPoolExecutor

tavix, work = os.environ["TAVIX"], os.environ["WORK"]
runs, jobs = int(os.environ["RUNS"]), int(os.environ["JOBS"])
rates = [float(r) for r in os.environ["RATES"].split()]
sizes = [int(s) for s in os.environ["SIZES_MIB"].split()]
configs = [("-e " + l, ["-e", l]) for l in os.environ["LEVELS"].split()]
extra = os.environ["EXTRA"].split()
for i in range(0, len(extra), 2):
    configs.append((" ".join(extra[i:i + 2]), extra[i:i + 2]))

def poisson(rng, lam):
    # Sum of exponential gaps for small means, normal approximation for large ones.
    if lam > 50:
        return max(0, int(round(rng.gauss(lam, lam ** 0.5))))
    n, acc = 0, rng.expovariate(1.0)
    while acc < lam:
        n += 1
        acc += rng.expovariate(1.0)
    return n

def entry_span(path):
    with open(path, "rb") as f:
        head = f.read(16 + 80)
    path_len = struct.unpack_from("<H", head, 16)[0]
    stored = struct.unpack_from("<Q", head, 16 + 14)[0]
    blob = struct.unpack_from("<Q", head, 16 + 22)[0]
    return 16 + 80 + path_len, stored, blob

def trial(args):
    archive, start, stored, rate, seed = args
    rng = random.Random(seed)
    copy = os.path.join(work, "t%d.tavix" % seed)
    shutil.copyfile(archive, copy)
    flips = poisson(rng, rate * stored * 8)
    with open(copy, "r+b") as f:
        for _ in range(flips):
            bit = rng.randrange(stored * 8)
            f.seek(start + bit // 8)
            b = f.read(1)[0]
            f.seek(start + bit // 8)
            f.write(bytes([b ^ (1 << (bit % 8))]))
    ok = subprocess.run([tavix, "-t", copy], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode in (0, 4)  # 4: repaired
    os.unlink(copy)
    return ok

print("%-10s %5s %9s  %s" % ("code", "MiB", "overhead",
                             "  ".join("%8s" % ("%.0e" % r) for r in rates)))
seed = 1
for name, opts in configs:
    for mib in sizes:
        content = os.path.join(work, "c%d" % mib)
        if not os.path.exists(content):
            with open(content, "wb") as f:
                f.write(random.Random(mib).randbytes(mib << 20))
        archive = os.path.join(work, "a.tavix")
        subprocess.run([tavix, "-c", "-0"] + opts + [archive, content], check=True,
                       cwd=work, stdout=subprocess.DEVNULL)
        start, stored, blob = entry_span(archive)
        cells = []
        for rate in rates:
            tasks = [(archive, start, stored, rate, seed + i) for i in range(runs)]
            seed += runs
            with ThreadPoolExecutor(jobs) as pool:
                ok = sum(pool.map(trial, tasks))
            cells.append("%3d/%-4d" % (ok, runs))
        print("%-10s %5d %8.3f%%  %s" % (name, mib, (stored - blob) * 100.0 / blob,
                                          "  ".join(cells)), flush=True)
PY
