#!/usr/bin/env python3
"""Scattered 4 KiB zeroing against the wide recovery layouts, simulated: random distinct 4 KiB
blocks of a file (the protected range followed by its parity packets; the index, about 0.1%
and written three times, is left out) are zeroed; a trial is rebuilt when every codeword has no
more damaged blocks than parity packets left. Prints, for each layout, the most zeroed blocks
rebuilt in TRIALS of TRIALS trials (the same seeds for every count).
  python3 bench/recovery_scattered.py [LENGTH_MIB=1024] [PERCENT=5] [TRIALS=20]
Layouts: interleaved (4 KiB blocks, codewords of at most 4096 data blocks and about 256 parity
blocks, block i in codeword i % S, each codeword the same parity) and grown (one codeword, the
block size grown in 4 KiB steps to keep 4096 data blocks and about 256 parity blocks)."""
import math
import random
import sys

length = int(sys.argv[1]) << 20 if len(sys.argv) > 1 else 1 << 30
percent = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
trials = int(sys.argv[3]) if len(sys.argv) > 3 else 20
SMALL = 4096
most = min(4096, max(1, math.floor(256 * 100 / percent)))


def interleaved():
    n = max(1, -(-length // SMALL))
    s = -(-n // most)
    want = max(1, math.ceil(n * percent / 100 - 1e-9))
    return SMALL, s, -(-want // s) * s


def grown():
    small = -(-length // SMALL)
    steps = max(1, -(-small // most))
    bs = steps * SMALL
    n = max(1, -(-length // bs))
    return bs, 1, max(1, math.ceil(n * percent / 100 - 1e-9))


def rebuilt(layout, zeroed, rng):
    bs, s, parity = layout
    per = bs // SMALL  # 4 KiB blocks a block of the range
    range_small = -(-length // SMALL)
    packet = bs + 48
    file_small = range_small + -(-parity * packet // SMALL)
    damaged = [set() for _ in range(s)]
    lost = [set() for _ in range(s)]
    for b in rng.sample(range(file_small), zeroed):
        if b < range_small:
            big = b // per
            damaged[big % s].add(big)
        else:
            at = (b - range_small) * SMALL
            for o in range(at // packet, min(parity, (at + SMALL - 1) // packet + 1)):
                lost[o % s].add(o)  # stream order o = j * S + codeword
    return all(len(damaged[c]) <= parity // s - len(lost[c]) for c in range(s))


def most_rebuilt(layout):
    def all_ok(x):
        return all(rebuilt(layout, x, random.Random(seed)) for seed in range(trials))
    lo, hi = 0, layout[2] + 1  # all_ok(lo), not all_ok(hi)
    while not all_ok(hi - 1) and hi - lo > 1:
        mid = (lo + hi) // 2
        if all_ok(mid):
            lo = mid
        else:
            hi = mid
    return lo if not all_ok(hi - 1) else hi - 1


for name, layout in (("interleaved", interleaved()), ("grown", grown())):
    x = most_rebuilt(layout)
    bs, s, parity = layout
    print("%-11s %d B blocks, %d codewords, %d parity: %d scattered 4 KiB blocks rebuilt in %d "
          "of %d trials (%.1f%% of the parity)" % (name, bs, s, parity, x, trials, trials,
                                                  100.0 * x / parity))
