#!/usr/bin/env bash
# Sets everything up, builds, and shows the whole story on the shipped sample folder:
# create with error correction, statistics, a few damaged bits, test, repair on disk, extract.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Flips the lowest bit of the byte at an offset of a file.
flip_bit() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

echo "== tavix -c -e 4 sample.tavix sample"
./build/tavix -c -e 4 "$out/sample.tavix" sample
echo "== tavix_stat sample.tavix"
./build/tavix_stat "$out/sample.tavix"

# Three single-bit errors in the middle of the archive, inside the stored bytes of
# the largest entry (data/random.bin).
size=$(stat -c %s "$out/sample.tavix")
for pct in 35 50 65; do flip_bit "$out/sample.tavix" $((size * pct / 100)); done
echo "== three bits flipped; tavix -t sample.tavix"
status=0
./build/tavix -t "$out/sample.tavix" || status=$?
echo "== exit status $status (4: repaired in memory, tavix --repair writes it back)"
[ "$status" -eq 4 ]

echo "== tavix --repair sample.tavix; tavix -t sample.tavix"
./build/tavix --repair "$out/sample.tavix"
./build/tavix -t "$out/sample.tavix"

echo "== tavix -x -C extracted sample.tavix"
mkdir "$out/extracted"
./build/tavix -x -C "$out/extracted" "$out/sample.tavix"
diff -r sample "$out/extracted/sample" && echo "the extracted copy is identical to ./sample"
