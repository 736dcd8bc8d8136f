#!/usr/bin/env bash
# What the member size of large entries costs in compressed size and gains in speed, on the
# start of a tar of /usr/share and /usr/lib. plzip cuts its input the same way tavix -c does
# (independent members of a fixed data size, the dictionary no larger than one member), so
# `plzip -B SIZE -s DICT` stands for each choice; lzip -6 over the whole is the single member.
#
#   bash bench/member_size.sh   (SIZE_MIB=64 WORK=/tmp to change)
set -euo pipefail
size_mib=${SIZE_MIB:-64}
work=$(mktemp -d "${WORK:-/tmp}/tavix-member.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -cf - /usr/share /usr/lib 2>/dev/null | head -c "$((size_mib << 20))" > "$work/in" || true

whole=$(lzip.lzip -6 -c "$work/in" | wc -c)
echo "one member (lzip -6): $whole bytes"
for m in 2 4 8 16; do
  dict=$((m < 8 ? m : 8))
  start=$(date +%s.%N)
  bytes=$(plzip -6 -n 8 -B "${m}MiB" -s "${dict}MiB" -c "$work/in" | wc -c)
  end=$(date +%s.%N)
  peak=$( { /usr/bin/time -f "%M" plzip -6 -n 8 -B "${m}MiB" -s "${dict}MiB" -c "$work/in" \
            > /dev/null; } 2>&1 )
  python3 -c "print(f'members of $m MiB (dictionary $dict MiB): $bytes bytes, \
{$bytes / $whole:.3f} of one member, {$end - $start:.2f} s at -n 8, $peak KiB peak')"
done
