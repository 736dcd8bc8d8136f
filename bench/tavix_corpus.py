#!/usr/bin/env python3
"""Writes a deterministic mixed corpus for the tavix benchmarks: text and binary-like files.

usage: tavix_corpus.py DIR TOTAL_MIB FILES
"""
import os
import random
import sys


def text_chunk(rng, n):
    words = [''.join(rng.choice('etaoinshrdlucmfwypvbgkjqxz') for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    cum, total = [], 0.0
    for i in range(len(words)):
        total += 1.0 / (i + 1)
        cum.append(total)
    out = bytearray()
    while len(out) < n:
        batch = rng.choices(words, cum_weights=cum, k=20000)
        for i in range(0, len(batch), 10):
            out += ' '.join(batch[i:i + 10]).encode() + b'.\n'
    return bytes(out[:n])


def binary_chunk(rng, n):
    # Instruction-like runs over a skewed alphabet, tables of small integers, random stretches.
    common = [rng.randrange(256) for _ in range(24)]
    weights = [1.0] * 256
    for c in common:
        weights[c] += 30.0
    out = bytearray()
    while len(out) < n:
        kind = rng.random()
        if kind < 0.6:
            out += bytes(rng.choices(range(256), weights, k=4096))
        elif kind < 0.85:
            base = rng.randrange(1 << 16)
            step = rng.randint(1, 8)
            out += b''.join((base + i * step).to_bytes(4, 'little') for i in range(1024))
        else:
            out += rng.randbytes(4096)
    return bytes(out[:n])


def main():
    root, total_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20261222)
    size = total_mib * 1024 * 1024 // files
    for i in range(files):
        sub = os.path.join(root, 'd%02d' % (i % 16))
        os.makedirs(sub, exist_ok=True)
        maker = text_chunk if i % 2 == 0 else binary_chunk
        with open(os.path.join(sub, 'f%04d.%s' % (i, 'txt' if i % 2 == 0 else 'bin')), 'wb') as f:
            f.write(maker(rng, size))


if __name__ == '__main__':
    main()
