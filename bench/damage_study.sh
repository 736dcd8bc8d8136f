#!/usr/bin/env bash
# Damage study of whole archives of real files: random bit flips over the archive, one or two
# flipped bits in one entry header, one flipped bit of the archive header; with recovery data,
# 1,000 bytes removed from or 100 inserted into the middle of the protected entries, and random
# 4 KiB blocks of them zeroed, 90% as many as the set has parity blocks (par2 beside at the same
# share: par2 create -s4096 -rP over the archive without recovery data, repaired by par2 repair
# and then read by this tavix; its blocks zeroed 90% as many as its recovery blocks). Each trial damages a
# copy, runs `tavix -x` and compares every file with its original; the table gives the share of
# trials with every file back, the share of files back, the share of trials whose `--repair`
# writes an archive that gives every file back with status 0, and the trials where `-x` ended with
# status 0 or 4 (intact after repairs) although a file was missing or wrong (which must stay 0).
# BASE=another tavix binary runs the same trials (same seeds) beside, for a before/after table.
# Usage: bench/damage_study.sh [BUILD_DIR]   (TRIALS=N a cell, default 20; FILES=N regular files
# of /usr/share/doc, default 400; JOBS=N trials at once, default 4; BASE=path of a tavix binary;
# MODELS="ber-1e-6 ber-1e-5 header-1 header-2 archive-header ber-1e-4@6 remove-1000@r5
# insert-100@r5 zero-90@r1 zero-90@r5 zero-90@r10" picks the rows, @L giving the
# error-correction level (4 by default), @rP recovery data of P percent; PAR2=0 leaves par2 out,
# PAR2_TRIALS=N its trials a cell, default 5: its repair of 4 KiB blocks takes about 15 s)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-study.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TAVIX="$build/tavix" WORK="$work" TRIALS="${TRIALS:-20}" FILES="${FILES:-400}"
export JOBS="${JOBS:-4}" BASE="${BASE:-}" PAR2="${PAR2:-1}" PAR2_TRIALS="${PAR2_TRIALS:-5}"
export MODELS="${MODELS:-ber-1e-6 ber-1e-5 header-1 header-2 archive-header ber-1e-4@6 remove-1000@r5 insert-100@r5 zero-90@r1 zero-90@r5 zero-90@r10}"
python3 - <<'PY'
import hashlib, os, random, re, shutil, struct, subprocess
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

def protected_range(entries, size):
    """(start, end) of the entries the recovery data covers (it starts on a 4 KiB boundary),
    else the whole file in 4 KiB blocks (par2's, from its start)."""
    paths = [p for _, p in entries]
    if ".tavix-recovery/0" in paths and ".tavix-recovery/1" in paths:
        return entries[1][0], entries[-1][0]
    return 0, size - size % 4096

def damage_for(model, rng, entries, size, index, parity):
    """What a trial does to the file: ("flips", bits), ("zero", [(at, n)]), ("remove", at, n),
    ("insert", at, bytes)."""
    start, end = protected_range(entries, size)
    if model.startswith("remove-") or model.startswith("insert-"):
        n = int(model.split("-")[1])
        at = start + (end - start) // 2 + rng.randrange(20000) - 10000
        if model.startswith("remove-"):
            return ("remove", at, n)
        return ("insert", at, bytes(rng.randrange(256) for _ in range(n)))
    if model.startswith("zero-"):
        count = int(parity * int(model[5:]) / 100)
        blocks = rng.sample(range((end - start) // 4096), count)
        return ("zero", [(start + b * 4096, 4096) for b in blocks])
    return ("flips", flips_for(model, rng, entries, size, index))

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

def apply(damage, path):
    with open(path, "rb") as f:
        b = bytearray(f.read())
    kind = damage[0]
    if kind == "flips":
        for bit in damage[1]:
            b[bit // 8] ^= 1 << (bit % 8)
    elif kind == "zero":
        for at, n in damage[1]:
            b[at:at + n] = bytes(n)
    elif kind == "remove":
        del b[damage[1]:damage[1] + damage[2]]
    elif kind == "insert":
        b[damage[1]:damage[1]] = damage[2]
    with open(path, "wb") as f:
        f.write(b)

quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def trial(args):
    tavix, archive, damage, key, par2 = args
    tdir = os.path.join(work, "t%s" % key)
    os.mkdir(tdir)
    copy = os.path.join(tdir, "a.tavix")
    out = os.path.join(tdir, "out")
    shutil.copyfile(archive, copy)
    apply(damage, copy)
    run = lambda *a: subprocess.run([tavix] + list(a), **quiet).returncode
    if par2:
        # par2's own repair stands for -x's rebuild and for --repair: then this tavix reads.
        for f in os.listdir(par2):
            shutil.copyfile(os.path.join(par2, f), os.path.join(tdir, f))
        subprocess.run(["par2", "repair", "-q", "-q", "a.par2"], cwd=tdir, **quiet)
        os.mkdir(out)
        status = run("-x", "-C", out, copy)
        back, wrong = files_back(out)
        shutil.rmtree(tdir)
        return status, back, wrong, status == 0 and back == len(want)
    os.mkdir(out)
    status = run("-x", "-C", out, copy)
    back, wrong = files_back(out)
    shutil.rmtree(out)
    # --repair, then -x of what it wrote.
    run("--repair", copy)
    os.mkdir(out)
    again = run("-x", "-C", out, copy)
    repaired = again == 0 and files_back(out)[0] == len(want)
    shutil.rmtree(tdir)
    return status, back, wrong, repaired

def parity_blocks(tavix, archive):
    """The parity blocks of the archive's recovery data, from its listing."""
    line = subprocess.run([tavix, "-l", archive], capture_output=True, text=True).stdout
    m = re.search(r"can rebuild up to (\d+) damaged (\d+)-byte blocks", line)
    if m:
        assert m.group(2) == "4096", "the study zeroes 4 KiB blocks: " + line
        return int(m.group(1))
    m = re.search(r"can rebuild up to (\d+) KiB .* in damaged 4096-byte blocks", line)
    return int(m.group(1)) // 4 if m else 0

size_total = sum(os.path.getsize(os.path.join(src, r)) for r in want)
print("corpus: %d files of /usr/share/doc, %.1f MiB; %d trials a cell (archive header: each "
      "of its 128 bits)" % (len(want), size_total / 2**20, trials))
head = "%-22s %-6s %-6s %7s %12s %10s %9s %10s" % (
    "damage", "level", "prog", "trials", "all files", "files", "repair", "wrong@0")
print(head)
for row in models:
    model, _, opt = row.partition("@")
    e, share = (opt, "") if not opt.startswith("r") else ("", opt[1:])
    level = "-e " + (e or "4")
    runs = list(programs)
    if share and os.environ["PAR2"] == "1":
        runs.append(("par2", programs[0][1]))
    for name, tavix in runs:
        key = "%s-%s-%s" % (name, e or "4", share or "0")
        archive = os.path.join(work, "a-%s.tavix" % key)
        par2 = None
        if not os.path.exists(archive):
            rec = ["--recovery", share] if share and name != "par2" else []
            subprocess.run([tavix, "-c"] + level.split() + rec + [archive, "doc"], cwd=src,
                           check=True, stdout=subprocess.DEVNULL)
        if name == "par2":
            par2 = os.path.join(work, "p-" + key)
            if not os.path.exists(par2):
                os.mkdir(par2)
                shutil.copyfile(archive, os.path.join(par2, "a.tavix"))
                subprocess.run(["par2", "create", "-q", "-q", "-n1", "-s4096", "-r" + share,
                                "a.par2", "a.tavix"], cwd=par2, check=True, **quiet)
                os.unlink(os.path.join(par2, "a.tavix"))
            vol = [f for f in os.listdir(par2) if ".vol" in f][0]
            parity = int(re.search(r"\+(\d+)\.par2$", vol).group(1))
        else:
            parity = parity_blocks(tavix, archive) if share else 0
        entries, size = entries_of(archive)
        count = 128 if model == "archive-header" else trials
        if name == "par2":
            count = min(count, int(os.environ["PAR2_TRIALS"]))
        rng = random.Random(sum(map(ord, row)))  # the same damage for every program
        tasks = [(tavix, archive, damage_for(model, rng, entries, size, i, parity),
                  "%s%d" % (key, i), par2) for i in range(count)]
        with ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(trial, tasks))
        every = sum(1 for s, b, w, r in results if b == len(want))
        files = sum(b for s, b, w, r in results)
        repaired = sum(1 for s, b, w, r in results if r)
        # 4: everything proven intact after repairs in memory, a claim of success as 0 is.
        silent = sum(1 for s, b, w, r in results if s in (0, 4) and b != len(want))
        shown = model + (" r" + share if share else "")
        if model.startswith("zero-"):
            shown += " %d/%d" % (int(parity * int(model[5:]) / 100), parity)
        print("%-22s %-6s %-6s %7d %11.1f%% %9.3f%% %8.1f%% %10d" % (
            shown, level, name, count, 100.0 * every / count,
            100.0 * files / (count * len(want)), 100.0 * repaired / count, silent), flush=True)
PY
