#!/usr/bin/env bash
# Attribute records: what they cost. tavix -c and -x of a real tree (/usr/share/doc,
# /usr/include, the gconv libraries) with records against a build without them (BASE: the build
# directory of a checkout before them), rounds interleaved, median same-run ratios of wall and
# CPU time and the archives' size; then -x of a 1 GiB sparse file with 1 MiB of data (holes kept) against the
# base build's -x of its own archive of it (written out in full).
#
#   bash bench/attrs.sh BASE_BUILD [BUILD]   (ROUNDS=7 JOBS=4 WORK=/tmp to change)
#   bash bench/attrs.sh --no-attributes [BUILD]: the base is the same build with --no-attributes
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(realpath "${2:-build}/tavix")
base_c=()  # what the base's -c adds
if [ "$1" = --no-attributes ]; then
  base=$new
  base_c=(--no-attributes)
else
  base=$(realpath "$1/tavix")
fi
rounds=${ROUNDS:-7}
jobs=${JOBS:-4}
work=$(mktemp -d "${WORK:-/tmp}/tavix-attrs.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=(usr/share/doc usr/include usr/lib/x86_64-linux-gnu/gconv)

# "wall cpu" seconds of the command (cpu: user + system), one line.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/t"
}
# Median of column $1 of the lines on stdin.
median() { awk -v c="${1:-1}" '{print $c}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

: >"$work/c.base"; : >"$work/c.new"; : >"$work/x.base"; : >"$work/x.new"
for ((r = 0; r < rounds; r++)); do
  timed "$base" -c "${base_c[@]}" -j "$jobs" "$work/base.tavix" -C / "${tree[@]}" >>"$work/c.base"
  timed "$new" -c -j "$jobs" "$work/new.tavix" -C / "${tree[@]}" >>"$work/c.new"
  rm -rf "$work/xb" "$work/xn" && mkdir "$work/xb" "$work/xn"
  timed "$base" -x -j "$jobs" -C "$work/xb" "$work/base.tavix" >>"$work/x.base"
  timed "$new" -x -j "$jobs" -C "$work/xn" "$work/new.tavix" >>"$work/x.new"
done
sb=$(stat -c %s "$work/base.tavix")
sn=$(stat -c %s "$work/new.tavix")
"$new" -t "$work/new.tavix" >/dev/null
entries=$(find "${tree[@]/#//}" | wc -l)
echo "tree: ${tree[*]} ($entries names), -6 -e 4 -j $jobs, $rounds rounds interleaved"
for op in c x; do
  b=$(median 1 <"$work/$op.base")
  n=$(median 1 <"$work/$op.new")
  bc_=$(median 2 <"$work/$op.base")
  nc=$(median 2 <"$work/$op.new")
  printf -- "-%s: base %.3f s (cpu %.2f s), with records %.3f s (cpu %.2f s), ratio %.3f (cpu %.3f)\n" \
    "$op" "$b" "$bc_" "$n" "$nc" "$(echo "$n / $b" | bc -l)" "$(echo "$nc / $bc_" | bc -l)"
done
printf "size: base %d, with records %d bytes, ratio %.4f\n" "$sb" "$sn" "$(echo "$sn / $sb" | bc -l)"

# 1 GiB with 16 runs of 64 KiB of data spread over it.
mkdir "$work/sp"
truncate -s 1G "$work/sp/big"
for ((i = 0; i < 16; i++)); do
  head -c 65536 /dev/urandom | dd of="$work/sp/big" bs=65536 seek=$((i * 1024 + 7)) \
    conv=notrunc status=none
done
"$new" -c "$work/sp-new.tavix" -C "$work/sp" big
"$base" -c "${base_c[@]}" -j "$jobs" "$work/sp-base.tavix" -C "$work/sp" big
: >"$work/s.base"; : >"$work/s.new"
for ((r = 0; r < rounds; r++)); do
  rm -rf "$work/sb" "$work/sn" && mkdir "$work/sb" "$work/sn"
  timed "$new" -x -C "$work/sn" "$work/sp-new.tavix" >>"$work/s.new"
  timed "$base" -x -j "$jobs" -C "$work/sb" "$work/sp-base.tavix" >>"$work/s.base"
done
cmp "$work/sp/big" "$work/sn/big"
printf "sparse 1 GiB, 1 MiB of data: -x %.3f s (%s KiB allocated, archive %d bytes); base -x %.3f s (%s KiB, archive %d bytes)\n" \
  "$(median 1 <"$work/s.new")" "$(du -k "$work/sn/big" | cut -f1)" "$(stat -c %s "$work/sp-new.tavix")" \
  "$(median 1 <"$work/s.base")" "$(du -k "$work/sb/big" | cut -f1)" "$(stat -c %s "$work/sp-base.tavix")"
