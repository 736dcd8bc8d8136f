#!/usr/bin/env bash
# How well the first 64 KiB of a file foretell whether lzip -6 makes the whole file shorter, on
# files of 4 to 24 MiB found on this system: up to 6 of each kind (packages and compressed
# archives, Java archives, images, libraries and programs, text). Per file the ratio of the
# first 64 KiB compressed and of the whole file compressed; then, for the threshold, the files
# that would be stored raw although their whole stream is shorter (bytes lost), and those still
# compressed for nothing.
#
#   bash bench/incompressible_probe.sh [THRESHOLD]   (default 0.97)
set -euo pipefail
threshold=${1:-0.97}
lzip_bin=$(command -v lzip.lzip || command -v lzip)
plzip_bin=$(command -v plzip || command -v lzip.plzip)
kinds='\.(deb|gz|xz|bz2|zst|zip|jar|jmod|png|jpg|whl|so[.0-9]*|a|rlib|html|js|txt|h|py|tsv|json)$'
find /usr /var /opt /root -xdev -type f -size +4M -size -24M 2>/dev/null |
  grep -E "$kinds" | awk '{m = $0; sub(/.*\./, "", m); sub(/[0-9.]+$/, "", m);
                            if (n[m]++ < 6) print}' |
  while read -r f; do
    size=$(stat -c %s "$f")
    head_c=$(head -c 65536 "$f" | "$lzip_bin" -6 -c | wc -c)
    whole_c=$("$plzip_bin" -6 -n 8 -c < "$f" | wc -c)
    echo "$size $head_c $whole_c $f"
  done | awk -v t="$threshold" '
  { hr = $2 / 65536; wr = $3 / $1; raw = hr >= t; shorter = $3 < $1
    printf "%6.3f %6.3f %s %s\n", hr, wr, raw ? "raw " : "lzip", $4
    files++; if (raw && shorter) { wrong++; lost += $1 - $3 } if (!raw && !shorter) missed++ }
  END { printf "\n%d files; threshold %.2f: %d stored raw although their stream is shorter (%d bytes more), %d compressed for nothing\n", files, t, wrong, lost, missed }'
