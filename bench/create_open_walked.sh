#!/usr/bin/env bash
# The cost of opening every input relative to its directory and checking it against the walk
# (tavix -c on 100,000 files of 14 to 100 bytes, 100 directories of 1,000, stored at -0 -e 0 so
# that opening and reading dominate): against `tar -cf /dev/null` of the same tree, and against
# another build of tavix (OLD_BUILD, e.g. one without the checks) in the same interleaved run.
#
#   bash bench/create_open_walked.sh [BUILD_DIR] [OLD_BUILD_DIR]   (RUNS=10 WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
old=${2:-}
runs=${RUNS:-10}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-open.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(1)
for d in range(100):
    os.makedirs(f"{root}/d{d:03d}")
    for i in range(1000):
        with open(f"{root}/d{d:03d}/f{i:04d}", "w") as f:
            f.write("x" * r.randint(14, 100))
PY
# Interleaved rounds (one run of each command per round), medians compared: the machine is
# shared and its load drifts.
python3 - "$work" "$tavix" "${old:+$(realpath "$old/tavix")}" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
work, new, old, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cmds = {"tar -cf /dev/null": ["tar", "-cf", "/dev/null", "small"],
        "tavix -c -0 -e 0 -j 4": [new, "-c", "-0", "-e", "0", "-j", "4", "n.tavix", "small"]}
if old:
    cmds["old tavix -c -0 -e 0 -j 4"] = [old, "-c", "-0", "-e", "0", "-j", "4", "o.tavix", "small"]
times = {k: [] for k in cmds}
for r in range(runs + 2):
    for k, c in cmds.items():
        t = time.perf_counter()
        subprocess.run(c, cwd=work, check=True)
        if r >= 2:  # two warm-up rounds
            times[k].append(time.perf_counter() - t)
med = {k: statistics.median(v) for k, v in times.items()}
base = med["tar -cf /dev/null"]
for k, v in med.items():
    print(f"{k}: {v * 1e3:.0f} ms median of {runs}, {v / base:.2f} x tar")
if old:
    print(f"new / old = {med['tavix -c -0 -e 0 -j 4'] / med['old tavix -c -0 -e 0 -j 4']:.3f}")
PY
