#!/usr/bin/env bash
# tavix -c on one large file: -6 -j 8 against -j 1 and against plzip -6 -n 8 (hyperfine, one
# run each by default), and -0 -e 4 -j 1 throughput, to the disk and to /dev/shm (where the
# final fsync costs nothing), each run beside dd of the same bytes (with fsync on the disk: what
# it allows). The file is the start of a tar of /usr/share and /usr/lib.
#
#   bash bench/create_big.sh [BUILD_DIR] [six|zero]...   (SIZE_MIB=1024 RUNS=1 ROUNDS=5 WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
parts=${*:-six zero}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-1}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-big.XXXXXX")
trap 'rm -rf "$work" /dev/shm/tavix-big-$$.tavix /dev/shm/tavix-big-$$.dd' EXIT

tar -cf - /usr/share /usr/lib 2>/dev/null | head -c "$((size_mib << 20))" > "$work/big" || true
[[ $(stat -c %s "$work/big") -eq $((size_mib << 20)) ]] || { echo "corpus too small" >&2; exit 1; }

[[ $parts != *six* ]] || hyperfine --runs "$runs" --export-json "$work/six.json" \
  -n "tavix -c -6 -j 1" "$tavix -c -6 -j 1 -C $work $work/a1.tavix big" \
  -n "tavix -c -6 -j 8" "$tavix -c -6 -j 8 -C $work $work/a8.tavix big" \
  -n "plzip -6 -n 8" "plzip -6 -n 8 -c $work/big > $work/big.lz"
[[ $parts != *six* ]] || cmp "$work/a1.tavix" "$work/a8.tavix"

# -0 -e 4 -j 1 in rounds, each beside dd of the same bytes to the same place right after it, so
# that each ratio compares runs seconds apart (the disk is shared and its rate drifts).
if [[ $parts == *zero* ]]; then
  shm=/dev/shm/tavix-big-$$
  at() { date +%s.%N; }
  for _ in $(seq "${ROUNDS:-5}"); do
    t0=$(at); "$tavix" -c -0 -e 4 -j 1 -C "$work" "$work/z.tavix" big
    t1=$(at); dd if="$work/big" of="$work/dd.bin" bs=1M conv=fsync status=none
    t2=$(at); "$tavix" -c -0 -e 4 -j 1 -C "$work" "$shm.tavix" big
    t3=$(at); dd if="$work/big" of="$shm.dd" bs=1M status=none
    t4=$(at); rm -f "$work/z.tavix" "$work/dd.bin" "$shm.tavix" "$shm.dd"
    echo "$t0 $t1 $t2 $t3 $t4" >> "$work/rounds.txt"
  done
fi

[[ $parts != *six* ]] || ls -l "$work"/a8.tavix "$work"/big.lz | awk '{print $5, $9}'
[[ $parts != *six* ]] || python3 - "$work/six.json" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"-6: -j 1 / -j 8 = {t['tavix -c -6 -j 1'] / t['tavix -c -6 -j 8']:.2f}x (want >= 6)")
print(f"-6 -j 8 / plzip -6 -n 8 = {t['tavix -c -6 -j 8'] / t['plzip -6 -n 8']:.2f} (want <= 1.15)")
PY
[[ $parts != *zero* ]] || python3 - "$work/rounds.txt" "$size_mib" <<'PY'
import statistics, sys
rounds = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
mb = int(sys.argv[2]) * 1048576 / 1e6
for name, i in (("disk", 0), ("shm", 2)):
    tav = [r[i + 1] - r[i] for r in rounds]
    dd = [r[i + 2] - r[i + 1] for r in rounds]
    ratio = statistics.median(d / t for t, d in zip(tav, dd))
    print(f"-0 -e 4 -j 1 ({name}): {mb / statistics.median(tav):.0f} MB/s (want >= 500); "
          f"dd{' conv=fsync' if i == 0 else ''} of the same file: "
          f"{mb / statistics.median(dd):.0f} MB/s; "
          f"tavix rate / dd rate, median of {len(rounds)} rounds = {ratio:.2f}")
PY
