# Small text files for the benchmarks: 14 to 100 bytes of words each, 1,000 to a directory.
#   python3 bench/small_files.py ROOT          100,000 files as ROOT/dNNN/fNNNN (seed 1)
#   python3 bench/small_files.py ROOT COUNT    COUNT files as ROOT/dNNNN/fNNNN (seed COUNT)
import os
import random
import sys

root = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else None
r = random.Random(count if count is not None else 1)
words = "the of and to in archive entry data file block parity code level".split()
n = count if count is not None else 100_000
for i in range(n):
    if count is None:
        d, name = f"{root}/d{i // 1000:03d}", f"f{i % 1000:04d}"
    else:
        d, name = f"{root}/d{i // 1000:04d}", f"f{i % 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d)
    k = r.randint(14, 100)
    s = ""
    while len(s) < k:
        s += r.choice(words) + " "
    fd = os.open(f"{d}/{name}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, s[:k].encode())
    os.close(fd)
