#!/usr/bin/env bash
# Create time with recovery data: `tavix -c --recovery P` of this build against another build
# (PEER_BUILD, e.g. the build before the wide code) and against `par2 create -rP` of the archive
# without recovery data (par2's default block count, -t$PAR2_THREADS, default 8 like tavix's
# parity; in the first PAR2_ROUNDS rounds only, default 1: it is slow), on a 1 GiB file of random
# bytes and on the damage study's corpus (the first 400 regular files of /usr/share/doc). Rounds
# are interleaved (the machine is shared); the table gives median seconds, peak RSS, and the
# parity's own time (the run less `tavix -c` without recovery data) with the same-run ratios.
#   bash bench/recovery_create.sh PEER_BUILD [BUILD_DIR]   (ROUNDS=3 P=5 BIG_MIB=1024)
set -euo pipefail
peer=$(cd "$1" && pwd)
build=$(cd "${2:-build}" && pwd)
rounds=${ROUNDS:-3}
par2_rounds=${PAR2_ROUNDS:-1} par2_threads=${PAR2_THREADS:-8}
p=${P:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-rcreate.XXXXXX")
trap 'rm -rf "$work"' EXIT
command -v par2 >/dev/null || { echo "missing par2" >&2; exit 1; }
mkdir -p "$work/big" "$work/corpus"
head -c "$(( ${BIG_MIB:-1024} << 20 ))" /dev/urandom > "$work/big/big"
python3 - "$work/corpus" <<'PY'
import os, shutil, sys
n = 0
for root, dirs, names in os.walk("/usr/share/doc"):
    dirs.sort()
    for f in sorted(names):
        p = os.path.join(root, f)
        if os.path.isfile(p) and not os.path.islink(p) and n < 400:
            rel = os.path.relpath(p, "/usr/share")
            os.makedirs(os.path.join(sys.argv[1], os.path.dirname(rel)), exist_ok=True)
            shutil.copyfile(p, os.path.join(sys.argv[1], rel))
            n += 1
PY
# One timed run: appends "input what seconds rss_kib" to the log.
timed() {
  local input=$1 what=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
  echo "$input $what $(cat "$work/t")" >> "$work/log"
}
for r in $(seq 1 "$rounds"); do
  for input in big corpus; do
    what=$( [ $input = big ] && echo big || echo doc )
    cd "$work/$input"
    rm -f "$work"/*.tavix "$work"/*.par2
    timed $input new "$build/tavix" -c --recovery "$p" "$work/new.tavix" $what
    timed $input peer "$peer/tavix" -c --recovery "$p" "$work/peer.tavix" $what
    timed $input plain "$build/tavix" -c "$work/plain.tavix" $what
    cd "$work"
    if [ "$r" -le "$par2_rounds" ]; then
      timed $input par2 par2 create -q -q -t"$par2_threads" -r"$p" plain.par2 plain.tavix
      echo "par2size $input $(cat plain*.par2 | wc -c)" >> "$work/log"
    fi
    size_new=$(stat -c %s new.tavix) size_peer=$(stat -c %s peer.tavix)
    size_plain=$(stat -c %s plain.tavix)
    echo "sizes $input $size_plain $size_new $size_peer" >> "$work/log"
  done
done
python3 - "$work/log" "$p" <<'PY'
import statistics, sys
rows, sizes = {}, {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "sizes":
        sizes[f[1]] = list(map(int, f[2:])) + sizes.get(f[1], [0] * 4)[3:]
        continue
    if f[0] == "par2size":
        sizes.setdefault(f[1], [0] * 4)[3:] = [int(f[2])]
        continue
    rows.setdefault((f[0], f[1]), []).append((float(f[2]), int(f[3])))
p = sys.argv[2]
for inp in ("big", "corpus"):
    med = {w: statistics.median(t for t, _ in rows[(inp, w)]) for w in ("new", "peer", "plain", "par2")}
    rss = {w: max(m for _, m in rows[(inp, w)]) / 1024 for w in med}
    plain, new, peer, par2 = sizes[inp]
    print("%s: archive %.1f MiB; recovery data: this build %.2f%%, peer %.2f%%, par2 %.2f%% of it"
          % (inp, plain / 2**20, 100 * (new - plain) / plain, 100 * (peer - plain) / plain,
             100 * par2 / plain))
    for w in ("new", "peer", "plain", "par2"):
        print("  %-6s %8.2f s  %7.0f MiB RSS" % (w, med[w], rss[w]))
    pn, pp = med["new"] - med["plain"], med["peer"] - med["plain"]
    print("  -c --recovery %s: this build / peer %.2fx, / (tavix -c + par2 -r%s) %.2fx" %
          (p, med["new"] / med["peer"], p, med["new"] / (med["plain"] + med["par2"])))
    print("  the parity alone: this build %.2f s, peer %.2f s (%.2fx), par2 %.2f s (%.3fx)" %
          (pn, pp, pn / pp if pp > 0 else float("nan"), med["par2"], pn / med["par2"]))
PY
