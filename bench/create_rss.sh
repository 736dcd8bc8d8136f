#!/usr/bin/env bash
# Peak resident memory of tavix -c on one 4 GiB file, compressible (the start of a tar of /usr)
# and random, at -j 1 and -j 8 (/usr/bin/time). Needs 8 GiB free under WORK for the inputs and
# room for the archives.
#
#   bash bench/create_rss.sh [BUILD_DIR]   (SIZE_MIB=4096 LEVEL=6 JOBS="1 8" WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${SIZE_MIB:-4096}
level=${LEVEL:-6}
tavix=$(realpath "$build/tavix")
work=$(mktemp -d "${WORK:-/tmp}/tavix-rss.XXXXXX")
trap 'rm -rf "$work"' EXIT

tar -cf - /usr 2>/dev/null | head -c "$((size_mib << 20))" > "$work/text" || true
head -c "$((size_mib << 20))" /dev/urandom > "$work/noise"
for f in text noise; do
  for j in ${JOBS:-1 8}; do
    /usr/bin/time -f "$f $((size_mib))MiB -$level -j $j: %e s, %M KiB peak" \
      "$tavix" -c "-$level" -j "$j" "$work/$f.tavix" "$work/$f"
    rm -f "$work/$f.tavix"
  done
done
