#!/usr/bin/env bash
# Seeds for the archive grammar fuzzer: small archives of every kind the tools write (a tree
# with a link and a FIFO, levels 0 and 9, error correction off and at its strongest, an
# explicit code, recovery data, an append, a delete, a repaired archive).
#
#   bash scripts/fuzz-seeds.sh TAVIX_PROGRAM CORPUS_DIR
set -euo pipefail
tavix=$(realpath "$1")
corpus=$(realpath -m "$2")
mkdir -p "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p t/sub
printf 'hello\n' > t/a.txt
head -c 3000 /dev/urandom > t/sub/random.bin
seq 1 2000 > t/sub/lines.txt
: > t/empty
ln -s a.txt t/link
ln -s ../../outside t/sub/up
mkfifo t/fifo
touch -d 1969-07-20 t/empty
run() { "$tavix" "$@" >/dev/null 2>&1; }
run -c plain.tavix t
run -c -0 level0.tavix t
run -c -9 level9.tavix t
run -c -e 0 no-ecc.tavix t
run -c -e 7 ecc7.tavix t
run -c --poly 28 poly.tavix t
run -c --recovery 20 recovery.tavix t
run -c -0 -e 0 --recovery 5 raw-recovery.tavix t/sub
cp plain.tavix appended.tavix && run -r appended.tavix t/a.txt t/sub/lines.txt
cp plain.tavix deleted.tavix && run --delete deleted.tavix t/sub
cp recovery.tavix re-recovered.tavix && run --add-recovery 50 re-recovered.tavix
run -c single.tavix t/a.txt
for f in *.tavix; do cp "$f" "$corpus/seed-$f"; done
