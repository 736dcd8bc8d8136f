#!/usr/bin/env bash
# Peak resident memory (/usr/bin/time -v, "Maximum resident set size") of tavix against a peer
# build of tavix and tar, at 100,000 and 1,000,000 files of 14 to 100 bytes in directories of
# 1,000: -c, -r of one file, --delete of one entry, -u with nothing changed, -c -g starting a
# series and its next run with nothing changed, -c --recovery 5 and --delete of one entry of
# that archive (tar has no such lines).
# Memory that does not grow with the entry count shows as the same figure at both sizes.
#
#   bash bench/memory_entries.sh [BUILD_DIR [PEER_BUILD_DIR]]
#     COUNTS="100000 1000000"  TREES=/tmp/tavix-mem-trees (made once, reused)  JOBS=8
# Lines: "<entries> <command> <who> <KiB>", then the ratios of this build to the peer and tar.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
peer=${2:-}
counts=${COUNTS:-100000 1000000}
trees=${TREES:-/tmp/tavix-mem-trees}
jobs=${JOBS:-8}
tavix=$(realpath "$build/tavix")
peer_tavix=${peer:+$(realpath "$peer/tavix")}
work=$(mktemp -d "${WORK:-/tmp}/tavix-mem.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree of `n` files, made once: t/dNNNN/fNNNN, 14 to 100 bytes of words each.
make_tree() {
  local n=$1 dir="$trees/n$1"
  [[ -f "$dir/.done" ]] && return
  rm -rf "$dir"
  mkdir -p "$dir/t"
  python3 bench/small_files.py "$dir/t" "$n"
  echo "new file for -r" > "$dir/extra"
  touch "$dir/.done"
}

results="$work/results"
: > "$results"
# measure N COMMAND WHO CMD...: runs CMD under /usr/bin/time and notes its peak RSS.
measure() {
  local n=$1 what=$2 who=$3
  shift 3
  local log="$work/time.log"
  if ! /usr/bin/time -v -o "$log" "$@" > /dev/null 2> "$work/err.log"; then
    # tavix's status 1 and 2 (files changed, some not read) still measure; others do not.
    local rc=$?
    [[ $rc -le 2 ]] || { echo "$who $what failed ($rc):"; tail -3 "$work/err.log"; return 0; }
  fi
  local kib
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  echo "$n $what $who $kib" | tee -a "$results"
}

# One tavix build's -c, -r of one file and --delete of one entry on the tree of `n`.
tavix_runs() {
  local n=$1 who=$2 bin=$3 dir="$trees/n$1"
  local a="$work/$who.tavix"
  rm -f "$a"
  measure "$n" "-c" "$who" sh -c "cd '$dir' && exec '$bin' -c -j $jobs '$a' t"
  cp "$a" "$work/r.tavix"
  measure "$n" "-r" "$who" sh -c "cd '$dir' && exec '$bin' -r -j $jobs '$work/r.tavix' extra"
  cp "$a" "$work/d.tavix"
  measure "$n" "--delete" "$who" "$bin" --delete "$work/d.tavix" t/d0000/f0007
  cp "$a" "$work/u.tavix"
  measure "$n" "-u" "$who" sh -c "cd '$dir' && exec '$bin' -u -j $jobs '$work/u.tavix' t"
  rm -f "$work/g.snap" "$work/g.tavix"
  measure "$n" "-c-g" "$who" sh -c "cd '$dir' && exec '$bin' -c -j $jobs -g '$work/g.snap' '$work/g.tavix' t"
  # The next run of the series: the old snapshot's states against the walk's.
  measure "$n" "-c-g-next" "$who" sh -c "cd '$dir' && exec '$bin' -c -j $jobs -g '$work/g.snap' '$work/g2.tavix' t"
  measure "$n" "-c--recovery" "$who" sh -c "cd '$dir' && exec '$bin' -c -j $jobs --recovery 5 '$work/rec.tavix' t"
  measure "$n" "--delete-recovery" "$who" "$bin" --delete "$work/rec.tavix" t/d0000/f0007
  rm -f "$work/r.tavix" "$work/d.tavix" "$work/u.tavix" "$work/g.snap" "$work/g.tavix" \
    "$work/g2.tavix" "$work/rec.tavix"
  # The readers of the same archive (-l, -t, -x, --repair), with their time: bench/memory_readers.sh.
  rm -f "$a"
}

tar_runs() {
  local n=$1 dir="$trees/n$1"
  local a="$work/t.tar"
  measure "$n" "-c" tar sh -c "cd '$dir' && exec tar -cf '$a' t"
  cp "$a" "$work/r.tar"
  measure "$n" "-r" tar sh -c "cd '$dir' && exec tar -rf '$work/r.tar' extra"
  measure "$n" "--delete" tar tar --delete -f "$a" t/d0000/f0007
  measure "$n" "-u" tar sh -c "cd '$dir' && exec tar -uf '$a' t"
  rm -f "$work/g.snar"
  measure "$n" "-c-g" tar sh -c "cd '$dir' && exec tar -g '$work/g.snar' -cf '$work/g.tar' t"
  measure "$n" "-c-g-next" tar sh -c "cd '$dir' && exec tar -g '$work/g.snar' -cf '$work/g2.tar' t"
  rm -f "$a" "$work/r.tar" "$work/g.snar" "$work/g.tar" "$work/g2.tar"
}

for n in $counts; do
  make_tree "$n"
  # This build, the peer and tar in turn, so that the machine's load falls on all of them.
  tavix_runs "$n" tavix "$tavix"
  [[ -n "$peer_tavix" ]] && tavix_runs "$n" peer "$peer_tavix"
  tar_runs "$n"
done

echo
echo "ratios (this build / peer, this build / tar):"
awk '{kib[$1" "$2" "$3] = $4; key[$1" "$2] = 1}
     END {for (k in key) {
       t = kib[k" tavix"]; p = kib[k" peer"]; r = kib[k" tar"];
       printf "%s: tavix %d KiB", k, t;
       if (p) printf ", peer %d KiB (%.2fx)", p, t / p;
       if (r) printf ", tar %d KiB (%.2fx)", r, t / r;
       printf "\n"}}' "$results" | sort -n
