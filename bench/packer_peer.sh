#!/usr/bin/env bash
# tavix -c and a mount's commit of the same inputs, this build against a peer build (another
# checkout's, such as main's), in interleaved rounds: each round times ours and the peer's
# `-c`, then ours and the peer's commit (`tavix_mount -u` of a mount of an empty archive the
# tree was copied into, the copy untimed), the order within a pair alternating by round. The
# inputs: FILES small text files (runs of entries) and one BIG_MIB text file (slices).
# Prints the medians and the median of the rounds' ratios (ours / peer).
#
#   bash bench/packer_peer.sh BUILD_DIR PEER_BUILD_DIR   (ROUNDS=5 JOBS=8 FILES=4000 BIG_MIB=256
#                                                         LEVEL=-6 WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
ours=$(realpath "${1:?build dir}")
peer=$(realpath "${2:?peer build dir}")
rounds=${ROUNDS:-5} jobs=${JOBS:-8} files=${FILES:-4000} big=${BIG_MIB:-256} level=${LEVEL:--6}
work=$(mktemp -d "${WORK:-/tmp}/tavix-packer.XXXXXX")
mp="$work/mnt"
cleanup() {
  mountpoint -q "$mp" && "$ours/tavix_mount" -u "$mp" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tree" "$mp" "$work/empty"

python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
for i in range(files):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(2000, 24000)
    text, size = [], 0
    while size < n:
        w = rng.choice(words)
        text.append(w)
        size += len(w) + 1
    with open(os.path.join(d, f"f{i:05d}.txt"), "w") as out:
        out.write(" ".join(text))
PY
tar -cf - /usr/share 2>/dev/null | head -c "$((big << 20))" > "$work/tree/big.dat" || true
(cd "$work/empty" && "$ours/tavix" -c --no-attributes "$work/empty.tavix" . >/dev/null)
echo "inputs: $files files and $big MiB, $(du -sm "$work/tree" | cut -f1) MiB; $level -j $jobs; $rounds rounds"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
create() {  # BUILD OUT
  rm -f "$2"
  seconds "$1/tavix" -c "$level" -j "$jobs" -C "$work" "$2" tree
}
commit() {  # BUILD OUT
  cp "$work/empty.tavix" "$2"
  "$1/tavix_mount" "-j$jobs" "$level" "$2" "$mp"
  cp -r "$work/tree/." "$mp/"
  seconds "$1/tavix_mount" -u "$mp"
}
: > "$work/c_ours"; : > "$work/c_peer"; : > "$work/m_ours"; : > "$work/m_peer"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    create "$ours" "$work/a.tavix" >> "$work/c_ours"; create "$peer" "$work/b.tavix" >> "$work/c_peer"
    commit "$ours" "$work/ma.tavix" >> "$work/m_ours"; commit "$peer" "$work/mb.tavix" >> "$work/m_peer"
  else
    create "$peer" "$work/b.tavix" >> "$work/c_peer"; create "$ours" "$work/a.tavix" >> "$work/c_ours"
    commit "$peer" "$work/mb.tavix" >> "$work/m_peer"; commit "$ours" "$work/ma.tavix" >> "$work/m_ours"
  fi
  cmp -s "$work/a.tavix" "$work/b.tavix" || echo "round $r: the -c archives differ" >&2
  echo "round $r: -c ours $(tail -1 "$work/c_ours") s, peer $(tail -1 "$work/c_peer") s;" \
    "commit ours $(tail -1 "$work/m_ours") s, peer $(tail -1 "$work/m_peer") s"
done
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { paste "$1" "$2" | awk '{printf "%.3f\n", $1 / $2}' | median; }
echo "median: -c ours $(median < "$work/c_ours") s, peer $(median < "$work/c_peer") s;" \
  "commit ours $(median < "$work/m_ours") s, peer $(median < "$work/m_peer") s"
echo "median of the rounds' ratios (ours / peer): -c $(ratio "$work/c_ours" "$work/c_peer")," \
  "commit $(ratio "$work/m_ours" "$work/m_peer")"
