#!/usr/bin/env bash
# Recovery data against par2 on one archive of incompressible entries (default 256 MiB):
#  1. overhead (recovery bytes / archive bytes) and create time (hyperfine) at each PERCENT,
#     for recovery_tool create and par2 create -r P;
#  2. the same damage to both (15 P and 60 P random 4 KiB blocks, 15 P random 512 B sectors,
#     one burst and a cut tail of 0.8 P % of the archive) at SEEDS seeds: share of runs restored
#     byte for byte, median repair wall time and peak RSS (/usr/bin/time). Ratios are ours /
#     par2's from this run.
# par2 runs with -t$PAR2_THREADS (default 1: on a shared, busy machine its thread pool was
# far slower than one thread).
#
#   bash bench/recovery.sh [BUILD_DIR]   (SIZE_MIB=256 PERCENTS="1 5" SEEDS=3 RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${SIZE_MIB:-256}
percents=${PERCENTS:-"1 5"}
seeds=${SEEDS:-3}
runs=${RUNS:-3}
export PAR2_THREADS=${PAR2_THREADS:-1}
for bin in tavix recovery_tool; do
  [[ -x "$build/$bin" ]] || { echo "missing $build/$bin (build it first)" >&2; exit 1; }
done
command -v par2 >/dev/null || { echo "missing par2 (apt-get install par2)" >&2; exit 1; }
tavix=$(realpath "$build/tavix")
tool=$(realpath "$build/recovery_tool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
for i in $(seq 1 16); do head -c "$((size_mib * 65536))" /dev/urandom > "$work/src/f$i"; done
(cd "$work" && "$tavix" -c -0 a.tavix src)
rm -rf "$work/src"
echo "archive: $(stat -c %s "$work/a.tavix") bytes"

for p in $percents; do
  mkdir -p "$work/ours$p" "$work/par$p"
  hyperfine --runs "$runs" --export-json "$work/create$p.json" \
    --prepare "rm -f $work/par$p/*.par2" \
    -n "ours $p%" "$tool create $work/a.tavix $p $work/ours$p/a.rec" \
    -n "par2 $p%" "cd $work && par2 create -q -q -t$PAR2_THREADS -r$p -B $work par$p/a.tavix.par2 a.tavix"
  rm -f "$work/par$p"/*.par2
  /usr/bin/time -f "max RSS, ours create $p%%: %M KiB" \
    "$tool" create "$work/a.tavix" "$p" "$work/ours$p/a.rec" >/dev/null
  (cd "$work" && /usr/bin/time -f "max RSS, par2 create $p%%: %M KiB" \
    par2 create -q -q -t$PAR2_THREADS -r$p -B "$work" "par$p/a.tavix.par2" a.tavix)
done

python3 - "$work" "$tool" "$seeds" $percents <<'PY'
import json, os, random, shutil, statistics, subprocess, sys, time
work, tool, seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
percents = [int(p) for p in sys.argv[4:]]
arch = os.path.join(work, "a.tavix")
orig = open(arch, "rb").read()
size = len(orig)

def damage(kind, p, seed):
    b = bytearray(orig)
    g = random.Random(seed * 1000 + p)
    if kind == "15P 4 KiB blocks":
        for _ in range(15 * p):
            at = g.randrange(size // 4096) * 4096
            b[at:at + 4096] = bytes(4096)
    elif kind == "60P 4 KiB blocks":
        for _ in range(60 * p):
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

rss_file = os.path.join(work, "rss")
def run(cmd, cwd):
    t = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.monotonic() - t
    rss.append(int(open(rss_file).read().split()[-1]) / 1024)
    return r.returncode, t

kinds = ["15P 4 KiB blocks", "60P 4 KiB blocks", "15P 512 B sectors", "burst", "tail cut"]
created = {}
for p in percents:
    for r in json.load(open(os.path.join(work, "create%d.json" % p)))["results"]:
        created[r["command"]] = r["median"]
print()
print("%-4s %-18s %8s %8s %10s %10s %7s %9s %9s" % (
    "P", "row", "ours ok", "par2 ok", "ours s", "par2 s", "ratio", "ours MiB", "par2 MiB"))
for p in percents:
    ours_dir, par_dir = os.path.join(work, "ours%d" % p), os.path.join(work, "par%d" % p)
    ours_size = os.path.getsize(os.path.join(ours_dir, "a.rec"))
    par_size = sum(os.path.getsize(os.path.join(par_dir, f)) for f in os.listdir(par_dir)
                   if f.endswith(".par2"))
    print("%-4s %-18s %7.3f%% %7.3f%% %10.3f %10.3f %7.3f   (overhead; create time)"
          % (p, "create", 100 * ours_size / size, 100 * par_size / size, created["ours %d%%" % p],
             created["par2 %d%%" % p], created["ours %d%%" % p] / created["par2 %d%%" % p]))
    for kind in kinds:
        ok = {"ours": 0, "par2": 0}
        times = {"ours": [], "par2": []}
        peak = {"ours": 0, "par2": 0}
        for seed in range(1, seeds + 1):
            damaged = damage(kind, p, seed)
            # Ours: the packets lie beside the archive, as they will inside recovery entries.
            open(arch, "wb").write(damaged)
            rss = []
            rc, t = run([tool, "repair", arch, os.path.join(ours_dir, "a.rec")], work)
            times["ours"].append(t)
            peak["ours"] = max(peak["ours"], rss[0])
            ok["ours"] += rc == 0 and open(arch, "rb").read() == orig
            open(arch, "wb").write(damaged)
            for f in os.listdir(par_dir):
                shutil.copy(os.path.join(par_dir, f), work)
            rc, t = run(["par2", "repair", "-q", "-q", "-t" + os.environ["PAR2_THREADS"], "a.tavix.par2"], work)
            times["par2"].append(t)
            peak["par2"] = max(peak["par2"], rss[1])
            ok["par2"] += rc == 0 and open(arch, "rb").read() == orig
            for f in os.listdir(work):
                if f.endswith(".par2") or f.startswith("a.tavix."):
                    os.remove(os.path.join(work, f))
        mo, mp = statistics.median(times["ours"]), statistics.median(times["par2"])
        print("%-4s %-18s %5d/%-2d %5d/%-2d %10.3f %10.3f %7.3f %9.1f %9.1f" % (
            p, kind, ok["ours"], seeds, ok["par2"], seeds, mo, mp, mo / mp, peak["ours"],
            peak["par2"]))
    open(arch, "wb").write(orig)
PY
