#!/usr/bin/env bash
# The streaming reader of tavix -t/-x against its peers, each ratio from one run:
#  rss    peak RSS (/usr/bin/time) of tavix -t and -x at -j 1 and -j 8 on SIZE GiB entries:
#         compressible in one member (lzip -0), compressible in plzip members, random stored
#         (tavix -c -0 -e 2); the tavix before streaming (BASE=path) on 1 GiB beside it;
#  speed  one 1 GiB compressible entry of plzip -1 members, and one of plzip -6 members: tavix -x
#         -j 1 against lzip.lzip -d, the plain lzlib loop and the own decoder loop (LzipDecoder
#         alone), tavix -x -j 8 against -j 1 and plzip -d -n 8, tavix -t -j 1 against lzip.lzip
#         -t (hyperfine), printed as ratios of medians;
#  ecc    tavix -t -j 8 against -j 1 on 48 files (mixed sizes, so mixed m) made with -e 4,
#         intact and with one flipped bit in every entry.
#  rounds the speed part's -x -j 1 ratios again in interleaved rounds (after speed, same WORK).
#
#   bash bench/reader_bench.sh [BUILD_DIR] [rss|speed|rounds|ecc]...   (SIZE=4 RUNS=3 ROUNDS=3
#   WORK=dir BASE=bin)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
parts=${*:-rss speed ecc}
size=${SIZE:-4}
runs=${RUNS:-3}
tavix=$build/tavix
gen=$build/reader_bench_gen
loop=$build/lzlib_loop
own=$build/lzip_decoder_loop
for b in "$tavix" "$gen" "$loop" "$own"; do [[ -x $b ]] || { echo "missing $b" >&2; exit 1; }; done
work=${WORK:-$(mktemp -d /tmp/tavix_reader_bench.XXXX)}
mkdir -p "$work"
[[ -n ${WORK:-} ]] || trap 'rm -rf "$work"' EXIT
cd "$work"

# Compressible content: a 64 MiB mixed text corpus repeated (beyond any dictionary).
corpus() {  # corpus GIB OUT
  [[ -s corpus.txt ]] || { python3 "$OLDPWD/bench/tavix_corpus.py" corpus 64 1 &&
                           cat corpus/d00/* > corpus.txt && rm -rf corpus; }
  [[ -s $2 ]] || for _ in $(seq $(($1 * 16))); do cat corpus.txt; done > "$2"
}
peak() {  # peak LABEL COMMAND...: the command's peak RSS in MiB and its time
  /usr/bin/time -o time.txt -f "%M %e" "${@:2}" > /dev/null 2> tavix.err || true
  printf '%-44s %8.0f MiB %8.1f s\n' "$1" "$(awk '{print $1/1024}' time.txt)" \
    "$(awk '{print $2}' time.txt)"
}

if [[ $parts == *rss* ]]; then
  corpus "$size" c.dat
  [[ -s r.dat ]] || head -c $((size << 30)) /dev/urandom > r.dat
  [[ -s c.lz ]] || plzip -1 -n "$(nproc)" -c c.dat > c.lz
  # One member: lzip -0 (tavix -c -1 of 4 GiB on one thread takes too long here).
  [[ -s c0.lz ]] || lzip.lzip -0 -c c.dat > c0.lz
  [[ -s single.tavix ]] || "$gen" stream single.tavix c0.lz c.dat
  [[ -s members.tavix ]] || "$gen" stream members.tavix c.lz c.dat
  [[ -s random.tavix ]] || (ln -f r.dat big && "$tavix" -c -0 -e 2 random.tavix big)
  rm -f big
  echo "peak RSS, $size GiB entries"
  for a in single members random; do
    for j in 1 8; do
      peak "tavix -t -j $j $a" "$tavix" -t -j "$j" "$a.tavix"
      rm -rf x && mkdir x
      peak "tavix -x -j $j $a" "$tavix" -x -j "$j" -C x "$a.tavix"
      rm -rf x
    done
  done
  if [[ -n ${BASE:-} ]]; then
    corpus 1 c1.dat
    [[ -s c1.lz ]] || plzip -1 -n "$(nproc)" -c c1.dat > c1.lz
    [[ -s members1.tavix ]] || "$gen" stream members1.tavix c1.lz c1.dat
    for j in 1 8; do
      peak "before: tavix -t -j $j members 1 GiB" "$BASE" -t -j "$j" members1.tavix
      peak "now:    tavix -t -j $j members 1 GiB" "$tavix" -t -j "$j" members1.tavix
    done
  fi
fi

if [[ $parts == *speed* ]]; then
  corpus 1 c1.dat
  [[ -s c1.lz ]] || plzip -1 -n "$(nproc)" -c c1.dat > c1.lz
  [[ -s members1.tavix ]] || "$gen" stream members1.tavix c1.lz c1.dat
  # -6 members as plzip makes them (16 MiB of content each: what the dictionary wants).
  [[ -s c6.lz ]] || plzip -6 -n "$(nproc)" -c c1.dat > c6.lz
  [[ -s members6.tavix ]] || "$gen" stream members6.tavix c6.lz c1.dat
  for s in 1 6; do
    hyperfine --warmup 1 --runs "$runs" -N --export-json "speed$s.json" \
      -n "lzip.lzip -d" "sh -c 'lzip.lzip -dc c$s.lz > out.dat'" \
      -n "lzlib loop" "sh -c '$loop < c$s.lz > out.dat'" \
      -n "lzlib loop, 1 MiB reads" "sh -c '$loop -b 1048576 < c$s.lz > out.dat'" \
      -n "own decoder loop" "sh -c '$own < c$s.lz > out.dat'" \
      -n "lzip.lzip -t" "lzip.lzip -t c$s.lz" \
      -n "tavix -t -j 1" "$tavix -t -j 1 members$s.tavix" \
      -n "plzip -d -n 8" "sh -c 'plzip -dc -n 8 c$s.lz > out.dat'" \
      -n "tavix -x -j 1" "sh -c 'rm -rf x && mkdir x && $tavix -x -j 1 -C x members$s.tavix'" \
      -n "tavix -x -j 1, lzlib" \
        "sh -c 'rm -rf x && mkdir x && TAVIX_LZIP_DECODER=lzlib $tavix -x -j 1 -C x members$s.tavix'" \
      -n "tavix -x -j 8" "sh -c 'rm -rf x && mkdir x && $tavix -x -j 8 -C x members$s.tavix'"
  done
  rm -rf x out.dat
  python3 - speed1.json speed6.json <<'PY'
import json, sys
for path, name in zip(sys.argv[1:], ("-1", "-6")):
    t = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
    lz, loop = t["lzip.lzip -d"], t["lzlib loop"]
    print(f"{name} members: tavix -x -j 1 / lzip.lzip -d = {t['tavix -x -j 1'] / lz:.2f} "
          f"(want <= 1.10); lzlib loop / lzip.lzip -d = {loop / lz:.2f}; "
          f"tavix -x -j 1 / lzlib loop = {t['tavix -x -j 1'] / loop:.2f}; "
          f"lzlib loop, 1 MiB reads / lzip.lzip -d = {t['lzlib loop, 1 MiB reads'] / lz:.2f}; "
          f"own decoder loop / lzip.lzip -d = {t['own decoder loop'] / lz:.2f}")
    print(f"{name} members: tavix -x -j 1 with lzlib / lzip.lzip -d = "
          f"{t['tavix -x -j 1, lzlib'] / lz:.2f}")
    print(f"{name} members: tavix -t -j 1 / lzip.lzip -t = "
          f"{t['tavix -t -j 1'] / t['lzip.lzip -t']:.2f}")
    print(f"{name} members: tavix -x -j 1 / -j 8 = {t['tavix -x -j 1'] / t['tavix -x -j 8']:.2f}x; "
          f"tavix -x -j 8 / plzip -d -n 8 = {t['tavix -x -j 8'] / t['plzip -d -n 8']:.2f}")
PY
fi

# The same -x -j 1 ratios in rounds (lzip.lzip -d, the lzlib loop, tavix -x -j 1, the own
# decoder loop, seconds apart),
# the median of the per-round ratios: steadier than medians of runs minutes apart here.
if [[ $parts == *rounds* ]]; then
  at() { date +%s.%N; }
  for s in 1 6; do
    [[ -s members$s.tavix ]] || { echo "run the speed part first" >&2; exit 1; }
    rm -f "rounds$s.txt"
    for _ in $(seq "${ROUNDS:-3}"); do
      t0=$(at); lzip.lzip -dc "c$s.lz" > out.dat
      t1=$(at); "$loop" < "c$s.lz" > out.dat
      t2=$(at); rm -rf x && mkdir x && "$tavix" -x -j 1 -C x "members$s.tavix"
      t3=$(at); "$own" < "c$s.lz" > out.dat
      t4=$(at); echo "$t0 $t1 $t2 $t3 $t4" >> "rounds$s.txt"
    done
  done
  rm -rf x out.dat
  python3 - rounds1.txt rounds6.txt <<'PY'
import statistics, sys
for path, name in zip(sys.argv[1:], ("-1", "-6")):
    r = [[float(x) for x in line.split()] for line in open(path)]
    lz = [x[1] - x[0] for x in r]
    loop = [x[2] - x[1] for x in r]
    tav = [x[3] - x[2] for x in r]
    own = [x[4] - x[3] for x in r]
    med = lambda a, b: statistics.median(p / q for p, q in zip(a, b))
    print(f"{name} members, median of {len(r)} rounds: tavix -x -j 1 / lzip.lzip -d = "
          f"{med(tav, lz):.2f} (want <= 1.10); lzlib loop / lzip.lzip -d = {med(loop, lz):.2f}; "
          f"tavix -x -j 1 / lzlib loop = {med(tav, loop):.2f}; "
          f"own decoder loop / lzip.lzip -d = {med(own, lz):.2f}")
PY
fi

if [[ $parts == *ecc* ]]; then
  if [[ ! -s ecc.tavix ]]; then
    python3 "$OLDPWD/bench/tavix_corpus.py" files48 256 1
    mkdir -p e48
    # 40 files of 4 MiB (m 22 chunks) and 8 of 16 KiB to 400 KiB (one codeword each, m < 22).
    python3 - <<'PY'
src = open([__import__('glob').glob('files48/d00/*')][0][0], 'rb').read()
for i in range(48):
    n = ((16 + i * 8) << 10) if i % 6 == 5 else (4 << 20)
    at = i * (4 << 20) % (len(src) - n)
    open('e48/f%d' % i, 'wb').write(src[at:at + n])
PY
    rm -rf files48
    "$tavix" -c -e 4 -j 8 ecc.tavix e48
    cp ecc.tavix ecc_damaged.tavix
    "$gen" damage ecc_damaged.tavix 7
  fi
  hyperfine --warmup 1 --runs "$runs" -N --export-json ecc.json \
    -n "tavix -t -j 1 intact" "$tavix -t -j 1 ecc.tavix" \
    -n "tavix -t -j 8 intact" "$tavix -t -j 8 ecc.tavix" \
    -n "tavix -t -j 1 damaged" "sh -c '$tavix -t -j 1 ecc_damaged.tavix > /dev/null; [ $? -eq 4 ]'" \
    -n "tavix -t -j 8 damaged" "sh -c '$tavix -t -j 8 ecc_damaged.tavix > /dev/null; [ $? -eq 4 ]'"
fi
