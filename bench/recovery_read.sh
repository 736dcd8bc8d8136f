#!/usr/bin/env bash
# tavix -t, -x and -c --recovery of a tree with recovery data against another build (a build of
# main, the peer) in the same run: rounds interleave the two builds in a shuffled order, each
# timed on its own; prints per command the median seconds of each and their ratio (ours / peer),
# and the peak RSS of each. The archive is written by the peer, so both read the same bytes.
#
#   bash bench/recovery_read.sh PEER_BUILD_DIR [BUILD_DIR]
#     (MIB=256 ROUNDS=7 JOBS=4 PERCENT=5 COMMANDS="-t -x -c"; -c is -c --recovery PERCENT)
set -euo pipefail
cd "$(dirname "$0")/.."
peer=${1:?usage: recovery_read.sh PEER_BUILD_DIR [BUILD_DIR]}
build=${2:-build}
mib=${MIB:-256}
rounds=${ROUNDS:-7}
jobs=${JOBS:-4}
percent=${PERCENT:-5}
commands=${COMMANDS:-"-t -x -c"}
for b in "$peer" "$build"; do
  [[ -x "$b/tavix" ]] || { echo "missing $b/tavix (build it first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Half text (compressible), half random bytes, in files of 16 MiB.
mkdir "$work/src"
for i in $(seq 1 $((mib / 16))); do
  if ((i % 2)); then
    python3 -c "import random,sys; r=random.Random($i); w=[''.join(r.choice('abcdefghij ') for _ in range(60)) for _ in range(2000)]; sys.stdout.write(('\n'.join(r.choice(w) for _ in range(280000)))[:16<<20])" >"$work/src/f$i"
  else
    head -c $((16 << 20)) /dev/urandom >"$work/src/f$i"
  fi
done
(cd "$work" && "$(realpath "$peer")/tavix" -c -j "$jobs" --recovery "$percent" a.tavix src)
echo "archive: $(stat -c %s "$work/a.tavix") bytes, $mib MiB in $((mib / 16)) files, recovery $percent%"

python3 - "$work" "$(realpath "$peer")/tavix" "$(realpath "$build")/tavix" "$rounds" "$jobs" \
  "$percent" "$commands" <<'PY'
import os, random, shutil, statistics, subprocess, sys, time
work, peer, ours, rounds, jobs, percent = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
whats = sys.argv[7].split()
out = os.path.join(work, "out")

def command(tavix, what):
    if what == "-t":
        return [tavix, "-t", "-j", jobs, "a.tavix"]
    if what == "-x":
        return [tavix, "-x", "-j", jobs, "-C", "out", "a.tavix"]
    return [tavix, "-c", "-j", jobs, "--recovery", percent, "c.tavix", "src"]  # "-c"

def prepare(what):
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    if os.path.exists(os.path.join(work, "c.tavix")):
        os.remove(os.path.join(work, "c.tavix"))

times = {}
for r in range(rounds):
    for what in whats:
        order = [("peer", peer), ("ours", ours)]
        random.shuffle(order)
        for name, tavix in order:
            prepare(what)
            t0 = time.perf_counter()
            subprocess.run(command(tavix, what), cwd=work, check=True, stdout=subprocess.DEVNULL)
            times.setdefault((what, name), []).append(time.perf_counter() - t0)

def rss(tavix, what):
    prepare(what)
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + command(tavix, what), cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(p.stderr.strip().splitlines()[-1])

print(f"{'command':8} {'peer s':>8} {'ours s':>8} {'ratio':>6} {'peer RSS KB':>12} {'ours RSS KB':>12}")
for what in whats:
    p, o = statistics.median(times[(what, "peer")]), statistics.median(times[(what, "ours")])
    print(f"{what:8} {p:8.3f} {o:8.3f} {o / p:6.3f} {rss(peer, what):12} {rss(ours, what):12}")
PY
