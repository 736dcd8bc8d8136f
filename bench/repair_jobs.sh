#!/usr/bin/env bash
# tavix --repair of an archive of many damaged entries on 1, 2, 4 and 8 workers, in the same run:
# each entry has a few wrong bits in every codeword (normal decoding, the blob re-encoded) and
# every fourth one t + 1 in one codeword (deep repair); each run starts from the same damaged copy.
#
#   bash bench/repair_jobs.sh [BUILD_DIR]   (COUNT=128 files of ENTRY=131072 bytes of text,
#                                            tavix -c -6 -e 3, t = 4)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-128}
entry=${ENTRY:-131072}
tavix=$(realpath "$build/tavix")
[[ -x "$tavix" ]] || { echo "missing $tavix (build it first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/d"
python3 - "$work/src/d" "$count" "$entry" <<'PY'
import random, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = random.Random(7)
words = [bytes(r.choice(b"abcdefghij") for _ in range(r.randrange(2, 9))) for _ in range(4000)]
for i in range(n):
    out = bytearray()
    while len(out) < size:
        out += r.choice(words) + b" "
    open(f"{d}/f{i:05d}", "wb").write(out[:size])
PY
(cd "$work/src" && "$tavix" -c -6 -e 3 "$work/clean.tavix" d)
rm -rf "$work/src"
# Damage: walk the entries (80-byte headers), flip bits codeword by codeword.
python3 - "$work/clean.tavix" "$work/damaged.tavix" <<'PY'
import random, struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
r = random.Random(11)
at, n = 16, 0
# The code table: ids by field degree m = 7.. and strength t = 1, 2, 4, 8, 16, 32 where
# 8 m t <= 2^m - 1; parity bits m t, data bytes (2^m - 1 - m t) / 8.
table, cid = {}, 1
for m in range(7, 23):
    for t in (1, 2, 4, 8, 16, 32):
        if 8 * m * t <= 2**m - 1:
            table[cid] = (m, t)
            cid += 1
def code(cid):
    m, t = table[cid]
    return (2**m - 1 - m * t) // 8, m * t, t
while True:
    plen = struct.unpack_from("<H", b, at)[0]
    if plen == 0: break
    flags, cid = b[at + 4], b[at + 3] + 256 * b[at + 5]
    stored, blob = struct.unpack_from("<Q", b, at + 14)[0], struct.unpack_from("<Q", b, at + 22)[0]
    s = at + 80 + plen
    if flags & 4 and blob:
        k, par, t = code(cid)
        L = (par + 7) // 8
        words = (blob + k - 1) // k
        for j in range(words):
            ln = min(k, blob - j * k)
            count = t + 1 if (n % 4 == 0 and j == 0) else r.randrange(1, t)
            for bit in r.sample(range(ln * 8 + par), count):
                b[s + j * (k + L) + bit // 8] ^= 0x80 >> (bit % 8)
        n += 1
    at = s + stored
open(sys.argv[2], "wb").write(b)
PY
ls -l "$work/clean.tavix"
cp "$work/damaged.tavix" "$work/a.tavix"
"$tavix" --repair --deep-repair 30 -j 1 "$work/a.tavix" | tail -1
cmp "$work/a.tavix" "$work/clean.tavix" && echo "repaired archive equals the clean one"

cmds=()
for j in 1 2 4 8; do
  cmds+=(-n "repair -j $j" "$tavix --repair --deep-repair 30 -j $j $work/a.tavix")
done
hyperfine --warmup 1 --runs 5 --prepare "cp $work/damaged.tavix $work/a.tavix" \
  --export-json "$work/r.json" "${cmds[@]}" >/dev/null
python3 - "$work/r.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
base = res[0]["median"]
for r in res:
    print(f"{r['command']:>16}: median {r['median']:.3f} s, {base / r['median']:.2f}x of -j 1")
PY
