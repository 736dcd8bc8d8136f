#!/usr/bin/env bash
# tavix's recovery entries against par2 at the program level, on one tree of incompressible files
# (default 16 x 4 MiB, archived with -0) at each PERCENT:
#  1. create: `tavix --add-recovery P` on the plain archive against `par2 create -r P` on it
#     (hyperfine medians), and `tavix -c --recovery P` against `tavix -c` then `par2 create`;
#     overhead of each (recovery bytes / plain archive bytes);
#  2. the same damage to both archives (ours with its recovery entries inside, par2's archive
#     beside its intact .par2 files): 15 P and 60 P random 4 KiB blocks, 15 P random 512 B
#     sectors, one burst and a cut tail of 0.8 P % of the file, at SEEDS seeds: the share of runs
#     in which `tavix -x` then gives every file byte for byte (after `tavix --repair`, after
#     `par2 repair`), and the median repair time. Ratios are ours / par2's in this run.
# par2 runs with -t$PAR2_THREADS (default 1, as bench/recovery.sh; tavix builds and rebuilds on
# one thread).
#
#   bash bench/recovery_program.sh [BUILD_DIR]   (FILES=16 FILE_MIB=4 PERCENTS="1 5" SEEDS=20 RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-16}
file_mib=${FILE_MIB:-4}
percents=${PERCENTS:-"1 5"}
seeds=${SEEDS:-20}
runs=${RUNS:-3}
export PAR2_THREADS=${PAR2_THREADS:-1}
[[ -x "$build/tavix" ]] || { echo "missing $build/tavix (build it first)" >&2; exit 1; }
command -v par2 >/dev/null || { echo "missing par2 (apt-get install par2)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "missing hyperfine" >&2; exit 1; }
tavix=$(realpath "$build/tavix")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
for i in $(seq 1 "$files"); do head -c "$((file_mib << 20))" /dev/urandom > "$work/src/f$i"; done
(cd "$work" && "$tavix" -c -0 plain.tavix src)
echo "plain archive: $(stat -c %s "$work/plain.tavix") bytes in $files files"

for p in $percents; do
  hyperfine --runs "$runs" --export-json "$work/create$p.json" \
    --prepare "cp $work/plain.tavix $work/r.tavix; rm -f $work/par/*.par2 $work/p.tavix*.par2; mkdir -p $work/par" \
    -n "ours add $p%" "$tavix --add-recovery $p $work/r.tavix" \
    -n "par2 create $p%" "par2 create -q -q -t$PAR2_THREADS -r$p -B $work $work/par/plain.tavix.par2 $work/plain.tavix" \
    -n "ours -c $p%" "cd $work && $tavix -c -0 --recovery $p r.tavix src" \
    -n "tavix -c, par2 $p%" "cd $work && $tavix -c -0 p.tavix src && par2 create -q -q -t$PAR2_THREADS -r$p p.tavix.par2 p.tavix"
done

python3 - "$work" "$tavix" "$seeds" $percents <<'PY'
import json, os, random, shutil, statistics, subprocess, sys, time
work, tavix, seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
percents = [int(p) for p in sys.argv[4:]]
src = os.path.join(work, "src")
want = {f: open(os.path.join(src, f), "rb").read() for f in os.listdir(src)}
plain = open(os.path.join(work, "plain.tavix"), "rb").read()

def damage(orig, kind, p, seed):
    b = bytearray(orig)
    size = len(b)
    g = random.Random(seed * 1000 + p)
    if kind.endswith("4 KiB blocks"):
        for _ in range(int(kind.split("P")[0]) * p):
            at = g.randrange(size // 4096) * 4096
            b[at:at + 4096] = bytes(4096)
    elif kind == "15P 512 B sectors":
        for _ in range(15 * p):
            at = g.randrange(size // 512) * 512
            b[at:at + 512] = bytes(512)
    elif kind == "burst":
        n = size * p * 8 // 1000
        at = g.randrange(size - n)
        b[at:at + n] = bytes(n)
    elif kind == "tail cut":
        del b[size - size * p * 8 // 1000:]
    return bytes(b)

def timed(cmd, cwd):
    t = time.monotonic()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode, time.monotonic() - t

def files_back(archive):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    subprocess.run([tavix, "-x", "-C", out, archive], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for f, content in want.items():
        path = os.path.join(out, "src", f)
        if not os.path.exists(path) or open(path, "rb").read() != content:
            return False
    return True

created = {}
for p in percents:
    for r in json.load(open(os.path.join(work, "create%d.json" % p)))["results"]:
        created[r["command"]] = r["median"]
kinds = ["15P 4 KiB blocks", "60P 4 KiB blocks", "15P 512 B sectors", "burst", "tail cut"]
print()
print("%-3s %-18s %8s %8s %9s %9s %7s" % ("P", "row", "ours", "par2", "ours s", "par2 s", "ratio"))
for p in percents:
    pd = os.path.join(work, "p%d" % p)
    os.makedirs(pd, exist_ok=True)
    open(os.path.join(pd, "a.tavix"), "wb").write(plain)
    subprocess.run(["par2", "create", "-q", "-q", "-t" + os.environ["PAR2_THREADS"], "-r%d" % p,
                    "a.tavix.par2", "a.tavix"], cwd=pd, check=True, stdout=subprocess.DEVNULL)
    pars = {f: open(os.path.join(pd, f), "rb").read() for f in os.listdir(pd) if f.endswith(".par2")}
    od = os.path.join(work, "o%d" % p)
    os.makedirs(od, exist_ok=True)
    shutil.copy(os.path.join(work, "plain.tavix"), os.path.join(od, "a.tavix"))
    subprocess.run([tavix, "--add-recovery", str(p), os.path.join(od, "a.tavix")], check=True)
    ours = open(os.path.join(od, "a.tavix"), "rb").read()
    par_size = sum(len(v) for v in pars.values())
    print("%-3s %-18s %7.3f%% %7.3f%%   (overhead)" % (
        p, "size", 100 * (len(ours) - len(plain)) / len(plain), 100 * par_size / len(plain)))
    for a, b, label in (("ours add %d%%", "par2 create %d%%", "add / par2 create"),
                        ("ours -c %d%%", "tavix -c, par2 %d%%", "-c / -c + par2")):
        ta, tb = created[a % p], created[b % p]
        print("%-3s %-18s %8s %8s %9.3f %9.3f %7.3f" % (p, label, "", "", ta, tb, ta / tb))
    for kind in kinds:
        ok = {"ours": 0, "par2": 0}
        times = {"ours": [], "par2": []}
        for seed in range(1, seeds + 1):
            arch = os.path.join(od, "a.tavix")
            open(arch, "wb").write(damage(ours, kind, p, seed))
            rc, t = timed([tavix, "--repair", arch], od)
            times["ours"].append(t)
            ok["ours"] += files_back(arch)
            for f in os.listdir(pd):
                os.remove(os.path.join(pd, f))
            for f, v in pars.items():
                open(os.path.join(pd, f), "wb").write(v)
            arch = os.path.join(pd, "a.tavix")
            open(arch, "wb").write(damage(plain, kind, p, seed))
            rc, t = timed(["par2", "repair", "-q", "-q", "-t" + os.environ["PAR2_THREADS"],
                           "a.tavix.par2"], pd)
            times["par2"].append(t)
            ok["par2"] += files_back(arch)
        mo, mp = statistics.median(times["ours"]), statistics.median(times["par2"])
        print("%-3s %-18s %5d/%-2d %5d/%-2d %9.3f %9.3f %7.3f" % (
            p, kind, ok["ours"], seeds, ok["par2"], seeds, mo, mp, mo / mp), flush=True)
PY
