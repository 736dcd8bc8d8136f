#!/usr/bin/env bash
# tavix -c -6 -j 8 of 1 GiB of text against a peer build's (another checkout's, such as main's)
# and against plzip -6 -n 8, in interleaved rounds (the machine is shared: each round runs the
# three seconds apart), with the median of each and the median of the rounds' ratios. The text
# is the start of a tar of /usr/share and /usr/lib.
#
#   bash bench/create_peer.sh BUILD_DIR PEER_BUILD_DIR   (SIZE_MIB=1024 ROUNDS=5 JOBS=8 WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
ours=$(realpath "${1:?build dir}/tavix")
peer=$(realpath "${2:?peer build dir}/tavix")
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}
jobs=${JOBS:-8}
plzip_bin=$(command -v plzip || command -v lzip.plzip)
work=$(mktemp -d "${WORK:-/tmp}/tavix-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT

tar -cf - /usr/share /usr/lib 2>/dev/null | head -c "$((size_mib << 20))" > "$work/big" || true
[[ $(stat -c %s "$work/big") -eq $((size_mib << 20)) ]] || { echo "corpus too small" >&2; exit 1; }

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
: > "$work/ours"; : > "$work/peer"; : > "$work/plzip"
for ((r = 1; r <= rounds; r++)); do
  seconds "$ours" -c -6 -j "$jobs" -C "$work" "$work/a.tavix" big >> "$work/ours"
  seconds "$peer" -c -6 -j "$jobs" -C "$work" "$work/b.tavix" big >> "$work/peer"
  seconds "$plzip_bin" -6 -n "$jobs" -c "$work/big" >> "$work/plzip"
  cmp "$work/a.tavix" "$work/b.tavix" || echo "round $r: the archives differ" >&2
  echo "round $r: ours $(tail -1 "$work/ours") s, peer $(tail -1 "$work/peer") s, plzip $(tail -1 "$work/plzip") s"
done
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# Ratios round by round (the three runs of a round saw the same load), then their medians.
ratio() { paste "$1" "$2" | awk '{printf "%.3f\n", $1 / $2}' | median; }
echo "median: ours $(median < "$work/ours") s, peer $(median < "$work/peer") s, plzip -6 -n $jobs $(median < "$work/plzip") s"
echo "median of the rounds' ratios: ours / peer $(ratio "$work/ours" "$work/peer"), ours / plzip $(ratio "$work/ours" "$work/plzip"), peer / plzip $(ratio "$work/peer" "$work/plzip")"
