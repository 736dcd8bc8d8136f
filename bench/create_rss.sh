#!/usr/bin/env bash
# Peak resident memory of tavix -c on one 4 GiB file, compressible (the start of a tar of /usr)
# and random, at -j 1, 8 and 15 (/usr/bin/time), beside a peer build's (another checkout's
# build, such as main's) in the same run when one is given: packing memory follows the
# --memory budget (512 MiB by default), not -j. Needs 8 GiB free under WORK for the inputs and
# room for the archives.
#
#   bash bench/create_rss.sh [BUILD_DIR [PEER_BUILD_DIR]]
#        (SIZE_MIB=4096 LEVEL=6 JOBS="1 8 15" KINDS="text noise" WORK=/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
peer=${2:-}
size_mib=${SIZE_MIB:-4096}
level=${LEVEL:-6}
kinds=${KINDS:-text noise}
tavix=$(realpath "$build/tavix")
builds=("$tavix")
[[ -z $peer ]] || builds+=("$(realpath "$peer/tavix")")
work=$(mktemp -d "${WORK:-/tmp}/tavix-rss.XXXXXX")
trap 'rm -rf "$work"' EXIT

[[ $kinds != *text* ]] || { tar -cf - /usr 2>/dev/null | head -c "$((size_mib << 20))" > "$work/text" || true; }
[[ $kinds != *noise* ]] || head -c "$((size_mib << 20))" /dev/urandom > "$work/noise"
for f in $kinds; do
  for j in ${JOBS:-1 8 15}; do
    for bin in "${builds[@]}"; do
      /usr/bin/time -f "$f $((size_mib))MiB -$level -j $j: %e s, %M KiB peak  ($bin)" \
        "$bin" -c "-$level" -j "$j" "$work/$f.tavix" "$work/$f"
      rm -f "$work/$f.tavix"
    done
  done
done
