#!/usr/bin/env bash
# The readers, beside bench/memory_entries.sh (the writers): peak memory (RSS, /usr/bin/time)
# and time of tavix over many tiny files, against a peer build of tavix in the same run (rounds
# interleaved) and tar: trees of N files of 14-100 bytes (1,000
# files a directory), archived once by this build; then per N and round, for each build:
#   -l, -t, -x (into an empty directory), --repair of the intact archive (nothing to repair)
#   and --repair of a copy with one flipped bit (an entry restored, the archive written again),
# and tar -t and -x of the same tree. Prints one line per measurement and then, per N and
# command, the medians and the ratio this / peer; -x also per entry (us).
#
# Extracted trees are removed in the background once an N is done (removing a million files
# takes minutes on a busy disk); KEEP=DIR works in DIR and keeps its archives for the next run.
#
#   bash bench/memory_readers.sh BUILD_DIR PEER_BUILD_DIR   (NS="1000 100000 1000000" ROUNDS=2
#                                                            WORK=/tmp JOBS=8 KEEP=DIR to change)
set -euo pipefail
cd "$(dirname "$0")/.."
this=$(realpath "${1:-build}/tavix")
peer=$(realpath "${2:?peer build directory}/tavix")
ns=${NS:-1000 100000 1000000}
rounds=${ROUNDS:-2}
jobs=${JOBS:-8}
if [[ -n "${KEEP:-}" ]]; then
  work=$KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d "${WORK:-/tmp}/tavix-mem.XXXXXX")
  trap 'rm -rf "$work" &' EXIT
fi
results="$work/results"
: > "$results"
# A fresh empty directory to extract into.
fresh_dir() { mktemp -d "$work/x.XXXXXX"; }

# measure LABEL N CMD...: one line "LABEL N KiB seconds" (the command's status ignored: --repair
# of a damaged archive exits 3 or 4 by design).
measure() {
  local label=$1 n=$2
  shift 2
  /usr/bin/time -f "%M %e" -o "$work/time" "$@" > /dev/null 2> "$work/err" || true
  local line
  line="$label $n $(cat "$work/time" | tail -1)"
  echo "$line" | tee -a "$results"
}

for n in $ns; do
  tree="$work/t$n"
  if [[ ! -f "$work/a$n.tavix" || ! -f "$work/a$n.tar" ]]; then
  python3 bench/small_files.py "$tree" "$n"
  (cd "$work" && "$this" -c -j "$jobs" "a$n.tavix" "t$n" && tar -cf "a$n.tar" "t$n")
  rm -rf "$tree"
  fi
  # One flipped bit in the middle of the archive: inside an entry's stored bytes, which its
  # error correction repairs (or a header, which the salvage reader mends).
  cp "$work/a$n.tavix" "$work/d$n.tavix"
  size=$(stat -c %s "$work/d$n.tavix")
  python3 - "$work/d$n.tavix" "$((size / 2))" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0x10]))
PY
  for ((round = 1; round <= rounds; round++)); do
    for build in this peer; do
      bin=$this
      [[ $build == peer ]] && bin=$peer
      measure "$build:-l" "$n" "$bin" -l "$work/a$n.tavix"
      measure "$build:-t" "$n" "$bin" -t -j "$jobs" "$work/a$n.tavix"
      measure "$build:-x" "$n" "$bin" -x -j "$jobs" -C "$(fresh_dir)" "$work/a$n.tavix"
      measure "$build:--repair(intact)" "$n" "$bin" --repair -j "$jobs" "$work/a$n.tavix"
      cp "$work/d$n.tavix" "$work/r.tavix"
      measure "$build:--repair(one-bit)" "$n" "$bin" --repair -j "$jobs" "$work/r.tavix"
      rm -f "$work/r.tavix"
    done
    measure "tar:tar-t" "$n" tar -tf "$work/a$n.tar"
    measure "tar:tar-x" "$n" tar -xf "$work/a$n.tar" -C "$(fresh_dir)"
  done
  mkdir "$work/trash.$n"
  mv "$work"/x.* "$work/trash.$n/"
  rm -rf "$work/trash.$n" &
  rm -f "$work/d$n.tavix"
  [[ -n "${KEEP:-}" ]] || rm -f "$work/a$n.tavix" "$work/a$n.tar"
done

echo
echo "medians: command N | this KiB, s | peer KiB, s | ratio RSS, time | -x us/entry this, peer"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, n, kib, sec = line.split()
    who, cmd = label.split(":", 1)
    rows.setdefault((cmd, int(n), who), []).append((int(kib), float(sec)))
def med(key):
    v = rows.get(key)
    if not v:
        return None
    return statistics.median(k for k, _ in v), statistics.median(s for _, s in v)
for cmd, n in sorted({(c, n) for c, n, _ in rows}, key=lambda k: (k[1], k[0])):
    t, p, tar = med((cmd, n, "this")), med((cmd, n, "peer")), med((cmd, n, "tar"))
    if tar:
        print(f"tar {cmd:<18} {n:>8} | {tar[0]:>8.0f} KiB {tar[1]:7.2f} s")
        continue
    line = f"{cmd:<22} {n:>8} | {t[0]:>8.0f} KiB {t[1]:7.2f} s | {p[0]:>8.0f} KiB {p[1]:7.2f} s"
    line += f" | {t[0] / p[0]:5.3f} {t[1] / max(p[1], 1e-3):5.3f}"
    if cmd == "-x":
        line += f" | {t[1] / n * 1e6:6.1f} {p[1] / n * 1e6:6.1f} us"
    print(line)
PY
