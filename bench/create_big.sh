#!/usr/bin/env bash
# tavix -c on one large file: -6 -j 8 against -j 1 and against plzip -6 -n 8 (hyperfine, one
# run each by default), and -0 -e 4 -j 1 throughput, to the disk and to /dev/shm (where the
# final fsync costs nothing), beside dd with fsync of the same bytes (what the disk allows). The file is the start of a tar of /usr/share and /usr/lib.
#
#   bash bench/create_big.sh [BUILD_DIR] [six|zero]...   (SIZE_MIB=1024 RUNS=1 WORK=/tmp to change)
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

echo '{"results": []}' > "$work/six.json"
echo '{"results": []}' > "$work/zero.json"
[[ $parts != *six* ]] || hyperfine --runs "$runs" --export-json "$work/six.json" \
  -n "tavix -c -6 -j 1" "$tavix -c -6 -j 1 $work/a1.tavix $work/big" \
  -n "tavix -c -6 -j 8" "$tavix -c -6 -j 8 $work/a8.tavix $work/big" \
  -n "plzip -6 -n 8" "plzip -6 -n 8 -c $work/big > $work/big.lz"
[[ $parts != *six* ]] || cmp "$work/a1.tavix" "$work/a8.tavix"

[[ $parts != *zero* ]] || hyperfine --runs 3 --export-json "$work/zero.json" \
  -n "tavix -c -0 -e 4 -j 1 (disk)" "$tavix -c -0 -e 4 -j 1 $work/z.tavix $work/big" \
  -n "tavix -c -0 -e 4 -j 1 (shm)" "$tavix -c -0 -e 4 -j 1 /dev/shm/tavix-big-$$.tavix $work/big" \
  -n "dd conv=fsync (disk)" "dd if=$work/big of=$work/dd.bin bs=1M conv=fsync status=none" \
  -n "dd (shm)" "dd if=$work/big of=/dev/shm/tavix-big-$$.dd bs=1M status=none"

[[ $parts != *six* ]] || ls -l "$work"/a8.tavix "$work"/big.lz | awk '{print $5, $9}'
python3 - "$work/six.json" "$work/zero.json" "$size_mib" <<'PY'
import json, sys
t = {}
for path in sys.argv[1:3]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = r["median"]
mib = int(sys.argv[3])
if "plzip -6 -n 8" in t:
    print(f"-6: -j 1 / -j 8 = {t['tavix -c -6 -j 1'] / t['tavix -c -6 -j 8']:.2f}x (want >= 6)")
    print(f"-6 -j 8 / plzip -6 -n 8 = {t['tavix -c -6 -j 8'] / t['plzip -6 -n 8']:.2f} (want <= 1.15)")
if "dd conv=fsync (disk)" not in t:
    sys.exit(0)
for k in ("disk", "shm"):
    s = t[f"tavix -c -0 -e 4 -j 1 ({k})"]
    print(f"-0 -e 4 -j 1 ({k}): {mib * 1048576 / s / 1e6:.0f} MB/s (want >= 500)")
d = t["dd conv=fsync (disk)"]
print(f"dd conv=fsync of the same file (disk): {mib * 1048576 / d / 1e6:.0f} MB/s: "
      f"tavix -0 -e 4 -j 1 (disk) / dd = {t['tavix -c -0 -e 4 -j 1 (disk)'] / d:.2f}")
d = t["dd (shm)"]
print(f"dd of the same file (shm): {mib * 1048576 / d / 1e6:.0f} MB/s: "
      f"tavix -0 -e 4 -j 1 (shm) / dd = {t['tavix -c -0 -e 4 -j 1 (shm)'] / d:.2f}")
PY
