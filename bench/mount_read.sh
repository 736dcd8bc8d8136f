#!/usr/bin/env bash
# Reads through tavix_mount, each ratio from one run on this machine:
#  random  4 KiB preads at random offsets of a 1 GiB entry of plzip members right after
#          mounting: reads/s of this build against OLD_MOUNT (the whole-entry decode before
#          range reads; default: main at 1f93e78 built into build/old_src/b); then the same
#          file made with tavix -c --member-size for each of MEMBER_SIZES (default 128K 1M 4M)
#          against squashfuse of mksquashfs -comp xz -b 128K: milliseconds per read (the mount
#          not counted, rounds interleaved) and the archive's size, each as a ratio;
#  seq     cat of the 1 GiB entry (single member, lzip -0, and plzip members) through a fresh
#          mount against tavix -x of it (with -j 1 and with every processor), then a cached re-read and a third read against cat
#          of the plain file, with the share of the entry's pages dropped before the re-read;
#  write   peak RSS of the server while 4 GiB are written through the mount and committed;
#  par     cat of four different 128 MiB entries (tavix -c -1 members) at once through a fresh
#          mount against cat of one of them, on the threaded server and with -s.
#
#   bash bench/mount_read.sh [random|seq|write|par]...   (READS=200 RUNS=3 WORK=dir OLD_MOUNT=bin
#   JOBS=6 for tavix -c and mksquashfs
#   SEQ_ENTRIES="members single" SEQ_BEFORE=bin: seq also reads through that server each round)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
parts=${*:-random seq write par}
reads=${READS:-200}
runs=${RUNS:-3}
tavix=$root/build/tavix mount_bin=$root/build/tavix_mount gen=$root/build/reader_bench_gen
old=${OLD_MOUNT:-$root/build/old_src/b/tavix_mount}
for b in "$tavix" "$mount_bin" "$gen"; do [[ -x $b ]] || { echo "missing $b" >&2; exit 1; }; done
work=${WORK:-$(mktemp -d /tmp/tavix_mount_read.XXXX)}
mkdir -p "$work/mnt"
mp=$work/mnt
cleanup() {
  mountpoint -q "$mp" && fusermount3 -u "$mp" 2>/dev/null || true
  [[ -n ${WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# 1 GiB of mixed text: a 64 MiB corpus repeated (beyond any dictionary).
if [[ ! -s c.dat ]]; then
  python3 "$root/bench/tavix_corpus.py" corpus 64 1 >/dev/null && cat corpus/d00/* > corpus.txt &&
    rm -rf corpus
  for _ in $(seq 16); do cat corpus.txt; done > c.dat
fi
[[ -s c.lz ]] || plzip -1 -n "$(nproc)" -c c.dat > c.lz
[[ -s members.tavix ]] || "$gen" stream members.tavix c.lz c.dat
entry=$("$tavix" -l members.tavix | awk 'END {print $NF}')

mount_it() {  # mount_it BIN ARCHIVE [OPTS...]
  "$1" "${@:3}" "$2" "$mp"
  for _ in $(seq 100); do mountpoint -q "$mp" && return 0; sleep 0.05; done
  echo "mount failed" >&2
  exit 1
}
unmount_it() { fusermount3 -u "$mp"; sleep 1; }
now() { date +%s.%N; }

random_reads() {  # random_reads LABEL BIN: mount, READS preads, reads/s (mount included)
  local t0 t1
  t0=$(now)
  mount_it "$2" members.tavix -o ro
  python3 - "$mp/$entry" "$reads" <<'PY'
import os, random, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
random.seed(5)
for _ in range(int(sys.argv[2])):
    at = random.randrange(0, size - 4096) & ~4095
    assert len(os.pread(fd, 4096, at)) == 4096
PY
  t1=$(now)
  unmount_it
  awk -v n="$reads" -v a="$t0" -v b="$t1" -v l="$1" \
    'BEGIN {printf "%-40s %8.1f reads/s (%.2f s)\n", l, n / (b - a), b - a}'
  echo "$reads $t0 $t1" > "last_$3.txt"
}

if [[ $parts == *random* ]]; then
  echo "== $reads random 4 KiB reads of a 1 GiB entry of $(($(stat -c %s c.lz) >> 20)) MiB of plzip members, right after mounting"
  random_reads "this build" "$mount_bin" new
  if [[ -x $old ]]; then
    random_reads "before (whole-entry decode)" "$old" old
    awk '{n = $1; t = $3 - $2} FNR == NR {tn = t; next} {printf "ratio: %.1fx the reads/s of before\n", t / tn}' \
      last_new.txt last_old.txt
  fi
fi

# READS preads of 4 KiB at random offsets of FILE (seeded by ROUND): mean, median and 99th
# percentile milliseconds per read.
read_latency() {  # read_latency FILE ROUND
  python3 - "$1" "$reads" "$2" <<'PY'
import os, random, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
random.seed(int(sys.argv[3]))
ms = []
for _ in range(int(sys.argv[2])):
    at = random.randrange(0, size - 4096) & ~4095
    t = time.perf_counter()
    assert len(os.pread(fd, 4096, at)) == 4096
    ms.append((time.perf_counter() - t) * 1000)
ms.sort()
print(f"{sum(ms) / len(ms):.3f} {ms[len(ms) // 2]:.3f} {ms[len(ms) * 99 // 100]:.3f}")
PY
}

if [[ $parts == *random* ]]; then
  jobs=${JOBS:-6}
  [[ -s c.sqfs ]] || mksquashfs c.dat c.sqfs -comp xz -b 128K -noappend -quiet \
    -processors "$jobs" > /dev/null
  sizes=${MEMBER_SIZES:-128K 1M 4M}
  for m in $sizes; do
    [[ -s "m$m.tavix" ]] || "$tavix" -c -j "$jobs" --member-size "$m" "m$m.tavix" c.dat > /dev/null
  done
  sq=$(stat -c %s c.sqfs)
  echo "== $reads random 4 KiB reads of a 1 GiB file: ms per read (mean median p99), mount not counted"
  echo "squashfs -comp xz -b 128K: $sq bytes"
  for r in $(seq "$runs"); do
    squashfuse c.sqfs "$mp"
    for _ in $(seq 100); do mountpoint -q "$mp" && break; sleep 0.05; done
    lat=$(read_latency "$mp/c.dat" "$r")  # to its end, so that nothing holds the mount
    read -r sm smed sp99 <<<"$lat"
    unmount_it
    echo "run $r squashfuse: $sm $smed $sp99"
    for m in $sizes; do
      mount_it "$mount_bin" "m$m.tavix" -o ro
      lat=$(read_latency "$mp/c.dat" "$r")
      read -r tm tmed tp99 <<<"$lat"
      unmount_it
      ts=$(stat -c %s "m$m.tavix")
      awk -v m="$m" -v r="$r" -v tm="$tm" -v tmed="$tmed" -v tp="$tp99" -v sm="$sm" -v smed="$smed" \
        -v ts="$ts" -v sq="$sq" 'BEGIN {
        printf "run %d --member-size %-4s: %s %s %s; mean %.1fx, median %.1fx squashfuse; size %d: %.3fx squashfs\n",
          r, m, tm, tmed, tp, tm / sm, tmed / smed, ts, ts / sq }'
    done
  done
fi

timed() {  # timed COMMAND...: seconds
  local t0 t1
  t0=$(now)
  "$@" > /dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}

if [[ $parts == *seq* ]]; then
  [[ -s c0.lz ]] || lzip.lzip -0 -c c.dat > c0.lz
  [[ -s single.tavix ]] || "$gen" stream single.tavix c0.lz c.dat
  for a in ${SEQ_ENTRIES:-members single}; do
    for r in $(seq "$runs"); do
      mount_it "$mount_bin" "$a.tavix" -o ro
      m=$(timed cat "$mp/$entry")
      # Pages the kernel dropped since (memory pressure: read once, they are the first to go)
      # each cost a member decode on the re-read; a third read finds them all again.
      res=$(fincore -nb -o RES "$mp/$entry" | tr -d ' ')
      c=$(timed cat "$mp/$entry")
      c3=$(timed cat "$mp/$entry")
      unmount_it
      before=""
      if [[ -n ${SEQ_BEFORE:-} ]]; then  # the same read through an earlier build's server
        mount_it "$SEQ_BEFORE" "$a.tavix" -o ro
        b=$(timed cat "$mp/$entry")
        unmount_it
        before=" (before: ${b}s, $(awk -v b="$b" -v x="$m" 'BEGIN {printf "%.2f", x / b}') of its time)"
      fi
      rm -rf x && mkdir x
      x=$(timed "$tavix" -x -j 1 -C x "$a.tavix")
      rm -rf x && mkdir x
      xa=$(timed "$tavix" -x -C x "$a.tavix")
      rm -rf x
      p=$(timed cat c.dat)
      echo "$a run $r: mount cat ${m}s$before, tavix -x -j 1 ${x}s: $(awk -v m="$m" -v x="$x" 'BEGIN {printf "%.2f", x / m}')x," \
        "tavix -x (every processor) ${xa}s: $(awk -v m="$m" -v x="$xa" 'BEGIN {printf "%.2f", x / m}')x;" \
        "cached re-read ${c}s ($(awk -v r="$res" -v s="$(stat -c %s c.dat)" 'BEGIN {printf "%.2f%%", 100 * (s - r) / s}') of it dropped before), cat of the plain file ${p}s:" \
        "$(awk -v c="$c" -v p="$p" 'BEGIN {printf "%.2f", p / c}')x; third read ${c3}s: $(awk -v c="$c3" -v p="$p" 'BEGIN {printf "%.2f", p / c}')x"
    done
  done
fi

if [[ $parts == *write* ]]; then
  rm -f w.tavix && "$tavix" -c w.tavix "$root/README.md" > /dev/null
  /usr/bin/time -o rss.txt -f "%M" "$mount_bin" -f -1 -cache 64 w.tavix "$mp" 2> server.err &
  for _ in $(seq 100); do mountpoint -q "$mp" && break; sleep 0.05; done
  # Peak RSS counts the spool files' mapped pages (page cache): sample the heap part apart.
  pid=$(pgrep -n -f "^$mount_bin -f -1 -cache 64 w.tavix")
  (peak=0; while [[ -r /proc/$pid/status ]]; do
     a=$(awk '/RssAnon/ {print $2}' /proc/"$pid"/status 2>/dev/null || echo 0)
     ((a > peak)) && peak=$a && echo "$peak" > anon.txt
     sleep 0.2
   done) &
  for i in 1 2 3 4; do cat c.dat > "$mp/big$i.dat"; done
  t0=$(now)
  "$mount_bin" -u "$mp"
  wait
  t1=$(now)
  echo "== 4 GiB written and committed: server peak RSS $(( $(cat rss.txt) >> 10 )) MiB," \
    "of it anonymous (heap) at most $(( $(cat anon.txt) >> 10 )) MiB (-cache 64; target 256 + 64)," \
    "commit $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s"
fi

if [[ $parts == *par* ]]; then
  if [[ ! -s par.tavix ]]; then
    mkdir -p par
    for i in 0 1 2 3; do
      dd if=c.dat of=par/p$i.dat bs=1M skip=$((i * 128 + 64)) count=128 status=none
    done
    (cd par && "$tavix" -c -1 ../par.tavix p0.dat p1.dat p2.dat p3.dat > /dev/null)
  fi
  for mode in threads -s; do
    opts=(-o ro)
    [[ $mode == -s ]] && opts+=(-s)
    for r in $(seq "$runs"); do
      mount_it "$mount_bin" par.tavix "${opts[@]}"
      one=$(timed cat "$mp/p0.dat")
      unmount_it
      mount_it "$mount_bin" par.tavix "${opts[@]}"
      t0=$(now)
      for i in 0 1 2 3; do cat "$mp/p$i.dat" > /dev/null & done
      wait
      t1=$(now)
      unmount_it
      awk -v m="$mode" -v r="$r" -v one="$one" -v a="$t0" -v b="$t1" 'BEGIN {
        four = b - a
        printf "%-8s run %d: four files at once %.2f s, one file %.2f s: %.2fx the time of one (4.00: no overlap)\n", m, r, four, one, four / one }'
    done
  done
fi
