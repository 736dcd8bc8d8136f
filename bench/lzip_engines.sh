#!/usr/bin/env bash
# The whole-buffer decoders (decompress_blob, unpack_blob) on our lzip decoder against lzlib
# (TAVIX_LZIP_DECODER=lzlib), codec_bench run under each in turn ROUNDS times; prints
# own / lzlib of the median times per benchmark.
#
#   bash bench/lzip_engines.sh [BUILD_DIR]   (ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d /tmp/tavix_lzip_engines.XXXX)
trap 'rm -rf "$work"' EXIT
for r in $(seq "${ROUNDS:-3}"); do
  for e in own lzlib; do
    TAVIX_LZIP_DECODER=$e "$build/codec_bench" --benchmark_filter='Decompress|Unpack' \
      --benchmark_format=json > "$work/$e.$r.json"
  done
done
python3 - "$work" <<'PY'
import glob, json, statistics, sys
t = {}
for path in glob.glob(sys.argv[1] + "/*.json"):
    engine = path.split("/")[-1].split(".")[0]
    for b in json.load(open(path))["benchmarks"]:
        t.setdefault(b["name"], {}).setdefault(engine, []).append(b["real_time"])
for name, e in sorted(t.items()):
    own, lz = statistics.median(e["own"]), statistics.median(e["lzlib"])
    print(f"{name:32s} own {own:8.1f} ms  lzlib {lz:8.1f} ms  own / lzlib = {own / lz:.2f}")
PY
