#!/usr/bin/env bash
# Damage study of the error-correction levels: for each level, entries of 1, 8 and 64 MiB of
# incompressible content, and 1 MiB of short entries of 40, 1,000 and 4,000 bytes each, get
# random bit flips at 1e-6, 1e-5 and 1e-4 of their stored bits; prints the parity overhead and
# the share of `tavix -t` runs that recover every entry.
# Usage: bench/damage_levels.sh [BUILD_DIR]   (RUNS=N runs a cell, default 10; JOBS=N at once;
# LEVELS="1 4 ..."; SIZES_MIB="1 8 64"; SHORT_BYTES="40 1000 4000"; EXTRA="--poly 80" adds
# rows for explicit codes)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-damage.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TAVIX="$build/tavix" WORK="$work" RUNS="${RUNS:-10}" JOBS="${JOBS:-4}"
export LEVELS="${LEVELS:-1 2 3 4 5 6 7}" SIZES_MIB="${SIZES_MIB:-1 8 64}"
export RATES="${RATES:-1e-6 1e-5 1e-4}" EXTRA="${EXTRA:---poly 80}"
export SHORT_BYTES="${SHORT_BYTES-40 1000 4000}"
python3 - <<'PY'
import bisect, os, random, struct, subprocess, shutil
from concurrent.futures import ThreadPoolExecutor

tavix, work = os.environ["TAVIX"], os.environ["WORK"]
runs, jobs = int(os.environ["RUNS"]), int(os.environ["JOBS"])
rates = [float(r) for r in os.environ["RATES"].split()]
# (label, entry size, entry count): one long entry, or 1 MiB of short ones.
sizes = [("%d MiB" % int(m), int(m) << 20, 1) for m in os.environ["SIZES_MIB"].split()]
sizes += [("%d B" % int(b), int(b), (1 << 20) // int(b)) for b in os.environ["SHORT_BYTES"].split()]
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

def entry_spans(path):
    """(offset of the stored bytes, stored size, blob size) of every entry."""
    out = []
    with open(path, "rb") as f:
        at = 16
        while True:
            f.seek(at)
            head = f.read(80)
            path_len = struct.unpack_from("<H", head, 0)[0]
            if path_len == 0:
                return out
            stored = struct.unpack_from("<Q", head, 14)[0]
            out.append((at + 80 + path_len, stored, struct.unpack_from("<Q", head, 22)[0]))
            at += 80 + path_len + stored

def trial(args):
    archive, spans, rate, seed = args
    rng = random.Random(seed)
    copy = os.path.join(work, "t%d.tavix" % seed)
    shutil.copyfile(archive, copy)
    starts, total = [], 0
    for start, stored, _ in spans:
        starts.append(total)
        total += stored * 8
    flips = poisson(rng, rate * total)
    with open(copy, "r+b") as f:
        for _ in range(flips):
            bit = rng.randrange(total)
            i = bisect.bisect_right(starts, bit) - 1
            at = spans[i][0] * 8 + bit - starts[i]
            f.seek(at // 8)
            b = f.read(1)[0]
            f.seek(at // 8)
            f.write(bytes([b ^ (0x80 >> (at % 8))]))
    ok = subprocess.run([tavix, "-t", copy], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode in (0, 4)  # 4: repaired
    os.unlink(copy)
    return ok

print("%-10s %8s %9s  %s" % ("code", "entries", "overhead",
                             "  ".join("%8s" % ("%.0e" % r) for r in rates)))
seed = 1
for name, opts in configs:
    for label, size, count in sizes:
        content = os.path.join(work, "c%d-%d" % (size, count))
        if not os.path.exists(content):
            os.makedirs(content)
            rng = random.Random(size)
            for i in range(count):
                with open(os.path.join(content, "%06d" % i), "wb") as f:
                    f.write(rng.randbytes(size))
        archive = os.path.join(work, "a.tavix")
        subprocess.run([tavix, "-c", "-0"] + opts + [archive, os.path.basename(content)],
                       check=True, cwd=work, stdout=subprocess.DEVNULL)
        spans = [s for s in entry_spans(archive) if s[1]]  # file entries: directories store nothing
        stored = sum(s[1] for s in spans)
        blob = sum(s[2] for s in spans)
        cells = []
        for rate in rates:
            tasks = [(archive, spans, rate, seed + i) for i in range(runs)]
            seed += runs
            with ThreadPoolExecutor(jobs) as pool:
                ok = sum(pool.map(trial, tasks))
            cells.append("%3d/%-4d" % (ok, runs))
        print("%-10s %8s %8.3f%%  %s" % (name, label, (stored - blob) * 100.0 / blob,
                                          "  ".join(cells)), flush=True)
PY
