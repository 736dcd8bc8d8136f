#!/usr/bin/env bash
# Damage study of whole archives of real files: random bit flips over the archive, one or two
# flipped bits in one entry header, one flipped bit of the archive header. Each trial damages a
# copy, runs `tavix -x` and compares every file with its original; the table gives the share of
# trials with every file back, the share of files back, the share of trials whose `--repair`
# writes an archive that gives every file back with status 0, and the trials where `-x` ended with
# status 0 or 4 (intact after repairs) although a file was missing or wrong (which must stay 0).
# BASE=another tavix binary runs the same trials (same seeds) beside, for a before/after table.
# Usage: bench/damage_study.sh [BUILD_DIR]   (TRIALS=N a cell, default 20; FILES=N regular files
# of /usr/share/doc, default 400; JOBS=N trials at once, default 4; BASE=path of a tavix binary;
# MODELS="ber-1e-6 ber-1e-5 header-1 header-2 archive-header ber-1e-4@6" picks the rows, @L
# giving the error-correction level, 4 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-study.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TAVIX="$build/tavix" WORK="$work" TRIALS="${TRIALS:-20}" FILES="${FILES:-400}"
export JOBS="${JOBS:-4}" BASE="${BASE:-}"
export MODELS="${MODELS:-ber-1e-6 ber-1e-5 header-1 header-2 archive-header ber-1e-4@6}"
python3 - <<'PY'
import hashlib, os, random, shutil, struct, subprocess
from concurrent.futures import ThreadPoolExecutor

work, trials, jobs = os.environ["WORK"], int(os.environ["TRIALS"]), int(os.environ["JOBS"])
programs = [("tavix", os.environ["TAVIX"])]
if os.environ["BASE"]:
    programs.append(("base", os.environ["BASE"]))
models = os.environ["MODELS"].split()

# The corpus: the first FILES regular files of /usr/share/doc in name order.
src = os.path.join(work, "src")
paths = []
for root, dirs, names in os.walk("/usr/share/doc"):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(root, n)
        if os.path.isfile(p) and not os.path.islink(p) and len(paths) < int(os.environ["FILES"]):
            paths.append(p)
want = {}
for p in paths:
    rel = os.path.relpath(p, "/usr/share")
    os.makedirs(os.path.join(src, os.path.dirname(rel)), exist_ok=True)
    shutil.copyfile(p, os.path.join(src, rel))
    with open(p, "rb") as f:
        want[rel] = hashlib.sha256(f.read()).digest()

def entries_of(archive):
    """(header offset, path) of every entry, walking the headers."""
    with open(archive, "rb") as f:
        b = f.read()
    at, out = 16, []
    while True:
        n = struct.unpack_from("<H", b, at)[0]
        if n == 0:
            return out, len(b)
        out.append((at, b[at + 80:at + 80 + n].decode("utf-8", "replace")))
        at += 80 + n + struct.unpack_from("<Q", b, at + 14)[0]

def poisson(rng, lam):
    if lam > 50:
        return max(0, int(round(rng.gauss(lam, lam ** 0.5))))
    n, acc = 0, rng.expovariate(1.0)
    while acc < lam:
        n += 1
        acc += rng.expovariate(1.0)
    return n

def flips_for(model, rng, entries, size, index):
    """The bit positions (of the whole file) a trial flips."""
    if model.startswith("ber-"):
        rate = float(model[4:])
        return [rng.randrange(size * 8) for _ in range(poisson(rng, rate * size * 8))]
    if model.startswith("header-"):
        at = rng.choice(entries)[0]
        return [at * 8 + b for b in rng.sample(range(640), int(model[7:]))]
    if model == "archive-header":
        return [index]  # every bit in turn
    raise SystemExit("unknown model " + model)

def files_back(out):
    back = wrong = 0
    for rel, digest in want.items():
        p = os.path.join(out, rel)
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                if hashlib.sha256(f.read()).digest() == digest:
                    back += 1
                else:
                    wrong += 1
    return back, wrong

def trial(args):
    tavix, archive, flips, key = args
    copy = os.path.join(work, "t%s.tavix" % key)
    out = os.path.join(work, "o%s" % key)
    shutil.copyfile(archive, copy)
    with open(copy, "r+b") as f:
        for bit in flips:
            f.seek(bit // 8)
            c = f.read(1)[0]
            f.seek(bit // 8)
            f.write(bytes([c ^ (1 << (bit % 8))]))
    os.mkdir(out)
    run = lambda *a: subprocess.run([tavix] + list(a), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
    status = run("-x", "-C", out, copy)
    back, wrong = files_back(out)
    shutil.rmtree(out)
    # --repair, then -x of what it wrote.
    run("--repair", copy)
    os.mkdir(out)
    again = run("-x", "-C", out, copy)
    repaired = again == 0 and files_back(out)[0] == len(want)
    shutil.rmtree(out)
    os.unlink(copy)
    return status, back, wrong, repaired

size_total = sum(os.path.getsize(os.path.join(src, r)) for r in want)
print("corpus: %d files of /usr/share/doc, %.1f MiB; %d trials a cell (archive header: each "
      "of its 128 bits)" % (len(want), size_total / 2**20, trials))
head = "%-15s %-6s %-6s %7s %12s %10s %9s %10s" % (
    "damage", "level", "prog", "trials", "all files", "files", "repair", "wrong@0")
print(head)
for row in models:
    model, _, e = row.partition("@")
    level = "-e " + (e or "4")
    for name, tavix in programs:
        archive = os.path.join(work, "a-%s-%s.tavix" % (name, e or "4"))
        if not os.path.exists(archive):
            subprocess.run([tavix, "-c"] + level.split() + [archive, "doc"], cwd=src, check=True,
                           stdout=subprocess.DEVNULL)
        entries, size = entries_of(archive)
        count = 128 if model == "archive-header" else trials
        rng = random.Random(sum(map(ord, row)))  # the same flips for every program
        tasks = [(tavix, archive, flips_for(model, rng, entries, size, i), "%s%d" % (name, i))
                 for i in range(count)]
        with ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(trial, tasks))
        every = sum(1 for s, b, w, r in results if b == len(want))
        files = sum(b for s, b, w, r in results)
        repaired = sum(1 for s, b, w, r in results if r)
        # 4: everything proven intact after repairs in memory, a claim of success as 0 is.
        silent = sum(1 for s, b, w, r in results if s in (0, 4) and b != len(want))
        print("%-15s %-6s %-6s %7d %11.1f%% %9.3f%% %8.1f%% %10d" % (
            model, level, name, count, 100.0 * every / count,
            100.0 * files / (count * len(want)), 100.0 * repaired / count, silent), flush=True)
PY
