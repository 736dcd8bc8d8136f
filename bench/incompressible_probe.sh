#!/usr/bin/env bash
# How well the first 64 KiB of a file foretell whether lzip -6 makes the whole file shorter:
# per file of 4 to 40 MiB found on this system (packages, archives, libraries, text), the ratio
# of the first 64 KiB compressed and of the whole file compressed, and whether a threshold on
# the first would have stored raw a file whose whole stream is shorter.
#
#   bash bench/incompressible_probe.sh [THRESHOLD]   (default 0.97)
set -euo pipefail
threshold=${1:-0.97}
lzip_bin=$(command -v lzip.lzip || command -v lzip)
plzip_bin=$(command -v plzip || command -v lzip.plzip)
find / -xdev \( -path /proc -o -path /tmp -o -path /work -o -path /sys \) -prune -o \
  -type f -size +4M -size -40M -print 2>/dev/null |
  awk -F. '{ext = $NF; if (n[ext]++ < 8) print}' | head -80 | while read -r f; do
  size=$(stat -c %s "$f")
  head_c=$(head -c 65536 "$f" | "$lzip_bin" -6 -c | wc -c)
  whole_c=$("$plzip_bin" -6 -n 6 -c < "$f" | wc -c)
  echo "$size $head_c $whole_c $f"
done | awk -v t="$threshold" '
  { hr = $2 / 65536; wr = $3 / $1; raw = hr >= t; shorter = $3 < $1
    printf "%6.3f %6.3f %s %s\n", hr, wr, raw ? "raw " : "lzip", $4
    files++; if (raw && shorter) wrong++; if (!raw && !shorter) missed++
    if (raw) saved += $1 }
  END { printf "\n%d files; threshold %.2f: %d stored raw although the whole stream is shorter, %d compressed for nothing (whole stream not shorter)\n", files, t, wrong, missed }'
