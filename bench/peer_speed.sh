#!/usr/bin/env bash
# tavix -c, -t and -x of this build against a peer build (an earlier commit built elsewhere), in
# interleaved rounds: each round runs every command once with each build, in alternating order,
# and the median over the rounds of the per-round ratio (this / peer) is printed. Inputs: 100,000
# files of 14 to 100 bytes, and a real tree (/usr/share/doc and /usr/include). Each build
# extracts and checks the archive it wrote.
#
#   bash bench/peer_speed.sh BUILD_DIR PEER_BUILD_DIR   (ROUNDS=5 JOBS=8 WORK=/tmp to change)
set -euo pipefail
cd "$(dirname "$0")/.."
this=$(realpath "${1:?usage: peer_speed.sh BUILD_DIR PEER_BUILD_DIR}/tavix")
peer=$(realpath "${2:?usage: peer_speed.sh BUILD_DIR PEER_BUILD_DIR}/tavix")
rounds=${ROUNDS:-5}
jobs=${JOBS:-8}
work=$(mktemp -d "${WORK:-/tmp}/tavix-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/in/small" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(1)
words = "the of and to in archive entry data file block parity code level".split()
for d in range(100):
    os.makedirs(f"{root}/d{d:03d}")
    for i in range(1000):
        n = r.randint(14, 100)
        s = ""
        while len(s) < n:
            s += r.choice(words) + " "
        with open(f"{root}/d{d:03d}/f{i:04d}", "w") as f:
            f.write(s[:n])
PY
mkdir -p "$work/in/tree"
cp -a /usr/share/doc /usr/include "$work/in/tree/" 2>/dev/null || true

# One timed run: prints the wall seconds of the command.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# The per-round ratios of one command, given as a function of (binary, archive, out dir).
declare -A ratios
run_round() {
  local input=$1 first second b t_this t_peer
  if (( RANDOM % 2 )); then first=this; second=peer; else first=peer; second=this; fi
  for op in c t x; do
    for who in $first $second; do
      if [ "$who" = this ]; then b=$this; else b=$peer; fi
      local a="$work/$who-$input.tavix" out="$work/out-$who"
      case $op in
        c) rm -f "$a"; t=$(cd "$work/in" && timed "$b" -c -j "$jobs" "$a" "$input") ;;
        t) t=$(timed "$b" -t -j "$jobs" "$a") ;;
        x) rm -rf "$out"; mkdir -p "$out"; t=$(timed "$b" -x -j "$jobs" -C "$out" "$a") ;;
      esac
      if [ "$who" = this ]; then t_this=$t; else t_peer=$t; fi
    done
    ratios["$input-$op"]+="$(echo "scale=4; $t_this / $t_peer" | bc) "
  done
}

for ((r = 1; r <= rounds; r++)); do
  for input in small tree; do run_round "$input"; done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
echo "this / peer, median of $rounds interleaved rounds (-j $jobs):"
for input in small tree; do
  for op in c t x; do
    printf '  %-5s -%s  %s   (rounds: %s)\n' "$input" "$op" "$(echo "${ratios[$input-$op]}" | median)" "${ratios[$input-$op]}"
  done
done
